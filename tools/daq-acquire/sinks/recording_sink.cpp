// The recording sink (see recording_sink.h): what the readers hand over,
// kept for the writer thread (recording_sink_writer.cpp), and the close.
#include "sinks/recording_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "interrupt.h"

namespace daq_acquire {

RecordingSink::RecordingSink(RecordingOptions options)
    : options_(std::move(options)), writer_(options_.format, options_.rotation, options_.rotation_sample_bytes) {}

RecordingSink::~RecordingSink() {
    if (opened_ && !closed_) close();
}

std::string RecordingSink::name() const { return format_name(options_.format) + " recording"; }

bool RecordingSink::open(const SinkRun &run) {
    run_ = run;
    started_ = std::chrono::steady_clock::now();
    for (unsigned c : run.channels) channels_[c];
    SegmentStart start;
    start.directory = run.directory;
    start.base_name = "recording";
    start.start_time = run.start_time;
    start.channels = run.channels;
    start.setup = &options_.setup;
    start.declared_rate = options_.declared_rate;
    start.compress = options_.compress;
    start.levels = options_.levels;
    std::string error;
    for (const std::string &name : {std::string("recording") + format_extension(options_.format),
                                    std::string("recording_0001") + format_extension(options_.format)})
        if (run.earlier_files.count(name)) {
            fail("The output directory already holds " + name + " of an earlier run.");
            return false;
        }
    if (!writer_.begin(start, error)) {
        fail(error);
        return false;
    }
    flushed_segments_ = writer_.segments();
    flushed_files_ = writer_.current_files();
    // A test fixture: the writer thread sticks in a "write" that never returns once the run is this many
    // seconds old, as one does on a frozen file system.
    if (const char *stall = std::getenv("DAQ_ACQUIRE_TEST_STALL_WRITER_AFTER")) stall_after_ = std::atof(stall);
    opened_ = true;
    thread_ = std::thread([this] { writer_loop(); });
    return true;
}

bool RecordingSink::write(const RecordBatch &batch) {
    const uint32_t count = batch.count;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = channels_.find(batch.channel);
    if (it == channels_.end() || closed_) return false;
    Channel &ch = it->second;
    if (failed_ || refusing_) {
        ++ch.failed_batches;
        return false;
    }
    if (pending_samples_ + uint64_t{count} * DAQ_SAMPLES_PER_RECORD > options_.max_pending_samples) {
        // The files have not taken anything for tens of seconds: a stalled
        // disk. Refuse from now on rather than fill the memory (the file
        // would otherwise hold a hole nothing marks); what was taken in is
        // still written, and the run reports the batches refused.
        error_ = "The " + format_name(options_.format) + " recording fell behind: more than " +
                 std::to_string(options_.max_pending_samples) +
                 " samples waited for the disk, so it stopped taking batches. Check the output's file "
                 "system.";
        refusing_ = true;
        ++ch.failed_batches;
        return false;
    }
    for (uint32_t g = 0; g < gap_count(batch); ++g) {
        ch.pending.gaps.push_back(gap_of(batch, g));
        all_gaps_.push_back(ch.pending.gaps.back());
    }
    uint64_t first_sample = batch.facts.first_sample;
    for (uint32_t r = 0; r < count; ++r) {
        const daq_channel_record &record = batch.records[r];
        uint32_t n = std::min<uint32_t>(record.sample_count, DAQ_SAMPLES_PER_RECORD);
        ch.pending.records.push_back(
            RecordInfo{first_sample, record.sequence_num, record.frame_head0, record.frame_head1, n});
        for (uint32_t i = 0; i < n; ++i) ch.pending.samples.push_back(daq_tools::signed_counts(record.samples[i]));
        first_sample += n;
    }
    ch.samples += batch.facts.samples;
    pending_samples_ += batch.facts.samples;
    ch.facts = batch.facts;
    return true;
}

void RecordingSink::levels_row(const LevelsLayout &, const LevelsRow &row) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = channels_.find(row.channel);
    if (it == channels_.end() || closed_ || failed_) return;
    it->second.pending.levels.push_back(row);
}

void RecordingSink::fail(const std::string &error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_) error_ = error;
    failed_ = true;
}

bool RecordingSink::has_failed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
}

bool RecordingSink::hung() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hung_;
}

bool RecordingSink::flush() {
    if (!opened_ || closed_) return !has_failed();
    // Never waits for the writer thread: while it writes, it flushes within a second itself.
    std::unique_lock<std::mutex> lock(writer_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return !has_failed();
    std::string error;
    if (!has_failed() && !write_pending_locked(error)) fail(error);
    if (!has_failed() && !flush_locked(error)) fail(error);
    return !has_failed();
}

bool RecordingSink::close() {
    if (!opened_ || closed_) return !failed_;
    {
        std::lock_guard<std::mutex> lock(wake_mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The writer thread writes what is left and closes the files. One stuck in a write is left behind after
    // the grace (at once on a second interrupt), with the files as their last flush left them.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(options_.close_grace_seconds));
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(wake_mu_);
        while (!writer_done_ && std::chrono::steady_clock::now() < deadline && daq_tools::interrupt_count() < 2)
            wake_.wait_for(lock, std::chrono::milliseconds(50));
        done = writer_done_;
    }
    if (!done) {
        thread_.detach();
        std::optional<double> waited = write_waiting_seconds();
        std::vector<std::string> files = current_files();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f", waited ? *waited : 0.0);
        std::lock_guard<std::mutex> lock(mu_);
        error_ = "The " + name() + " writer hung in a write" +
                 (files.empty() ? std::string() : " to " + run_.directory + "/" + files.front()) + " for " + seconds +
                 " s and was left behind: the files hold what their last flush wrote. Check the output's file "
                 "system (stalled, frozen or gone).";
        failed_ = hung_ = true;
        closed_ = true;
        any_writer_hung().store(true);
        return false;
    }
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    return !failed_ && !refusing_;
}

std::atomic<bool> &RecordingSink::any_writer_hung() {
    static std::atomic<bool> hung{false};
    return hung;
}

SinkChannelResult RecordingSink::result(unsigned channel) const {
    SinkChannelResult out;
    uint64_t written = 0, records = 0;
    for (const SegmentRecord &segment : segments()) {
        auto file = segment.channel_file.find(channel);
        auto samples = segment.samples.find(channel);
        auto kept = segment.records.find(channel);
        if (file == segment.channel_file.end()) continue;
        SinkFile f;
        f.name = file->second;
        if (samples != segment.samples.end()) f.samples = samples->second, written += samples->second;
        if (kept != segment.records.end()) f.records = kept->second, records += kept->second;
        out.files.push_back(f);
    }
    std::lock_guard<std::mutex> state(mu_);
    auto it = channels_.find(channel);
    if (it != channels_.end()) {
        out.failed_batches = it->second.failed_batches;
        // Batches taken in, but lost with a write that failed later.
        if (written != it->second.samples) out.samples_kept = written, out.records_kept = records;
    }
    return out;
}

std::string RecordingSink::last_error() const {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
}

// These never wait for a writer stuck in a write: they give what the last flush left.
std::vector<std::string> RecordingSink::current_files() const {
    std::unique_lock<std::mutex> lock(writer_mu_, std::try_to_lock);
    if (lock.owns_lock()) return writer_.current_files();
    std::lock_guard<std::mutex> state(mu_);
    return flushed_files_;
}

std::vector<SegmentRecord> RecordingSink::segments() const {
    std::unique_lock<std::mutex> lock(writer_mu_, std::try_to_lock);
    if (lock.owns_lock()) return writer_.segments();
    std::lock_guard<std::mutex> state(mu_);
    return flushed_segments_;
}

std::vector<Gap> RecordingSink::gaps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return all_gaps_;
}

MeasuredRate RecordingSink::measured_rate() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<daq_stream_facts> facts;
    for (const auto &[c, ch] : channels_) facts.push_back(ch.facts);
    return rate_of_busiest_channel(facts);
}

} // namespace daq_acquire
