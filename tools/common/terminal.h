// Whether the tools' standard streams are terminals, and how wide they are.
#pragma once

#include <string>

namespace daq_tools {

enum class Stream { input, output, error };

bool is_terminal(Stream stream);
// Columns of the terminal behind the stream; 0 when it is no terminal or the
// width is unknown.
int terminal_columns(Stream stream);

// Whether the terminal behind the stream acts on escape sequences (the line
// erase of a progress line): not a dumb terminal, not a Windows console
// (which, as wine's, may print them as text).
bool understands_escape_sequences(Stream stream);

// The text that writes `text` over the line the cursor is on (a progress
// line): after a line erase where the terminal understands it, else padded
// with blanks to the width of the terminal. An empty text blanks the line and
// leaves the cursor at its start.
std::string rewrite_line(Stream stream, const std::string &text);

} // namespace daq_tools
