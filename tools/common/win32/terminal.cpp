// Windows: console tests and widths of the standard streams.
#include "terminal.h"

#include <windows.h>

namespace daq_tools {

namespace {
HANDLE handle_of(Stream stream) {
    switch (stream) {
    case Stream::input: return GetStdHandle(STD_INPUT_HANDLE);
    case Stream::output: return GetStdHandle(STD_OUTPUT_HANDLE);
    default: return GetStdHandle(STD_ERROR_HANDLE);
    }
}
} // namespace

// A console handle has a console mode; files and pipes have none.
bool is_terminal(Stream stream) {
    DWORD mode = 0;
    const HANDLE handle = handle_of(stream);
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

int terminal_columns(Stream stream) {
    if (stream == Stream::input || !is_terminal(stream)) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle_of(stream), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// Consoles of older Windows and of wine print escape sequences as text
// ("[K"): blanks overwrite on every console.
bool understands_escape_sequences(Stream) { return false; }

} // namespace daq_tools
