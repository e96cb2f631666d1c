// A bare protocol client for the simulator tests (see raw_client.h).
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace daq_test {

bool RawClient::connect(const std::string &host, int port, std::chrono::milliseconds read_timeout) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    return true;
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::send(const bytes &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RawClient::read_exact(size_t n, bytes &out) {
    out.assign(n, 0);
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            out.resize(done);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

namespace {

bool read_reply(RawClient &cmd, bytes &packet) {
    bytes head;
    if (!cmd.read_exact(7, head)) return false;
    size_t len = (size_t(head[5]) << 8) | head[6];
    bytes text;
    if (!cmd.read_exact(len, text)) return false;
    packet = concat({head, text});
    return true;
}

} // namespace

std::string raw_login(RawClient &data, RawClient &cmd, const std::string &host, int data_port,
                      const std::string &user, const std::string &password) {
    if (!data.connect(host, data_port) || !cmd.connect(host, 25555)) return "";
    if (!cmd.send(request_frame("{\"type\":1,\"params\":{\"username\":\"" + user + "\",\"password\":\"" + password +
                                "\"}}")))
        return "";
    bytes packet;
    if (!read_reply(cmd, packet) || packet.size() < 7) return "";
    return std::string(packet.begin() + 7, packet.end());
}

bytes raw_exchange(RawClient &cmd, const std::string &envelope) {
    bytes packet;
    if (!cmd.send(request_frame(envelope)) || !read_reply(cmd, packet)) return {};
    return packet;
}

} // namespace daq_test
