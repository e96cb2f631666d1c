// POSIX: host names looked up with getaddrinfo, IPv4 only.
#include "host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace daq_tools {

bool resolve_ipv4(const std::string &host, std::string &address, std::string &reason) {
    if (host.empty()) {
        reason = "the host name is empty";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        reason = rc == EAI_NONAME || rc == EAI_NODATA ? std::string("no IPv4 address is known for that name")
                                                      : std::string(::gai_strerror(rc));
        if (found != nullptr) ::freeaddrinfo(found);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    bool ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!ok) {
        reason = "the address could not be formatted";
        return false;
    }
    address = text;
    return true;
}

} // namespace daq_tools
