// Lines from standard input with a time limit (POSIX: poll and read).
#include "stdin_lines.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace daq_tools {

namespace {
std::string pending; // read but not yet handed out
bool input_closed = false;

bool take_line(std::string &line) {
    size_t end = pending.find('\n');
    if (end == std::string::npos) return false;
    line = pending.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pending.erase(0, end + 1);
    return true;
}
} // namespace

LineWait read_stdin_line(std::string &line, int timeout_ms) {
    if (take_line(line)) return LineWait::line;
    if (input_closed) return LineWait::closed;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&fd, 1, timeout_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return LineWait::timeout;
    char buffer[256];
    ssize_t got = ready > 0 ? read(STDIN_FILENO, buffer, sizeof buffer) : -1;
    if (got < 0 && errno == EINTR) return LineWait::timeout;
    if (got <= 0) {
        input_closed = true;
        return LineWait::closed;
    }
    pending.append(buffer, static_cast<size_t>(got));
    return take_line(line) ? LineWait::line : LineWait::timeout;
}

} // namespace daq_tools
