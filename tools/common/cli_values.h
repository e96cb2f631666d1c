// Checking and reading the values users type on the tools' command lines:
// numbers with plain messages, on/off switches, trimmed and case-free words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace daq_tools {

std::string trim(const std::string &text);
std::string lower(const std::string &text);

// An integer (decimal, optional sign) between min and max, surrounding blanks allowed.
std::optional<int64_t> parse_integer(const std::string &text, int64_t min, int64_t max);
// A plain decimal number (no exponent, no inf/nan) between min and max.
std::optional<double> parse_decimal(const std::string &text, double min, double max);
// "on"/"off", "1"/"0", "yes"/"no", "true"/"false", any case, blanks allowed.
std::optional<int32_t> parse_switch(const std::string &text);

// Empty when text is such a number; otherwise a sentence such as
// "'abc' is not a whole number from 1 to 65535" ("... 0 or more" for a max
// beyond any real count).
std::string integer_problem(const std::string &text, int64_t min, int64_t max);
std::string decimal_problem(const std::string &text, double min, double max, const std::string &unit);

} // namespace daq_tools
