// Application reader threads for the benchmarks (see readers.h).
#include "readers.h"

#include "bench_common.h"

namespace bench {

reader_set::reader_set(const daq_handle &handle, reader_options options)
    : handle_(handle), options_(std::move(options)), channels_(DAQ_CHANNELS) {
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
        uint32_t want = options_.batch;
        if (expected != 0 && expected - got < want) want = static_cast<uint32_t>(expected - got);
        const int32_t rc = daq_get_channel_data(channel, want, out.data(), &handle_);
        if (rc == DAQ_OK) {
            const uint64_t returned = now_us();
            for (uint32_t i = 0; i < want; ++i) {
                const daq_channel_record &r = out[i];
                if (r.channel_num != channel || r.sample_count != 16 || r.frame_head0 != expected_frame(channel, got + i))
                    mine.misplaced.fetch_add(1, std::memory_order_relaxed);
            }
            if (options_.latency && want > 0)
                mine.latencies.push_back(static_cast<double>(static_cast<uint32_t>(returned - out[want - 1].frame_head1)));
            got += want;
            mine.read.store(got, std::memory_order_relaxed);
            mine.batches.fetch_add(1, std::memory_order_relaxed);
            last_progress = now_ns();
        } else if (rc == DAQ_ERR_NO_DATA) {
            const bool stalled = now_ns() - last_progress > static_cast<uint64_t>(options_.stall_ms) * 1000000u;
            if (stalled && (expected != 0 || stop_.load())) break;
        } else {
            break; // the connection is gone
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
