// How the tools answer a command line they cannot use: one line naming the
// program and the problem, then where the options are listed.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace daq_tools {

inline void prefix_usage_errors(CLI::App &app, const std::string &program) {
    app.failure_message([program](const CLI::App *, const CLI::Error &e) {
        return program + ": " + e.what() + "\n" + program + " --help lists every option.\n";
    });
}

} // namespace daq_tools
