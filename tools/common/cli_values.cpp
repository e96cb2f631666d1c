// Command-line values of the tools (see cli_values.h).
#include "cli_values.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <sstream>

namespace daq_tools {

std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string lower(const std::string &text) {
    std::string out = text;
    for (char &ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::optional<int64_t> parse_integer(const std::string &text, int64_t min, int64_t max) {
    std::string t = trim(text);
    size_t digits_from = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (t.size() == digits_from || t.size() - digits_from > 18) return std::nullopt;
    if (!std::all_of(t.begin() + static_cast<std::ptrdiff_t>(digits_from), t.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; }))
        return std::nullopt;
    int64_t value = std::stoll(t);
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<double> parse_decimal(const std::string &text, double min, double max) {
    std::string t = trim(text);
    bool digit = false, point = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char ch = t[i];
        if (ch >= '0' && ch <= '9')
            digit = true;
        else if (ch == '.' && !point)
            point = true;
        else if (!((ch == '-' || ch == '+') && i == 0))
            return std::nullopt;
    }
    if (!digit || t.size() > 30) return std::nullopt;
    // Read with the "C" conventions whatever the user's locale says about the decimal point.
    std::istringstream in(t);
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (in.fail() || value < min || value > max) return std::nullopt;
    return value;
}

std::optional<int32_t> parse_switch(const std::string &text) {
    std::string t = lower(trim(text));
    if (t == "on" || t == "1" || t == "yes" || t == "true") return 1;
    if (t == "off" || t == "0" || t == "no" || t == "false") return 0;
    return std::nullopt;
}

std::string integer_problem(const std::string &text, int64_t min, int64_t max) {
    if (parse_integer(text, min, max)) return "";
    // A limit that only guards against overflow means no limit to the user.
    std::string range = max >= 1000000000000000 ? std::to_string(min) + " or more"
                                                : "from " + std::to_string(min) + " to " + std::to_string(max);
    return "'" + text + "' is not a whole number " + range;
}

namespace {
std::string plain(double v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}
} // namespace

std::string decimal_problem(const std::string &text, double min, double max, const std::string &unit) {
    if (parse_decimal(text, min, max)) return "";
    std::string range = max >= 1e15 ? plain(min) + " or more" : "from " + plain(min) + " to " + plain(max);
    return "'" + text + "' is not a number of " + unit + " (" + range + ", for example 2.5)";
}

} // namespace daq_tools
