// Log output: the library's log lines go to standard output unchanged.
#include <cstdarg>
#include <cstdio>

#include "transport/transport.h"

void sdk_log(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
}
