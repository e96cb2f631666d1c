// Application reader threads for the benchmarks (see readers.h).
#include "readers.h"

#include "bench_common.h"
#include "daq_sdk_ext.h"

namespace bench {

reader_set::reader_set(const daq_handle &handle, reader_options options)
    : handle_(handle), options_(std::move(options)), channels_(DAQ_CHANNELS) {
    if (options_.one_thread) {
        threads_.emplace_back(&reader_set::run_all, this);
        return;
    }
    for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel) threads_.emplace_back(&reader_set::run, this, channel);
}

reader_set::~reader_set() {
    stop();
    join();
}

void reader_set::stop() { stop_.store(true); }

void reader_set::join() {
    for (auto &thread : threads_)
        if (thread.joinable()) thread.join();
}

void reader_set::run(uint32_t channel) {
    per_channel &mine = channels_[channel];
    const uint64_t expected = options_.expected.empty() ? 0 : options_.expected[channel];
    std::vector<daq_channel_record> out(options_.batch);
    if (options_.latency) mine.latencies.reserve(1 << 16);
    uint64_t got = 0;
    uint64_t last_progress = now_ns();
    for (;;) {
        if (expected != 0 && got >= expected) break;
        if (expected == 0 && stop_.load(std::memory_order_relaxed)) break;
        const uint32_t want = next_batch(expected, got);
        const int32_t rc = daq_get_channel_data(channel, want, out.data(), &handle_);
        if (rc == DAQ_OK) {
            account_batch(channel, out.data(), want, got);
            got += want;
            last_progress = now_ns();
        } else if (rc == DAQ_ERR_NO_DATA) {
            if (stalled_since(last_progress) && (expected != 0 || stop_.load())) break;
        } else {
            break; // the connection is gone
        }
    }
}

uint32_t reader_set::next_batch(uint64_t expected, uint64_t got) const {
    if (expected != 0 && expected - got < options_.batch) return static_cast<uint32_t>(expected - got);
    return options_.batch;
}

bool reader_set::stalled_since(uint64_t last_progress_ns) const {
    return now_ns() - last_progress_ns > static_cast<uint64_t>(options_.stall_ms) * 1000000u;
}

void reader_set::account_batch(uint32_t channel, const daq_channel_record *records, uint32_t n, uint64_t got) {
    per_channel &mine = channels_[channel];
    const uint64_t returned = now_us();
    for (uint32_t i = 0; i < n; ++i) {
        const daq_channel_record &r = records[i];
        if (r.channel_num != channel || r.sample_count != 16 || r.frame_head0 != expected_frame(channel, got + i))
            mine.misplaced.fetch_add(1, std::memory_order_relaxed);
    }
    if (options_.latency && n > 0)
        mine.latencies.push_back(static_cast<double>(static_cast<uint32_t>(returned - records[n - 1].frame_head1)));
    mine.read.store(got + n, std::memory_order_relaxed);
    mine.batches.fetch_add(1, std::memory_order_relaxed);
}

void reader_set::run_all() {
    std::vector<daq_channel_record> out(options_.batch);
    uint64_t got[DAQ_CHANNELS] = {};
    uint32_t pending = (1u << DAQ_CHANNELS) - 1; // channels still expecting records
    if (options_.latency)
        for (per_channel &c : channels_) c.latencies.reserve(1 << 16);
    uint64_t last_progress = now_ns();
    while (pending != 0) {
        if (options_.expected.empty() && stop_.load(std::memory_order_relaxed)) break;
        uint32_t ready = 0;
        const int32_t rc = daq_wait_channels(pending, 1, 200, &ready, &handle_);
        if (rc == DAQ_ERR_NO_DATA) {
            if (stalled_since(last_progress) && (!options_.expected.empty() || stop_.load())) break;
            continue;
        }
        if (rc != DAQ_OK) break; // the connection is gone
        for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel) {
            if ((ready & (1u << channel)) == 0) continue;
            const uint64_t expected = options_.expected.empty() ? 0 : options_.expected[channel];
            const uint32_t want = next_batch(expected, got[channel]);
            uint32_t taken = 0;
            if (daq_read_channel(channel, 0, want, 0, out.data(), &taken, &handle_) != DAQ_OK) continue;
            account_batch(channel, out.data(), taken, got[channel]);
            got[channel] += taken;
            if (expected != 0 && got[channel] >= expected) pending &= ~(1u << channel);
            last_progress = now_ns();
        }
    }
}

uint64_t reader_set::records_read() const {
    uint64_t total = 0;
    for (const auto &c : channels_) total += c.read.load();
    return total;
}

uint64_t reader_set::records_misplaced() const {
    uint64_t total = 0;
    for (const auto &c : channels_) total += c.misplaced.load();
    return total;
}

uint64_t reader_set::batches() const {
    uint64_t total = 0;
    for (const auto &c : channels_) total += c.batches.load();
    return total;
}

std::vector<double> reader_set::latencies_us() const {
    std::vector<double> all;
    for (const auto &c : channels_) all.insert(all.end(), c.latencies.begin(), c.latencies.end());
    return all;
}

} // namespace bench
