// A scriptable fake acquisition device for tests: it listens on a loopback
// address of the running test's own, on the command port 25555 and on a data
// port, accepts the library's two connections (a new pair after the previous
// ends), records every byte received, parses the command stream into request
// frames and keep-alive answers, and replies to requests as the test scripts.
//
// One thread per connection kind does all reading and timed replies; test
// threads may send or close at any time. Every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daq_sdk.h"
#include "test_env.h"

namespace daq_test {

// One request frame as it arrived on the command connection.
struct RequestFrame {
    int type = -1;         // the envelope's "type", -1 when it has no leading {"type":N,
    std::string envelope;  // the text after the 3-byte frame head
    std::string params;    // the text between "params": and the closing brace
    bytes frame;           // the exact bytes: 0xFB, length high, length low, envelope
};

struct FakeDeviceOptions {
    // false: the port is bound (so no other test takes it) but not listening,
    // so connects to it are refused.
    bool cmd_listening = true;
    bool data_listening = true;
    // > 0: receive buffer of the command connections (bytes, before the
    // kernel's own rounding), so that a peer's sends fill it quickly.
    int cmd_receive_buffer = 0;
};

class FakeDevice {
  public:
    // Gets the request and returns the bytes to send back at once (raw; wrap
    // texts with reply_packet). Empty: nothing is sent. Runs on the device's
    // command thread with no lock held, so it may call the device's methods
    // (except close_* and the destructor).
    using Responder = std::function<bytes(const RequestFrame &)>;

    explicit FakeDevice(FakeDeviceOptions options = {});
    ~FakeDevice();
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    const std::string &host() const { return host_; }
    int32_t data_port() const { return data_port_; }

    // ---- Scripted replies, per command type (1 login, 2..14 commands) ------
    // Without a script a request of type T gets {"code":200,"type":T}.
    // {"code":code,"type":type} plus ,"value":v when given.
    void reply_code(int type, int code, std::optional<int32_t> value = std::nullopt,
                    milliseconds delay = milliseconds(0));
    // Any text, sent in a kind-0xFC packet with its 16-bit length.
    void reply_json(int type, const std::string &text, milliseconds delay = milliseconds(0));
    // Raw bytes instead of a packet.
    void reply_raw(int type, const bytes &raw, milliseconds delay = milliseconds(0));
    // No reply at all.
    void reply_silent(int type);
    void reply_with(int type, Responder responder);
    // Back to the default reply.
    void reply_default(int type);
    // While stalled no reply of any type is sent; requests are still recorded.
    void set_stalled(bool stalled);
    // While not reading, nothing is read from the command connection (the
    // peer's sends then fill the socket buffers); sending goes on.
    void set_cmd_reading(bool reading);

    // ---- Sending and closing at any time -----------------------------------
    // Sends raw bytes on the current connection; false when there is none or
    // the send failed.
    bool send_cmd(const bytes &data);
    bool send_data(const bytes &data);
    // Closes the current connection (if any) and returns once it is closed.
    // A connection still waiting in the listen backlog is not "current": wait
    // for it first (connect_to does).
    void close_cmd();
    void close_data();

    // ---- Connection state ----------------------------------------------------
    bool cmd_connected() const;
    bool data_connected() const;
    int cmd_accepts() const; // connections accepted so far
    int data_accepts() const;
    // Waits for the next or current connection to be open.
    bool wait_cmd_connected(milliseconds timeout = milliseconds(10000));
    bool wait_data_connected(milliseconds timeout = milliseconds(10000));
    // Waits until a connection has been accepted and none is open any more
    // (the library closed it, or the device did).
    bool wait_cmd_closed(milliseconds timeout = milliseconds(10000));
    bool wait_data_closed(milliseconds timeout = milliseconds(10000));
    // Connections that ended because the peer closed (EOF or reset) rather than close_*.
    int cmd_peer_closes() const;
    int data_peer_closes() const;

    // ---- Recorded traffic (copies) ---------------------------------------------
    bytes cmd_bytes() const;  // everything received on command connections, in order
    bytes data_bytes() const; // everything received on data connections
    std::vector<RequestFrame> requests() const;
    int keep_alive_answers() const; // FE 00 01 FF seen in the command stream
    size_t stray_cmd_bytes() const;  // command bytes that were neither a frame nor an answer
    bool wait_requests(size_t count, milliseconds timeout = milliseconds(10000));
    bool wait_keep_alive_answers(int count, milliseconds timeout = milliseconds(10000));
    bool wait_cmd_bytes(size_t count, milliseconds timeout = milliseconds(10000));
    // Forgets everything recorded so far (bytes, requests, answers).
    void clear_recorded();

  private:
    struct Link;
    struct Script {
        enum class Mode { Default, Text, Raw, Silent, Callback } mode = Mode::Default;
        bytes payload;
        milliseconds delay{0};
        Responder responder;
    };

    void run_link(Link &link);
    void end_connection(Link &link, bool by_peer);
    bool send_on(Link &link, const bytes &data);
    void close_link(Link &link);
    bool wait_connected(Link &link, milliseconds timeout);
    bool wait_closed(Link &link, milliseconds timeout);
    void on_cmd_bytes(const uint8_t *data, size_t n);
    void handle_request(const RequestFrame &request);
    void set_script(int type, Script script);

    std::string host_;
    int32_t data_port_ = 0;
    std::unique_ptr<Link> cmd_;
    std::unique_ptr<Link> data_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cmd_reading_{true};

    // Guarded by cmd_->state_mu.
    std::map<int, Script> scripts_;
    bool stalled_ = false;
    bytes parse_buffer_;
    std::vector<RequestFrame> requests_;
    int keep_alive_answers_ = 0;
    size_t stray_bytes_ = 0;
    std::multimap<std::chrono::steady_clock::time_point, bytes> pending_;
};

// daq_connect to the device's address and data port. On DAQ_OK it returns
// once the device has accepted both new connections.
int32_t connect_to(FakeDevice &device, daq_handle *handle, const char *username = "user",
                   const char *password = "pass");

// A dump file's text for records, written the plain way: six lowercase hex
// digits and "\n" for each of a record's first sample_count samples.
inline std::string text_of(const std::vector<daq_channel_record> &records) {
    std::string text;
    char line[16];
    for (const daq_channel_record &r : records)
        for (uint32_t i = 0; i < r.sample_count; ++i) {
            std::snprintf(line, sizeof line, "%06x\n", r.samples[i] & 0x00FFFFFFu);
            text += line;
        }
    return text;
}

// A handle filled with 0xAB bytes, to show whether a call wrote it.
inline daq_handle sentinel_handle() {
    daq_handle h;
    std::memset(&h, 0xAB, sizeof h);
    return h;
}

inline bool unwritten(const daq_handle &h) {
    const daq_handle s = sentinel_handle();
    return std::memcmp(&h, &s, sizeof h) == 0;
}

} // namespace daq_test
