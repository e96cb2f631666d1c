// Files: creating a dump file that never replaces an existing one.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "transport/transport.h"

std::FILE *file_create_new(const char *name) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE *stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}
