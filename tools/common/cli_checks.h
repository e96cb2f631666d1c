// CLI11 validators for the tools' options: a bad value is refused with the
// plain sentence that cli_values.h gives for it.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "cli_values.h"

namespace daq_tools {

// A validator from a function of the option's text that returns "" when the
// text is good and the sentence that explains it otherwise.
template <typename Problem>
CLI::Validator sentence_check(Problem problem) {
    return CLI::Validator([problem](std::string &text) { return problem(text); }, "", "");
}

// A whole number from min to max.
inline CLI::Validator integer_check(int64_t min, int64_t max) {
    return sentence_check([min, max](const std::string &text) { return integer_problem(text, min, max); });
}

// A decimal number of at least min, in unit ("seconds").
inline CLI::Validator decimal_check(double min, const std::string &unit) {
    return sentence_check([min, unit](const std::string &text) { return decimal_problem(text, min, 1e300, unit); });
}

// On or off, in any of the forms parse_switch takes.
inline CLI::Validator switch_check() {
    return sentence_check([](const std::string &text) {
        return parse_switch(text) ? std::string() : "'" + text + "' is not on or off";
    });
}

// An I/O port or trigger line number: from 1, as the tools count them.
inline CLI::Validator port_number_check(const std::string &what) {
    return sentence_check([what](const std::string &text) {
        std::string problem = integer_problem(text, 1, INT32_MAX);
        if (!problem.empty() && parse_integer(text, INT32_MIN, 0))
            problem = "'" + text + "' is not " + what + ": they are numbered from 1";
        return problem;
    });
}

} // namespace daq_tools
