// Paths on Windows: directory test, absolute form, joining with '\'.
// Paths are in the process's ANSI code page, as the C runtime's fopen takes them.
#include <windows.h>

#include <cstring>

#include "transport/transport.h"

bool path_is_directory(const char *path) {
    if (path == nullptr || *path == '\0') return false;
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool path_absolute(const char *path, char *out, size_t size) {
    if (path == nullptr || *path == '\0' || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return false;
    char resolved[MAX_PATH_LENGTH];
    const DWORD length = GetFullPathNameA(path, sizeof resolved, resolved, nullptr);
    if (length == 0 || length >= sizeof resolved || length >= size) return false;
    std::memcpy(out, resolved, length + 1);
    return true;
}

bool path_join(char *out, size_t size, const char *directory, const char *name) {
    if (size == 0) return false;
    out[0] = '\0';
    const size_t directory_length = std::strlen(directory);
    const size_t name_length = std::strlen(name);
    // Both separators end a directory on Windows.
    const char last = directory_length > 0 ? directory[directory_length - 1] : '\\';
    const bool needs_separator = last != '\\' && last != '/';
    const size_t total = directory_length + (needs_separator ? 1 : 0) + name_length;
    if (total >= size) return false;
    std::memcpy(out, directory, directory_length);
    size_t at = directory_length;
    if (needs_separator) out[at++] = '\\';
    std::memcpy(out + at, name, name_length + 1);
    return true;
}
