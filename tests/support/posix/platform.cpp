// The test side's platform parts over POSIX: plain sockets (test_socket.h)
// and the count of open descriptors (test_env.h).
#include "test_env.h"
#include "test_socket.h"

#include <dirent.h>
#include <fcntl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace daq_test {

namespace {
// Wraps blocking-style TCP and local stream sockets, and a few descriptor checks, behind a small
// interface that hides POSIX types. The socket handle is just the descriptor number cast to
// another type, and this helper casts it back before each system call. Transfers funnel their
// result through one mapping that separates "nothing now" from a real failure, while send_all
// loops by itself. Errors stay in errno, so last_socket_error is meaningful only directly after
// the failed call.
int fd_of(test_socket socket) { return static_cast<int>(socket); }
} // namespace

test_socket bind_tcp(const std::string &host, uint16_t port, bool listening, socket_failure *failure) {
    *failure = socket_failure::OTHER;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return NO_TEST_SOCKET;
    // Linux lets two sockets that both set SO_REUSEADDR bind the same port while neither listens.
    // A socket that is only bound leaves the option off, so it really keeps the port from others.
    if (listening) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        // Set after close, because inet_pton returns 0 for malformed text without touching errno.
        errno = EINVAL;
        return NO_TEST_SOCKET;
    }
    // listen is checked together with bind because, with SO_REUSEADDR, a port conflict may surface
    // only at listen. Both then report ADDRESS_IN_USE.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || (listening && ::listen(fd, 16) != 0)) {
        const int saved = errno;
        ::close(fd);
        // close may overwrite errno, so the cause is put back for last_socket_error.
        errno = saved;
        if (saved == EADDRINUSE) *failure = socket_failure::ADDRESS_IN_USE;
        return NO_TEST_SOCKET;
    }
    *failure = socket_failure::NONE;
    return static_cast<test_socket>(fd);
}

uint16_t bound_port(test_socket socket) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr *>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

test_socket accept_tcp(test_socket listener) {
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? NO_TEST_SOCKET : static_cast<test_socket>(fd);
}

bool socket_pair(test_socket out[2]) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    out[0] = static_cast<test_socket>(fds[0]);
    out[1] = static_cast<test_socket>(fds[1]);
    return true;
}

// Returns a bit mask: 1 for first, 2 for second, 3 for both. 0 means a timeout or an interrupting
// signal, so callers must loop if they need the full wait. A missing second socket becomes
// descriptor -1, which poll ignores.
int wait_readable(test_socket first, test_socket second, int timeout_ms) {
    pollfd fds[2] = {{fd_of(first), POLLIN, 0}, {second == NO_TEST_SOCKET ? -1 : fd_of(second), POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    // Hang-up and error count as readable, so that the caller's next receive reports the end or
    // the error instead of waiting on.
    const short readable = POLLIN | POLLHUP | POLLERR;
    return ((fds[0].revents & readable) ? 1 : 0) | ((fds[1].revents & readable) ? 2 : 0);
}

int wait_writable(test_socket socket, int timeout_ms) {
    pollfd pfd{fd_of(socket), POLLOUT, 0};
    const int rc = ::poll(&pfd, 1, timeout_ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc;
}

namespace {
// Must run right after the system call, since it reads errno. A count of 0 passes through
// unchanged, which for a receive on a stream means the peer closed.
long transfer_result(ssize_t n) {
    if (n >= 0) return static_cast<long>(n);
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? NOT_NOW : -1;
}
} // namespace

long receive_some(test_socket socket, void *buffer, size_t n) {
    return transfer_result(::recv(fd_of(socket), buffer, n, 0));
}
long receive_now(test_socket socket, void *buffer, size_t n) {
    return transfer_result(::recv(fd_of(socket), buffer, n, MSG_DONTWAIT));
}
// MSG_NOSIGNAL turns a write to a closed peer into -1 rather than a process-killing SIGPIPE.
long send_now(test_socket socket, const void *bytes, size_t n) {
    return transfer_result(::send(fd_of(socket), bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT));
}

// Repeats until everything is handed to the kernel: if 4 of 10 bytes go out, the next round sends
// the remaining 6. On false, part of the data may already have been sent.
bool send_all(test_socket socket, const void *bytes, size_t n) {
    const auto *position = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        const ssize_t sent = ::send(fd_of(socket), position, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        position += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Ends both directions but keeps the descriptor valid; close_socket is still needed to release it.
void shutdown_both(test_socket socket) { ::shutdown(fd_of(socket), SHUT_RDWR); }
void close_socket(test_socket socket) { ::close(fd_of(socket)); }

// Linux reports twice the value that was set, so this need not equal the argument of
// set_receive_buffer_size.
int receive_buffer_size(test_socket socket) {
    int size = 0;
    socklen_t length = sizeof size;
    return ::getsockopt(fd_of(socket), SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : -1;
}

bool set_send_buffer_size(test_socket socket, int size) {
    return ::setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

bool set_receive_buffer_size(test_socket socket, int size) {
    return ::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

std::string last_socket_error() { return std::strerror(errno); }

bool descriptor_is_open(uint64_t value) { return ::fcntl(static_cast<int>(value), F_GETFD) != -1; }

// The signal action belongs to the whole process, so it affects every thread while this object
// lives. previous_ is stored only after success, and the destructor restores nothing when it is
// null.
ScopedDefaultBrokenPipeAction::ScopedDefaultBrokenPipeAction() {
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    auto *previous = new struct sigaction;
    if (::sigaction(SIGPIPE, &deflt, previous) != 0) {
        delete previous;
        return;
    }
    previous_ = previous;
}

ScopedDefaultBrokenPipeAction::~ScopedDefaultBrokenPipeAction() {
    auto *previous = static_cast<struct sigaction *>(previous_);
    if (previous == nullptr) return;
    ::sigaction(SIGPIPE, previous, nullptr);
    delete previous;
}

int open_fd_count() {
    int count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (struct dirent *entry = ::readdir(dir)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1; // the directory stream's own descriptor
}

} // namespace daq_test
