// Whether the tools' standard streams are terminals, and how wide they are.
#pragma once

namespace daq_tools {

enum class Stream { input, output, error };

bool is_terminal(Stream stream);
// Columns of the terminal behind the stream; 0 when it is no terminal or the
// width is unknown.
int terminal_columns(Stream stream);

} // namespace daq_tools
