// Shared pieces of the data-path benchmarks: the device stream builder, the
// fake device that runs in a child process (so that the measuring process's
// CPU time is the library's alone), clocks, resource figures and the report
// lines.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daq_sdk.h"

namespace bench {

constexpr int FRAMES_PER_PACKET = 64;
constexpr size_t PACKET_BYTES = 7 + FRAMES_PER_PACKET * DAQ_FRAME_SIZE;
constexpr int RECORDS_PER_FRAME = 6;

// ---- Clocks and resources --------------------------------------------------

// Monotonic clock, shared by parent and child processes.
uint64_t now_ns();
inline uint64_t now_us() { return now_ns() / 1000; }
void sleep_until_ns(uint64_t deadline_ns);

// User + system CPU time of the whole process, in seconds.
double process_cpu_seconds();
// Resident memory of the process, in bytes.
uint64_t resident_bytes();

// ---- Device stream ---------------------------------------------------------

// Frame f carries the channels of group f % 2 (blocks 0..5 are channels
// 6 * group + block), sixteen sample words per block, head word 0 = f and
// head word 1 = f unless restamped. So the k-th record of channel c comes
// from frame (c / 6) + 2k, which the readers check.
void build_frame(uint8_t *frame, uint32_t index);
// Packets of FRAMES_PER_PACKET frames, kind 1, frames numbered from first_frame.
std::vector<uint8_t> build_stream(uint32_t packets, uint32_t first_frame = 0);
// Records that channel gets from a stream of frames frames.
uint64_t records_for_channel(uint64_t frames, uint32_t channel);
// Frame index that the k-th record of a channel must come from.
inline uint32_t expected_frame(uint32_t channel, uint64_t k) {
    return static_cast<uint32_t>((channel / 6 + 2 * k) & 0x0FFFFFFFu);
}
// Writes head word 1 of every frame of one packet (big-endian).
void stamp_packet(uint8_t *packet, uint32_t value);

// ---- Fake device in a child process ---------------------------------------

// What the device does on its data connection once told to go; it gets the
// data socket's descriptor and returns when done (or when the peer left).
using data_script = std::function<void(int data_fd)>;

// A child process listening on host:25555 (command side: answers the login
// with {"code":200,"type":1}, then reads and drops everything) and on
// host:data_port. The script starts on go(). The parent must have no
// threads of its own when start() forks.
class device_process {
  public:
    device_process(std::string host, int data_port) : host_(std::move(host)), data_port_(data_port) {}
    ~device_process() { finish(); }
    device_process(const device_process &) = delete;
    device_process &operator=(const device_process &) = delete;

    // Forks the child and returns once it listens. False on failure.
    bool start(data_script script);
    // Lets the script begin (after the data connection has been accepted).
    void go();
    // Waits until the script has returned (true) or timeout passed.
    bool wait_script_done(int timeout_ms);
    // Tells the child to close everything and exit, and reaps it.
    void finish();

    const std::string &host() const { return host_; }
    int data_port() const { return data_port_; }

  private:
    std::string host_;
    int data_port_;
    pid_t pid_ = -1;
    int control_ = -1;
};

// Sends all bytes, as fast as the connection takes; false when the peer left.
bool send_all(int fd, const uint8_t *bytes, size_t n);

// A plain TCP client socket with the library's receive-buffer size; -1 on failure.
int connect_plain(const std::string &host, int port);
// Reads exactly n bytes; false on end of stream or error.
bool read_exact(int fd, void *buffer, size_t n);

// ---- Working directory on tmpfs ----------------------------------------------

// Creates a fresh directory under /dev/shm (or TMPDIR when no /dev/shm) and
// makes it the working directory; the destructor goes back and removes it.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    uint64_t bytes_in_files() const;

  private:
    std::string path_;
    std::string previous_;
};

// ---- Report ------------------------------------------------------------------

// Prints "TARGET <name>: <value> (<rule>) met|MISSED" and returns met.
bool report_target(const std::string &name, double value, const char *comparison, double bound,
                   const std::string &unit);
// Summarises a set of latencies (microseconds): median, p99, max.
struct latency_summary {
    double median_us = 0, p99_us = 0, max_us = 0;
    size_t samples = 0;
};
latency_summary summarise(std::vector<double> values);

// Simple --name=value option lookup.
double option(int argc, char **argv, const char *name, double fallback);
std::string text_option(int argc, char **argv, const char *name, const std::string &fallback);

} // namespace bench
