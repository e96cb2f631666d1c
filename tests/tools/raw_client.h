// A bare TCP client that speaks the device protocol byte by byte, to check
// daq-sim's side of the wire without the library in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "test_env.h"

namespace daq_test {

class RawClient {
  public:
    RawClient() = default;
    ~RawClient() { close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // Blocking connect; reads time out after read_timeout so a broken test
    // cannot hang.
    bool connect(const std::string &host, int port,
                 std::chrono::milliseconds read_timeout = std::chrono::milliseconds(10000));
    void close();
    bool send(const bytes &data);
    // Exactly n bytes; false when the peer closed or the read timed out first.
    bool read_exact(size_t n, bytes &out);
    // True when the peer closes the connection (EOF or reset) within the timeout,
    // skipping anything it still sends.
    bool wait_closed(std::chrono::milliseconds timeout);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Connects data then command like the library, sends the login and reads the
// reply packet. Returns the reply's text ("" on any failure).
std::string raw_login(RawClient &data, RawClient &cmd, const std::string &host, int data_port,
                      const std::string &user, const std::string &password);
// Sends one request and reads one reply packet; returns its whole bytes.
bytes raw_exchange(RawClient &cmd, const std::string &envelope);

} // namespace daq_test
