// The application's readers: one thread per channel, calling
// daq_get_channel_data in the natural loop (ask for a batch, call again on
// DAQ_ERR_NO_DATA), or one thread for all twelve channels that waits with
// daq_wait_channels and takes every ready channel's records with
// daq_read_channel without waiting. Records are checked to arrive complete
// and in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "daq_sdk.h"

namespace bench {

struct reader_options {
    uint32_t batch = 1024;
    // Records each channel is to receive; the reader stops when it has them.
    // 0: read until stop() or until the handle is refused.
    std::vector<uint64_t> expected;
    // Give up after this long without a record once the stream is over.
    int stall_ms = 3000;
    // Measure, per batch, now minus frame head word 1 of the batch's newest
    // record (microseconds, as the paced sender stamps them).
    bool latency = false;
    // One thread for all channels (daq_wait_channels + daq_read_channel, at
    // most batch records per read) instead of one daq_get_channel_data
    // thread per channel.
    bool one_thread = false;
};

class reader_set {
  public:
    reader_set(const daq_handle &handle, reader_options options);
    ~reader_set();
    reader_set(const reader_set &) = delete;
    reader_set &operator=(const reader_set &) = delete;

    // Readers stop once they have nothing more to expect; this asks the open-ended ones to stop.
    void stop();
    void join();

    uint64_t records_read() const;
    uint64_t records_misplaced() const; // out of order, missing in between, or incomplete
    uint64_t batches() const;
    std::vector<double> latencies_us() const; // after join()

  private:
    void run(uint32_t channel);
    void run_all();
    // Records the next read asks for: a batch, but no more than the channel still expects (0: open-ended).
    uint32_t next_batch(uint64_t expected, uint64_t got) const;
    // True when no batch has come for stall_ms since last_progress_ns.
    bool stalled_since(uint64_t last_progress_ns) const;
    // Checks one batch of a channel taken after `got` earlier records, and counts it as read.
    void account_batch(uint32_t channel, const daq_channel_record *records, uint32_t n, uint64_t got);

    daq_handle handle_;
    reader_options options_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    struct per_channel {
        std::atomic<uint64_t> read{0};
        std::atomic<uint64_t> misplaced{0};
        std::atomic<uint64_t> batches{0};
        std::vector<double> latencies;
    };
    std::vector<per_channel> channels_;
};

} // namespace bench
