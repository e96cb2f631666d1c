// Lines from standard input with a time limit (Windows: a pipe is polled
// with PeekNamedPipe; a console or file is read as it comes).
#include "stdin_lines.h"

#include <windows.h>

namespace daq_tools {

namespace {
std::string pending;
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
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetFileType(input) == FILE_TYPE_PIPE) {
        DWORD waited = 0;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
                input_closed = true;
                return LineWait::closed;
            }
            if (available > 0) break;
            if (waited >= static_cast<DWORD>(timeout_ms)) return LineWait::timeout;
            Sleep(20);
            waited += 20;
        }
    }
    char buffer[256];
    DWORD got = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &got, nullptr) || got == 0) {
        input_closed = true;
        return LineWait::closed;
    }
    pending.append(buffer, got);
    return take_line(line) ? LineWait::line : LineWait::timeout;
}

} // namespace daq_tools
