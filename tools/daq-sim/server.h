// The simulator's network side: listens on the command port and the data
// port of one address, serves one client pair at a time (the command side on
// the calling thread, the data stream on a thread of its own) and accepts a
// new pair after the previous one has gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signal_model.h"

namespace daq_sim {

// Fault counters: -1 leaves the fault off.
struct FaultOptions {
    int64_t close_data_after = -1;    // data packets sent, then the data connection is closed
    int64_t close_command_after = -1; // command packets sent (login reply included), then closed
    int64_t stall_data_after = -1;    // data packets sent whole, then half of one and nothing more
    int64_t stall_command_after = -1; // command packets sent whole, then half of one and nothing more
    int64_t junk_data_every = -1;     // 7 bytes without a marker after every N data packets
    int64_t skip_data_every = -1;     // after every N data packets, the frames of one packet are skipped (never sent)
    bool junk_command = false;        // 7 bytes without a marker before every configuration reply
    std::vector<int> oversized_reply_types; // reply to these types with a text over 255 bytes
    size_t oversized_length = 300;
    uint32_t reply_delay_ms = 0;            // each reply of reply_delay_types (empty: every configuration command) waits this long
    std::vector<int> reply_delay_types;
    uint32_t data_lag_ms = 0;               // each data packet reaches the client this long after it was made
    bool ignore_power_off = false;          // power off is answered 200, but the data goes on
    bool power_on_error = false;            // power on is answered 400, but acquisition starts
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t data_port = kDefaultDataPort;
    std::string username;
    std::string password;
    unsigned io_ports = 8;
    SignalParams signal;
    uint32_t frames_per_packet = 16;
    bool fast = false;        // send as fast as the connection takes
    uint64_t max_frames = 0;  // per run; 0: no limit
    uint32_t keepalive_ms = 2000; // 0: no probes
    uint32_t keepalive_misses = 3;
    uint32_t login_timeout_ms = 10000;
    uint64_t sessions = 0; // client pairs to serve before exiting; 0: no limit
    bool verbose = false;
    FaultOptions faults;
};

// Exit codes of run_server.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitAddressInUse = 3;

// Serves until stop_fd becomes readable (a signal handler writes to it) or the
// session limit is reached. Returns an exit code.
int run_server(const ServerOptions &options, int stop_fd);

// The address to suggest when address is taken: the next one in 127.0.0.0/8
// (skipping those ending in .0 and .255), or 127.0.0.2 for any other address.
std::string next_free_address_suggestion(const std::string &address);

} // namespace daq_sim
