// Process exit on POSIX: the other threads keep running until exit is done.
#include "transport/transport.h"

bool process_threads_stopped() { return false; }
