// Rewriting the current line of a terminal (see terminal.h), the same on
// every platform once the terminal's abilities are known.
#include "terminal.h"

namespace daq_tools {

std::string rewrite_line(Stream stream, const std::string &text) {
    if (understands_escape_sequences(stream)) return "\r\033[K" + text;
    int columns = terminal_columns(stream);
    // One column spare, so that the cursor never wraps to the next line.
    size_t width = static_cast<size_t>(columns > 1 ? columns - 1 : 79);
    std::string line = "\r" + text;
    if (text.size() < width) line.append(width - text.size(), ' ');
    if (text.empty()) line += "\r";
    return line;
}

} // namespace daq_tools
