// Cutting a dump file back on Windows: the stream's buffer is emptied, its
// position set back, the file cut there with _chsize_s.
#include <io.h>

#include "transport/transport.h"

bool file_cut_back(std::FILE *stream, const std::fpos_t *position) {
    // The C runtime empties the buffer on every flush, also one that fails;
    // whatever it still writes lies past position and is cut away below.
    std::fflush(stream);
    std::clearerr(stream);
    if (std::fsetpos(stream, position) != 0) return false;
    const __int64 length = ::_ftelli64(stream);
    if (length < 0) return false;
    return ::_chsize_s(::_fileno(stream), length) == 0;
}
