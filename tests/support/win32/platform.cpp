// The test side's platform parts over Winsock and Win32: plain sockets
// (test_socket.h) and the count of open handles (test_env.h).
#include "test_env.h"
#include "test_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <io.h>

namespace daq_test {

namespace {

// The low 32 bits: the library's socket values carry a connection count above.
SOCKET handle_of(test_socket socket) { return static_cast<SOCKET>(socket & 0xFFFFFFFFu); }

// The test side holds one socket-layer reference for the whole process.
struct socket_layer {
    socket_layer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~socket_layer() { WSACleanup(); }
};
void ensure_socket_layer() { static socket_layer layer; }

SOCKET new_stream_socket() {
    ensure_socket_layer();
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

long transfer_result(int n) {
    if (n >= 0) return n;
    const int error = WSAGetLastError();
    return (error == WSAEWOULDBLOCK || error == WSAEINTR) ? NOT_NOW : -1;
}

// Runs one transfer with the socket switched to non-blocking for its length.
template <typename Transfer> long without_blocking(SOCKET socket, Transfer transfer) {
    u_long on = 1, off = 0;
    ::ioctlsocket(socket, FIONBIO, &on);
    const long result = transfer();
    const int error = WSAGetLastError();
    ::ioctlsocket(socket, FIONBIO, &off);
    WSASetLastError(error);
    return result;
}

} // namespace

test_socket bind_tcp(const std::string &host, uint16_t port, bool listening, socket_failure *failure) {
    *failure = socket_failure::OTHER;
    const SOCKET socket = new_stream_socket();
    if (socket == INVALID_SOCKET) return NO_TEST_SOCKET;
    // Winsock's SO_REUSEADDR would let a second listener take the address;
    // exclusive use is what a POSIX listener has. Lingering connections do
    // not block a rebind here.
    BOOL one = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::closesocket(socket);
        return NO_TEST_SOCKET;
    }
    if (::bind(socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(socket, 16) != 0)) {
        const int error = WSAGetLastError();
        ::closesocket(socket);
        WSASetLastError(error);
        if (error == WSAEADDRINUSE || error == WSAEACCES) *failure = socket_failure::ADDRESS_IN_USE;
        return NO_TEST_SOCKET;
    }
    *failure = socket_failure::NONE;
    return static_cast<test_socket>(socket);
}

uint16_t bound_port(test_socket socket) {
    sockaddr_in addr{};
    int length = sizeof addr;
    if (::getsockname(handle_of(socket), reinterpret_cast<sockaddr *>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

test_socket accept_tcp(test_socket listener) {
    const SOCKET socket = ::accept(handle_of(listener), nullptr, nullptr);
    return socket == INVALID_SOCKET ? NO_TEST_SOCKET : static_cast<test_socket>(socket);
}

bool socket_pair(test_socket out[2]) {
    // Winsock has no socketpair: a loopback connection stands in for it.
    socket_failure failure;
    const test_socket listener = bind_tcp("127.0.0.1", 0, true, &failure);
    if (listener == NO_TEST_SOCKET) return false;
    const SOCKET client = new_stream_socket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(bound_port(listener));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = client != INVALID_SOCKET &&
              ::connect(client, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    const test_socket server = ok ? accept_tcp(listener) : NO_TEST_SOCKET;
    close_socket(listener);
    if (server == NO_TEST_SOCKET) {
        if (client != INVALID_SOCKET) ::closesocket(client);
        return false;
    }
    BOOL one = TRUE;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    ::setsockopt(handle_of(server), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    out[0] = static_cast<test_socket>(client);
    out[1] = server;
    return true;
}

int wait_readable(test_socket first, test_socket second, int timeout_ms) {
    WSAPOLLFD fds[2] = {{handle_of(first), POLLRDNORM, 0}, {handle_of(second), POLLRDNORM, 0}};
    const int rc = ::WSAPoll(fds, second == NO_TEST_SOCKET ? 1 : 2, timeout_ms);
    if (rc == SOCKET_ERROR) return -1;
    const SHORT readable = POLLRDNORM | POLLHUP | POLLERR;
    return ((fds[0].revents & readable) ? 1 : 0) | (second != NO_TEST_SOCKET && (fds[1].revents & readable) ? 2 : 0);
}

int wait_writable(test_socket socket, int timeout_ms) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(handle_of(socket), &writable);
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int rc = ::select(0, nullptr, &writable, nullptr, &timeout);
    if (rc == SOCKET_ERROR) return -1;
    return rc > 0 ? 1 : 0;
}

long receive_some(test_socket socket, void *buffer, size_t n) {
    return transfer_result(::recv(handle_of(socket), static_cast<char *>(buffer), static_cast<int>(n), 0));
}

long receive_now(test_socket socket, void *buffer, size_t n) {
    // Readiness first, then a plain recv: switching the socket to
    // non-blocking and back around the recv left it blocking under wine.
    if (wait_readable(socket, NO_TEST_SOCKET, 0) != 1) return NOT_NOW;
    return receive_some(socket, buffer, n);
}

long send_now(test_socket socket, const void *bytes, size_t n) {
    const SOCKET s = handle_of(socket);
    return without_blocking(
        s, [&] { return transfer_result(::send(s, static_cast<const char *>(bytes), static_cast<int>(n), 0)); });
}

bool send_all(test_socket socket, const void *bytes, size_t n) {
    const auto *position = static_cast<const char *>(bytes);
    while (n > 0) {
        const int sent = ::send(handle_of(socket), position, static_cast<int>(n), 0);
        if (sent <= 0) return false;
        position += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

void shutdown_both(test_socket socket) { ::shutdown(handle_of(socket), SD_BOTH); }
void close_socket(test_socket socket) { ::closesocket(handle_of(socket)); }

int receive_buffer_size(test_socket socket) {
    int size = 0;
    int length = sizeof size;
    return ::getsockopt(handle_of(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&size), &length) == 0
               ? size
               : -1;
}

bool set_send_buffer_size(test_socket socket, int size) {
    return ::setsockopt(handle_of(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&size), sizeof size) == 0;
}

bool set_receive_buffer_size(test_socket socket, int size) {
    return ::setsockopt(handle_of(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&size), sizeof size) == 0;
}

bool descriptor_is_open(uint64_t value) {
    if (value <= 2) return ::_get_osfhandle(static_cast<int>(value)) != -1;
    DWORD flags = 0;
    // The low 32 bits: the transport keeps a connection count in the high ones.
    return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value & 0xFFFFFFFFu)), &flags) != 0;
}

std::string last_socket_error() {
    const int error = WSAGetLastError();
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error), 0,
                   text, sizeof text, nullptr);
    return "Winsock error " + std::to_string(error) + ": " + text;
}

// Windows has no signal for a write to a closed connection.
ScopedDefaultBrokenPipeAction::ScopedDefaultBrokenPipeAction() {}
ScopedDefaultBrokenPipeAction::~ScopedDefaultBrokenPipeAction() {}

// Wine creates and keeps handles of its own at moments a test cannot
// foresee (first connections, name lookups, worker threads), and its
// GetProcessHandleCount reports 0: no exact count is to be had.
int open_fd_count() { return -1; }

} // namespace daq_test
