// Asking for a password on the terminal without showing what is typed.
#pragma once

#include <string>

namespace daq_tools {

// Shows prompt on standard error and reads one line from the terminal on
// standard input without echo. False at the end of input or on Ctrl-C.
bool read_password(const std::string &prompt, std::string &password);

} // namespace daq_tools
