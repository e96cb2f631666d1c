// Cutting a dump file back on POSIX: the stream's buffer is dropped, its
// position set back, the file truncated there.
#include <stdio_ext.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "transport/transport.h"

bool file_cut_back(std::FILE *stream, const std::fpos_t *position) {
    // Dropped, not flushed: what is buffered belongs to the text being cut out.
    ::__fpurge(stream);
    std::clearerr(stream);
    if (std::fsetpos(stream, position) != 0) return false;
    const off_t length = ::ftello(stream);
    if (length < 0) return false;
    int result;
    do {
        result = ::ftruncate(::fileno(stream), length);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}
