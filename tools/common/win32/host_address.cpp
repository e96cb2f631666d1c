// Windows: host names looked up with getaddrinfo (Winsock), IPv4 only.
#include "host_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace daq_tools {

namespace {
// getaddrinfo needs the socket layer started; the library starts and ends
// its own reference around each connection.
struct socket_layer {
    bool started = false;
    socket_layer() {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~socket_layer() {
        if (started) WSACleanup();
    }
};
} // namespace

bool resolve_ipv4(const std::string &host, std::string &address, std::string &reason) {
    if (host.empty()) {
        reason = "the host name is empty";
        return false;
    }
    const socket_layer layer;
    if (!layer.started) {
        reason = "the socket layer could not be started";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        reason = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA ? std::string("no IPv4 address is known for that name")
                                                             : std::string(gai_strerrorA(rc));
        if (found != nullptr) ::freeaddrinfo(found);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    const bool ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!ok) {
        reason = "the address could not be formatted";
        return false;
    }
    address = text;
    return true;
}

} // namespace daq_tools
