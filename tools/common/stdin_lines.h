// Lines from standard input with a time limit, so that a tool waiting for
// a line still notices Ctrl-C.
#pragma once

#include <string>

namespace daq_tools {

enum class LineWait { line, timeout, closed };

// Waits up to timeout_ms for a whole line on standard input; on
// LineWait::line, line holds it without its line end. closed: end of input
// (or a read failure) with no whole line left.
LineWait read_stdin_line(std::string &line, int timeout_ms);

} // namespace daq_tools
