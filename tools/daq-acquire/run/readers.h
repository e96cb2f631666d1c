// The readers of a run: one thread takes batches from the library's queues
// of the selected channels, works out each batch's facts once (the library's
// record stream: sample index, gaps, run starts, rate) and hands the batch
// with them to the run's sinks;
// after the stop, drain() takes what is still queued on the calling thread.
// With a record limit, no reader takes more than the limit while the sinks
// are open (the library's dump files get every record taken), so the files
// hold exactly that many; take_rest() counts the records beyond it once the
// sinks are closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "run/acquire_report.h"
#include "daq_sdk.h"
#include "daq_sdk_ext.h"
#include "sinks/record_batch.h"
#include "sinks/sink.h"

namespace daq_acquire {

// What a reader has taken from its channel so far.
struct ReaderCounts {
    ChannelStats stats;            // every record taken
    uint64_t saved_records = 0;    // in batches every sink kept whole
    uint64_t saved_samples = 0;
    uint64_t unsaved_records = 0;  // in batches some sink did not keep
    uint64_t after_close = 0;      // below the limit, but taken only after the sinks closed: not saved
    uint64_t beyond_limit = 0;     // arrived after the record limit was reached: not kept, by request
    // Records estimated missing while the connection to the device was lost (--reconnect).
    uint64_t reconnect_missing_records = 0;
};

class Readers {
  public:
    // record_limit: records to take per channel while running (0: no limit).
    Readers(const std::vector<unsigned> &channels, uint32_t batch, uint32_t capacity, uint64_t record_limit,
            SinkList &sinks);
    ~Readers();
    Readers(const Readers &) = delete;
    Readers &operator=(const Readers &) = delete;

    // Starts the thread that reads every channel through handle until stop(). After a stop() (the
    // connection was lost and made again) it starts again, every channel reading anew.
    void start(const daq_handle &handle);
    // After a stop(), before the next start(): the connection was lost for seconds, and missing_records
    // records of each channel (estimated: from that time and the rate) are missing before the next record
    // read. Each channel's next batch carries that gap (RecordBatch::reconnect_gap); when the frame
    // counter went on across it, its count stands instead of the estimate.
    void mark_reconnect(uint64_t missing_records, double seconds);
    // Whether every channel's reading has ended (record limit reached, or a failure).
    bool all_done() const;
    // Asks the reading thread to end and waits for it.
    void stop();
    // Asks the reading thread to end and waits for it at most grace_seconds (half a second once a second
    // interrupt came); a thread whose read has not returned by then (a dump-file write that hangs inside
    // the library, on a stalled or frozen file system) is left behind. Returns the readers whose channel's
    // read it was stuck in.
    std::vector<size_t> stop_within(double grace_seconds);
    // Whether the reading thread was left behind: the calling thread then reads no more (a read of a
    // channel would wait for the same write), and the process ends without destructors.
    bool any_left_behind() const { return left_behind_.load(); }
    // How long the current call into the library for reader i's channel has not returned; nothing while
    // there is none.
    std::optional<double> read_waiting_seconds(size_t i) const;
    // Whether the reading runs (started and not yet stopped).
    bool running() const { return started_ && !stop_.load(); }
    // Takes what is queued on each channel that is not being read (not
    // started, or its reading ended), on the calling thread, up to the record limit,
    // into the sinks.
    void drain(const daq_handle &handle);
    // Once the sinks are closed: takes everything still queued, counting it
    // as beyond the limit or as not saved.
    void take_rest(const daq_handle &handle);
    // Whether any batch was not kept whole by the sinks (set by the reading thread).
    bool write_failed() const { return write_failed_.load(); }
    // Whether every channel holds the record limit (false without one).
    bool all_at_limit() const;

    // The gaps of every channel by the frame counter, channel by channel,
    // and the rate measured on the busiest channel (the run's time base).
    std::vector<Gap> gaps() const;
    MeasuredRate measured_rate() const;
    // How far the run's time line has come, in samples of one channel: the samples taken plus those missing
    // (by the frame counter and the reconnects), on the channel furthest along.
    uint64_t time_line_samples() const;

    size_t size() const { return readers_.size(); }
    unsigned channel(size_t i) const { return readers_[i].channel; }
    ReaderCounts counts(size_t i) const;
    // DAQ_OK, or the status that ended reader i's reading.
    int32_t final_status(size_t i) const { return readers_[i].final_status; }

  private:
    struct StreamDeleter {
        void operator()(daq_record_stream *s) const { daq_record_stream_free(s); }
    };
    struct Reader {
        unsigned channel = 0;
        // The facts of the channel's records, worked out once per batch
        // (touched only by whoever reads the channel).
        std::unique_ptr<daq_record_stream, StreamDeleter> stream{daq_record_stream_new()};
        std::vector<daq_stream_gap> batch_gaps;
        // The process's continues (SIGCONT) at the first batch: a later
        // count means the wall clock held a stop.
        int first_continues = -1;
        int32_t final_status = DAQ_OK; // set once its reading ends on a failure
        std::atomic<bool> done{false};
        std::atomic<int64_t> read_since{0}; // steady clock ticks at the start of the current read; 0: none
        mutable std::mutex mu; // guards what follows
        ReaderCounts counts;
        std::vector<Gap> gaps;
        daq_stream_facts facts{}; // after the latest batch
        bool past_opening = false;
        uint32_t single_reads = 0;
        // The reconnect gap the next batch carries, and the frame head word 0 of the last record read.
        std::optional<Gap> pending_reconnect;
        Gap reconnect_gap;
        uint32_t last_head0 = 0;
    };
    uint32_t next_want(Reader &r, bool ignore_limit);
    void account_batch(Reader &r, const daq_channel_record *batch, uint32_t taken);
    void read_channels(const daq_handle &handle);
    void drain_channel(Reader &r, const daq_handle &handle);
    void take_rest_channel(Reader &r, const daq_handle &handle);

    uint32_t batch_;
    uint32_t capacity_;
    uint64_t record_limit_;
    SinkList &sinks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> write_failed_{false};
    std::atomic<bool> left_behind_{false};
    bool started_ = false;
    std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    std::thread thread_; // serves every channel (read_channels)
    std::deque<Reader> readers_; // a deque: Readers hold a mutex and stay in place
};

} // namespace daq_acquire
