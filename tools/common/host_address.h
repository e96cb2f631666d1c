// Turning a host name or a dotted-decimal address into the IPv4 address the
// library connects to.
#pragma once

#include <string>

namespace daq_tools {

// Sets address to the dotted-decimal IPv4 form of host (a name is looked up).
// On failure gives false and a short reason ("no IPv4 address", the
// resolver's message).
bool resolve_ipv4(const std::string &host, std::string &address, std::string &reason);

} // namespace daq_tools
