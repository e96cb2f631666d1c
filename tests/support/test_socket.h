// Plain sockets for the test side (the fake device and the peers of the
// transport tests), one contract over POSIX sockets and Winsock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace daq_test {

using test_socket = uint64_t;
constexpr test_socket NO_TEST_SOCKET = ~test_socket{0};

enum class socket_failure { NONE, ADDRESS_IN_USE, OTHER };

// A TCP socket bound to host:port (port 0: any), listening when asked. A
// listener may rebind while earlier connections linger; a bound-only socket
// keeps others from its address. NO_TEST_SOCKET on failure, with *failure set.
test_socket bind_tcp(const std::string &host, uint16_t port, bool listening, socket_failure *failure);
uint16_t bound_port(test_socket socket);
// Accepts one connection; NO_TEST_SOCKET when none could be taken.
test_socket accept_tcp(test_socket listener);
// A connected local stream pair.
bool socket_pair(test_socket out[2]);

// Waits up to timeout_ms for either socket to be readable (ended or failed
// counts as readable); second may be NO_TEST_SOCKET. -1 failed, 0 nothing,
// otherwise bit 0 first readable, bit 1 second readable.
int wait_readable(test_socket first, test_socket second, int timeout_ms);
// Waits up to timeout_ms until the socket takes bytes: 1 yes, 0 no, -1 failed.
int wait_writable(test_socket socket, int timeout_ms);

// Transfer results: bytes moved, 0 for the end of the stream (receive),
// NOT_NOW when nothing could move now, -1 on failure.
constexpr long NOT_NOW = -2;
long receive_some(test_socket socket, void *buffer, size_t n);
long receive_now(test_socket socket, void *buffer, size_t n); // never blocks
long send_now(test_socket socket, const void *bytes, size_t n); // never blocks, no signal
// Blocking send of everything; false on failure.
bool send_all(test_socket socket, const void *bytes, size_t n);

void shutdown_both(test_socket socket);
void close_socket(test_socket socket);

// The receive buffer size the platform reports, -1 on failure.
int receive_buffer_size(test_socket socket);
// Asks for a send buffer of size bytes, fixed; false when refused.
bool set_send_buffer_size(test_socket socket, int size);
// Asks for a receive buffer of size bytes; false when refused.
bool set_receive_buffer_size(test_socket socket, int size);
// True while value names an open descriptor (POSIX) or handle (Windows;
// 0 to 2 there are the C runtime's standard streams).
bool descriptor_is_open(uint64_t value);

// Text of the last socket error.
std::string last_socket_error();

// Sets the default action (ending the process) for a write to a closed
// connection, where the platform has such a signal, and restores the previous
// one on destruction. Without the signal it does nothing.
class ScopedDefaultBrokenPipeAction {
  public:
    ScopedDefaultBrokenPipeAction();
    ~ScopedDefaultBrokenPipeAction();
    ScopedDefaultBrokenPipeAction(const ScopedDefaultBrokenPipeAction &) = delete;
    ScopedDefaultBrokenPipeAction &operator=(const ScopedDefaultBrokenPipeAction &) = delete;

  private:
    void *previous_ = nullptr;
};

} // namespace daq_test
