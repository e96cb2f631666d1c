// Paths on POSIX: directory test, absolute form, joining with '/'.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "transport/transport.h"

bool path_is_directory(const char *path) {
    struct stat status {};
    return path != nullptr && ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool path_absolute(const char *path, char *out, size_t size) {
    if (path == nullptr || *path == '\0') return false;
    char *resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) return false;
    const size_t length = std::strlen(resolved);
    const bool fits = length < size;
    if (fits) std::memcpy(out, resolved, length + 1);
    std::free(resolved);
    return fits;
}

bool path_join(char *out, size_t size, const char *directory, const char *name) {
    if (size == 0) return false;
    out[0] = '\0';
    const size_t directory_length = std::strlen(directory);
    const size_t name_length = std::strlen(name);
    const bool needs_separator = directory_length > 0 && directory[directory_length - 1] != '/';
    const size_t total = directory_length + (needs_separator ? 1 : 0) + name_length;
    if (total >= size) return false;
    std::memcpy(out, directory, directory_length);
    size_t at = directory_length;
    if (needs_separator) out[at++] = '/';
    std::memcpy(out + at, name, name_length + 1);
    return true;
}
