// Log lines of the simulator on standard error.
#include "sim_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace daq_sim {

void log_line(const char *format, ...) {
    static std::mutex mu;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mu);
    std::fprintf(stderr, "daq-sim: %s\n", text);
    std::fflush(stderr);
}

} // namespace daq_sim
