// Log output: each log line goes to the application's log function when one
// is set, else to standard output unchanged.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "daq_sdk_ext.h"
#include "transport/transport.h"

namespace {

// Guards the function and its context, and is held around every call of the
// function, so that it never runs twice at once and never runs after
// daq_set_log_function has replaced it.
std::mutex g_log_lock;
daq_log_function g_log_function = nullptr;
void *g_log_context = nullptr;

// Set while this thread runs the log function: a function that calls the
// library anyway must not deadlock on g_log_lock, which its thread holds.
thread_local bool t_inside_log_function = false;

// Lines longer than this are formatted into a buffer of their own.
constexpr size_t LINE_BUFFER = 512;

// Formats the line and hands it to the function; g_log_lock is held.
void send_to_function(const char *format, va_list arguments) {
    char line[LINE_BUFFER];
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    char *text = line;
    char *own = nullptr;
    if (length >= static_cast<int>(sizeof line)) {
        own = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        if (own != nullptr) {
            std::vsnprintf(own, static_cast<size_t>(length) + 1, format, again);
            text = own;
        } else {
            line[sizeof line - 2] = '\n'; // without memory: the line cut short, still whole
        }
    }
    va_end(again);
    if (length < 0) return;
    t_inside_log_function = true;
    g_log_function(text, g_log_context);
    t_inside_log_function = false;
    std::free(own);
}

} // namespace

void sdk_log(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (t_inside_log_function) {
        std::vfprintf(stdout, format, arguments);
    } else {
        std::lock_guard<std::mutex> held(g_log_lock);
        if (g_log_function != nullptr) send_to_function(format, arguments);
        else std::vfprintf(stdout, format, arguments);
    }
    va_end(arguments);
}

extern "C" void daq_set_log_function(daq_log_function function, void *context) {
    if (t_inside_log_function) { // this thread already holds g_log_lock
        g_log_function = function;
        g_log_context = context;
        return;
    }
    std::lock_guard<std::mutex> held(g_log_lock);
    g_log_function = function;
    g_log_context = context;
}
