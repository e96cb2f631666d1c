// The readers of a daq-acquire run (see readers.h).
#include "run/readers.h"
#include "run/sizes.h"

#include <algorithm>
#include <chrono>

#include "daq_sdk_ext.h"
#include "interrupt.h"

namespace daq_acquire {

namespace {

bool is_run_marker(uint32_t sequence) { return sequence == 0xFFFF || sequence == 0xFFFE; }

} // namespace

Readers::Readers(const std::vector<unsigned> &channels, uint32_t batch, uint32_t capacity, uint64_t record_limit,
                 SinkList &sinks)
    : batch_(batch), capacity_(capacity), record_limit_(record_limit), sinks_(sinks) {
    for (unsigned c : channels) {
        readers_.emplace_back();
        readers_.back().channel = c;
        readers_.back().counts.stats.set_channel(c);
    }
}

Readers::~Readers() { stop(); }

void Readers::start(const daq_handle &handle) {
    if (thread_.joinable()) thread_.join();
    for (Reader &r : readers_) {
        r.final_status = DAQ_OK;
        // The device opens a new run on the new connection: its opening packet is taken record by record again.
        r.past_opening = false;
        r.single_reads = 0;
        r.done.store(false);
    }
    stop_.store(false);
    started_ = true;
    thread_ = std::thread([this, &handle] { read_channels(handle); });
}

void Readers::mark_reconnect(uint64_t missing_records, double seconds) {
    for (Reader &r : readers_) {
        Gap gap;
        gap.channel = r.channel;
        gap.cause = GapCause::reconnect;
        gap.estimated = true;
        gap.seconds = seconds;
        gap.missing_records = missing_records;
        // The wall clock of the batches now holds time without data: the rate is not judged by it any more.
        daq_record_stream_wall_held(r.stream.get());
        std::lock_guard<std::mutex> lock(r.mu);
        r.pending_reconnect = gap;
        r.counts.reconnect_missing_records += missing_records;
    }
}

bool Readers::all_done() const {
    for (const Reader &r : readers_)
        if (!r.done.load()) return false;
    return true;
}

void Readers::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

std::vector<size_t> Readers::stop_within(double grace_seconds) {
    stop_.store(true);
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    for (;;) {
        double waited = std::chrono::duration<double>(Clock::now() - start).count();
        double limit = daq_tools::interrupt_count() >= 2 ? std::min(grace_seconds, 0.5) : grace_seconds;
        if (all_done() || waited >= limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<size_t> behind;
    if (!thread_.joinable()) return behind;
    if (all_done()) {
        thread_.join();
        return behind;
    }
    // Still inside the library: it holds what the read holds, so this object must outlive the process.
    thread_.detach();
    left_behind_.store(true);
    for (size_t i = 0; i < readers_.size(); ++i)
        if (readers_[i].read_since.load() != 0) behind.push_back(i);
    return behind;
}

std::optional<double> Readers::read_waiting_seconds(size_t i) const {
    int64_t since = readers_[i].read_since.load();
    if (since == 0) return std::nullopt;
    auto waited = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(since);
    return std::chrono::duration<double>(waited).count();
}

void Readers::drain(const daq_handle &handle) {
    if (left_behind_.load()) return;
    for (Reader &r : readers_)
        if (!started_ || r.done.load()) drain_channel(r, handle);
}

void Readers::take_rest(const daq_handle &handle) {
    if (left_behind_.load()) return; // the stats count what is still queued
    for (Reader &r : readers_)
        take_rest_channel(r, handle);
}

bool Readers::all_at_limit() const {
    if (record_limit_ == 0) return false;
    for (const Reader &r : readers_) {
        std::lock_guard<std::mutex> lock(r.mu);
        if (r.counts.stats.records() < record_limit_) return false;
    }
    return true;
}

std::vector<Gap> Readers::gaps() const {
    std::vector<Gap> out;
    for (const Reader &r : readers_) {
        std::lock_guard<std::mutex> lock(r.mu);
        out.insert(out.end(), r.gaps.begin(), r.gaps.end());
    }
    return out;
}

MeasuredRate Readers::measured_rate() const {
    std::vector<daq_stream_facts> facts;
    for (const Reader &r : readers_) {
        std::lock_guard<std::mutex> lock(r.mu);
        facts.push_back(r.facts);
    }
    return rate_of_busiest_channel(facts);
}

uint64_t Readers::time_line_samples() const {
    uint64_t furthest = 0;
    for (const Reader &r : readers_) {
        std::lock_guard<std::mutex> lock(r.mu);
        furthest = std::max<uint64_t>(furthest, r.facts.total_samples + DAQ_SAMPLES_PER_RECORD *
                                                    (r.facts.total_missing_records + r.counts.reconnect_missing_records));
    }
    return furthest;
}

ReaderCounts Readers::counts(size_t i) const {
    std::lock_guard<std::mutex> lock(readers_[i].mu);
    return readers_[i].counts;
}

// Records the next read may take: 1 while in the run's opening packet, the
// batch size afterwards, never beyond the record limit (0: limit reached).
uint32_t Readers::next_want(Reader &r, bool ignore_limit) {
    std::lock_guard<std::mutex> lock(r.mu);
    uint32_t want = r.past_opening ? batch_ : 1;
    if (record_limit_ > 0 && !ignore_limit) {
        uint64_t have = r.counts.stats.records();
        if (have >= record_limit_) return 0;
        want = static_cast<uint32_t>(std::min<uint64_t>(want, record_limit_ - have));
    }
    return want;
}

// Hands one batch just taken to the sinks, and counts it.
void Readers::account_batch(Reader &r, const daq_channel_record *batch, uint32_t taken) {
    RecordBatch handed{r.channel, batch, taken};
    // A batch of n records holds at most n gaps, so the room always suffices.
    if (r.batch_gaps.size() < taken) r.batch_gaps.resize(taken);
    handed.gaps = r.batch_gaps.data();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count();
    const int continues = daq_tools::continue_count();
    if (r.first_continues < 0) r.first_continues = continues;
    if (continues != r.first_continues) daq_record_stream_wall_held(r.stream.get());
    if (daq_record_stream_add(r.stream.get(), batch, taken, wall, r.batch_gaps.data(), taken, &handed.facts) !=
        DAQ_OK) {
        // No stream (no memory for it at the start): the batch still counts
        // its samples, without gaps or rate.
        handed.facts = daq_stream_facts{};
        for (uint32_t i = 0; i < taken; ++i)
            handed.facts.samples += std::min<uint32_t>(batch[i].sample_count, DAQ_SAMPLES_PER_RECORD);
    }
    if (r.pending_reconnect && taken > 0) {
        // The gap belongs before this batch's first record; one of the frame counter there (it went on across
        // the reconnect) is the same gap, counted instead of estimated.
        r.reconnect_gap = *r.pending_reconnect;
        r.reconnect_gap.record = 0;
        r.reconnect_gap.sample_index = handed.facts.first_sample;
        r.reconnect_gap.frame_head0_before = r.last_head0;
        r.reconnect_gap.frame_head0_after = batch[0].frame_head0;
        if (handed.facts.gaps > 0 && handed.gaps[0].record == 0) {
            std::lock_guard<std::mutex> lock(r.mu);
            r.counts.reconnect_missing_records -= std::min(r.counts.reconnect_missing_records,
                                                           r.reconnect_gap.missing_records);
            r.reconnect_gap.missing_records = handed.gaps[0].missing_records;
            r.reconnect_gap.estimated = false;
        }
        handed.reconnect_gap = &r.reconnect_gap;
        r.pending_reconnect.reset();
    }
    if (taken > 0) r.last_head0 = batch[taken - 1].frame_head0;
    bool saved = sinks_.write(handed);
    if (!saved) write_failed_.store(true);
    std::lock_guard<std::mutex> lock(r.mu);
    for (uint32_t i = 0; i < taken; ++i) r.counts.stats.add(batch[i]);
    r.counts.stats.set_stream_facts(handed.facts);
    r.facts = handed.facts;
    for (uint32_t g = 0; g < gap_count(handed); ++g) r.gaps.push_back(gap_of(handed, g));
    if (saved) {
        r.counts.saved_records += taken;
        r.counts.saved_samples += handed.facts.samples;
    } else {
        r.counts.unsaved_records += taken;
    }
    // The library begins a new dump file when one batch passes from the
    // records of a run's opening packet to later ones, so a batch that
    // straddles that point would split the run over two files. Taking the
    // opening records one at a time keeps each channel's run in one file.
    if (!r.past_opening && taken > 0 && (!is_run_marker(batch[0].sequence_num) || ++r.single_reads >= 4096))
        r.past_opening = true;
}

// One thread serves every channel: it waits until one of them holds a
// whole batch (at most 100 ms, then it takes what is there), then takes
// each ready channel's batch. The channels fill together, so a wake finds
// them all ready: one wake per batch of all channels, instead of one for
// each channel's thread.
void Readers::read_channels(const daq_handle &handle) {
    std::vector<daq_channel_record> batch(batch_);
    std::vector<uint32_t> wants(readers_.size());
    while (!stop_.load()) {
        uint32_t mask = 0, wait_for = UINT32_MAX;
        for (size_t i = 0; i < readers_.size(); ++i) {
            Reader &r = readers_[i];
            if (r.done.load()) continue;
            wants[i] = next_want(r, false);
            if (wants[i] == 0) {
                r.done.store(true);
                continue;
            }
            mask |= 1u << r.channel;
            // Never for more than half the queue, or the packet that arrives
            // before the reader has taken a full queue would drop records.
            wait_for = std::min(wait_for, reader_wait_count(wants[i], capacity_));
        }
        if (mask == 0) break;
        uint32_t ready = 0;
        int32_t rc = daq_wait_channels(mask, wait_for, 100, &ready, &handle);
        if (rc == DAQ_ERR_NO_DATA) {
            // The time limit, or the end of the data connection (the wait then no longer waits): each
            // channel's reader takes what is there, so that a channel ends with the connection's status
            // once its queue is empty.
            if (daq_get_connect_status(&handle) != DAQ_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ready = mask;
        } else if (rc != DAQ_OK) {
            for (Reader &r : readers_)
                if (!r.done.load()) {
                    r.final_status = rc;
                    r.done.store(true);
                }
            break;
        }
        for (size_t i = 0; i < readers_.size(); ++i) {
            Reader &r = readers_[i];
            if ((ready & (1u << r.channel)) == 0 || r.done.load()) continue;
            uint32_t taken = 0;
            // Timed: the library writes the batch's dump-file text inside the call, and a write that hangs
            // (a stalled file system) must show.
            r.read_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
            rc = daq_read_channel(r.channel, 0, wants[i], 0, batch.data(), &taken, &handle);
            r.read_since.store(0);
            if (rc == DAQ_OK) {
                account_batch(r, batch.data(), taken);
            } else if (rc != DAQ_ERR_NO_DATA) {
                r.final_status = rc;
                r.done.store(true);
            }
        }
    }
    for (Reader &r : readers_) r.done.store(true);
}

// Takes every record still queued on the reader's channel until the queue
// is empty or cannot be read.
void Readers::drain_channel(Reader &r, const daq_handle &handle) {
    std::vector<daq_channel_record> batch(batch_);
    for (;;) {
        uint32_t want = next_want(r, false);
        if (want == 0) return;
        uint32_t taken = 0;
        int32_t rc = daq_read_channel(r.channel, 1, want, 0, batch.data(), &taken, &handle);
        if (rc != DAQ_OK || taken == 0) return;
        account_batch(r, batch.data(), taken);
    }
}

void Readers::take_rest_channel(Reader &r, const daq_handle &handle) {
    std::vector<daq_channel_record> batch(batch_);
    for (;;) {
        uint32_t taken = 0;
        int32_t rc = daq_read_channel(r.channel, 1, batch_, 0, batch.data(), &taken, &handle);
        if (rc != DAQ_OK || taken == 0) return;
        std::lock_guard<std::mutex> lock(r.mu);
        uint64_t have = r.counts.stats.records();
        uint64_t room = record_limit_ == 0 ? 0 : record_limit_ > have ? record_limit_ - have : 0;
        uint64_t below = std::min<uint64_t>(room, taken);
        r.counts.after_close += record_limit_ == 0 ? taken : below;
        r.counts.beyond_limit += record_limit_ == 0 ? 0 : taken - below;
    }
}

} // namespace daq_acquire
