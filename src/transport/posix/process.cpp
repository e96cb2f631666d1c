// Process exit on POSIX: the other threads keep running until exit is done.
#include <pthread.h>

#include "transport/transport.h"

void register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

bool process_threads_stopped() { return false; }
