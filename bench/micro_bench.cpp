// Micro-benchmarks of the data path's pieces, each beside the memcpy of the
// same bytes: frame decoding (alone, and into the real queues), dump text
// formatting, and a record's append plus the reader's take.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "bench_common.h"
#include "connection/connection.h"

namespace {

constexpr int FRAMES = bench::FRAMES_PER_PACKET;

std::vector<uint8_t> one_packet_of_frames() {
    std::vector<uint8_t> frames(FRAMES * DAQ_FRAME_SIZE);
    for (int f = 0; f < FRAMES; ++f) bench::build_frame(frames.data() + f * DAQ_FRAME_SIZE, static_cast<uint32_t>(f));
    return frames;
}

void set_up_queues() {
    for (uint32_t c = 0; c < DAQ_CHANNELS; ++c) {
        if (g_channel_list[c].sentinel == nullptr) init_list(&g_channel_list[c], RECORD_SIZE);
        g_channel_count[c] = 0;
    }
}

void drain_queues() {
    for (uint32_t c = 0; c < DAQ_CHANNELS; ++c) {
        while (delete_list_data_head(&g_channel_list[c]) == 1) {
        }
        g_channel_count[c] = 0;
    }
}

std::vector<daq_channel_record> sample_records(size_t n) {
    std::vector<daq_channel_record> records(n);
    uint32_t v = 12345;
    for (size_t i = 0; i < n; ++i) {
        records[i] = {};
        records[i].channel_num = static_cast<uint32_t>(i % DAQ_CHANNELS);
        records[i].sample_count = 16;
        for (auto &s : records[i].samples) s = (v = v * 1103515245u + 12345u) >> 8;
    }
    return records;
}

void BM_frame_memcpy(benchmark::State &state) {
    const auto frames = one_packet_of_frames();
    uint8_t copy[DAQ_FRAME_SIZE];
    int f = 0;
    for (auto _ : state) {
        std::memcpy(copy, frames.data() + f * DAQ_FRAME_SIZE, DAQ_FRAME_SIZE);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
        f = (f + 1) % FRAMES;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * DAQ_FRAME_SIZE);
}
BENCHMARK(BM_frame_memcpy);

void BM_decode_frame_to_sink(benchmark::State &state) {
    const auto frames = one_packet_of_frames();
    int f = 0;
    for (auto _ : state) {
        decode_frame(frames.data() + f * DAQ_FRAME_SIZE, 1, [](uint32_t, const daq_channel_record *record) {
            benchmark::DoNotOptimize(record);
            benchmark::ClobberMemory();
            return 1;
        });
        f = (f + 1) % FRAMES;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * DAQ_FRAME_SIZE);
}
BENCHMARK(BM_decode_frame_to_sink);

// The receiver's real work per frame: decode and six appends. The queues are
// emptied after every packet (outside the timing), as readers would.
void BM_store_frame(benchmark::State &state) {
    const auto frames = one_packet_of_frames();
    set_up_queues();
    int f = 0;
    for (auto _ : state) {
        store_frame(frames.data() + f * DAQ_FRAME_SIZE);
        if (++f == FRAMES) {
            f = 0;
            state.PauseTiming();
            drain_queues();
            state.ResumeTiming();
        }
    }
    drain_queues();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * DAQ_FRAME_SIZE);
}
BENCHMARK(BM_store_frame);

// The receiver's work per frame while twelve reader threads take batches of
// 1024 under the channel lock, as daq_get_channel_data does (without its
// dump): the cost of sharing queues and nodes across cores.
void BM_store_frame_with_readers(benchmark::State &state) {
    const auto frames = one_packet_of_frames();
    set_up_queues();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (uint32_t c = 0; c < DAQ_CHANNELS; ++c) {
        readers.emplace_back([c, &stop] {
            std::vector<daq_channel_record> out(1024);
            while (!stop.load(std::memory_order_relaxed)) {
                // Look without the lock, as a reader asleep on the condition
                // variable would not touch it either.
                if (__atomic_load_n(&g_channel_count[c], __ATOMIC_RELAXED) < out.size()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    continue;
                }
                lock_enter(&g_channel_lock[c]);
                if (g_channel_count[c] >= out.size()) {
                    for (auto &slot : out) {
                        std::memcpy(&slot, get_list_data_head(&g_channel_list[c]), sizeof slot);
                        delete_list_data_head(&g_channel_list[c]);
                    }
                    g_channel_count[c] -= static_cast<uint32_t>(out.size());
                }
                lock_leave(&g_channel_lock[c]);
            }
        });
    }
    int f = 0;
    for (auto _ : state) {
        store_frame(frames.data() + f * DAQ_FRAME_SIZE);
        f = (f + 1) % FRAMES;
    }
    stop.store(true);
    for (auto &t : readers) t.join();
    lock_enter(&g_channel_lock[0]);
    lock_leave(&g_channel_lock[0]);
    drain_queues();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * DAQ_FRAME_SIZE);
}
BENCHMARK(BM_store_frame_with_readers)->UseRealTime()->MinTime(1.0);

// Dump text per sample against a memcpy of the same amount of text.
void BM_format_dump_text(benchmark::State &state) {
    const auto records = sample_records(1024);
    std::vector<char> text(records.size() * 16 * DUMP_LINE_LENGTH);
    for (auto _ : state) {
        benchmark::DoNotOptimize(format_dump_text(text.data(), records.data(), static_cast<uint32_t>(records.size())));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()) * 16);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_format_dump_text);

void BM_dump_text_memcpy(benchmark::State &state) {
    const auto records = sample_records(1024);
    std::vector<char> source(records.size() * 16 * DUMP_LINE_LENGTH);
    format_dump_text(source.data(), records.data(), static_cast<uint32_t>(records.size()));
    std::vector<char> text(source.size());
    for (auto _ : state) {
        std::memcpy(text.data(), source.data(), source.size());
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()) * 16);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_dump_text_memcpy);

// For contrast: one formatted print per sample.
void BM_dump_text_snprintf(benchmark::State &state) {
    const auto records = sample_records(1024);
    std::vector<char> text(records.size() * 16 * DUMP_LINE_LENGTH + 1);
    for (auto _ : state) {
        char *p = text.data();
        for (const auto &r : records)
            for (uint32_t s = 0; s < r.sample_count; ++s) p += std::snprintf(p, 8, "%06x\n", r.samples[s] & 0xFFFFFF);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()) * 16);
}
BENCHMARK(BM_dump_text_snprintf);

// One record's append plus its take by a reader, in batches of the given
// size: appends one by one (as the receiver), then the reader's batch under
// one lock hold, exactly as daq_get_channel_data takes it.
void BM_enqueue_and_take(benchmark::State &state) {
    const auto batch = static_cast<uint32_t>(state.range(0));
    const auto records = sample_records(1);
    std::vector<daq_channel_record> out(batch);
    set_up_queues();
    for (auto _ : state) {
        for (uint32_t i = 0; i < batch; ++i) enqueue_record(3, &records[0]);
        lock_enter(&g_channel_lock[3]);
        for (uint32_t slot = 0; slot < batch; ++slot) {
            const void *record = get_list_data_head(&g_channel_list[3]);
            std::memcpy(&out[slot], record, sizeof(daq_channel_record));
            delete_list_data_head(&g_channel_list[3]);
            --g_channel_count[3];
        }
        lock_leave(&g_channel_lock[3]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_enqueue_and_take)->Arg(1)->Arg(32)->Arg(1024);

void BM_record_memcpy(benchmark::State &state) {
    const auto records = sample_records(1);
    daq_channel_record out;
    for (auto _ : state) {
        std::memcpy(&out, &records[0], sizeof out);
        benchmark::DoNotOptimize(&out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_memcpy);

// The whole export: appends, then daq_get_channel_data with its dump to a
// file on tmpfs, per record. The data socket is marked live without a
// receiver, so nothing but this thread touches the queues.
void BM_enqueue_and_get_channel_data(benchmark::State &state) {
    const auto batch = static_cast<uint32_t>(state.range(0));
    const auto records = sample_records(1);
    std::vector<daq_channel_record> out(batch);
    set_up_queues();
    bench::scratch_dir dir;
    const socket_value fake = 1u << 20;
    g_data_socket.store(fake);
    daq_handle handle{fake, 0};
    for (auto _ : state) {
        for (uint32_t i = 0; i < batch; ++i) enqueue_record(3, &records[0]);
        if (daq_get_channel_data(3, batch, out.data(), &handle) != DAQ_OK) state.SkipWithError("no batch");
    }
    g_data_socket.store(NO_SOCKET);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_enqueue_and_get_channel_data)->Arg(32)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
