// POSIX: SIGINT and SIGTERM counted by a handler; SIGPIPE and SIGXFSZ ignored
// so that a closed pipe or a file size limit shows as a failed write.
#include "interrupt.h"

#include <signal.h>

namespace daq_tools {

namespace {
volatile sig_atomic_t g_requests = 0;

void on_request(int) {
    if (g_requests < 1000) g_requests = g_requests + 1;
}
} // namespace

void install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_request;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int interrupt_count() { return g_requests; }

} // namespace daq_tools
