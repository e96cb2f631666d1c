// End-to-end ingest: one pre-built device stream sent as fast as the
// connection takes to (1) a plain loop that reads and discards (the limit),
// (2) a single-thread reference pipeline that reads, decodes and writes hex
// text itself, (3) the library with one reader thread per channel and dump
// files on tmpfs; then (4) the library's receiver alone, filling the queues
// up to their capacity with nobody reading.
//
// Options: --frames=N (multiple of 64; default 1310720, 514 MB)
//          --batch=N  records per daq_get_channel_data call (default 1024)
//          --phase=limit|reference|library|alone  run one phase only (for profiling)
#include <sys/uio.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "bench_common.h"
#include "connection/connection.h"
#include "readers.h"

using namespace bench;

namespace {

const std::string HOST = "127.0.86.1";
constexpr int DATA_PORT = 26001;

struct run_figures {
    double seconds = 0;
    double cpu_seconds = 0;
    uint64_t bytes = 0;
    uint64_t frames = 0;
    double frames_per_s() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
    double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
};

void print_run(const char *name, const run_figures &r) {
    std::printf("%-22s %8.3f s  %12.0f frames/s  %9.1f MB/s  cpu %7.3f s (%.2f cores)\n", name, r.seconds,
                r.frames_per_s(), r.mb_per_s(), r.cpu_seconds, r.seconds > 0 ? r.cpu_seconds / r.seconds : 0);
    std::fflush(stdout);
}

data_script send_stream(const std::vector<uint8_t> &stream, size_t bytes) {
    return [&stream, bytes](int fd) { send_all(fd, stream.data(), bytes); };
}

// (1) Plain loop: read and discard.
bool run_limit(const std::vector<uint8_t> &stream, size_t bytes, run_figures &out) {
    device_process device(HOST, DATA_PORT);
    if (!device.start(send_stream(stream, bytes))) return false;
    const int fd = connect_plain(HOST, DATA_PORT);
    if (fd < 0) return false;
    std::vector<uint8_t> sink(1 << 20);
    const double cpu0 = process_cpu_seconds();
    const uint64_t t0 = now_ns();
    device.go();
    uint64_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::read(fd, sink.data(), sink.size());
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    out.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    out.cpu_seconds = process_cpu_seconds() - cpu0;
    out.bytes = got;
    out.frames = got / PACKET_BYTES * FRAMES_PER_PACKET;
    ::close(fd);
    return got == bytes;
}

// (2) Reference pipeline on one thread: header, payload, decode each block's
// sample words straight into its channel's hex text, one write per channel
// per packet into a file of its own.
bool run_reference(const std::vector<uint8_t> &stream, size_t bytes, run_figures &out, uint64_t &records) {
    scratch_dir dir;
    device_process device(HOST, DATA_PORT);
    if (!device.start(send_stream(stream, bytes))) return false;
    const int fd = connect_plain(HOST, DATA_PORT);
    if (fd < 0) return false;
    static const char digits[] = "0123456789abcdef";
    std::vector<char> text[DAQ_CHANNELS];
    size_t used[DAQ_CHANNELS] = {};
    FILE *files[DAQ_CHANNELS];
    for (int c = 0; c < DAQ_CHANNELS; ++c) {
        text[c].resize(65535u * 16 * 7);
        char name[64];
        std::snprintf(name, sizeof name, "reference_ch%d.txt", c);
        files[c] = std::fopen(name, "w");
        if (files[c] == nullptr) return false;
    }
    std::vector<uint8_t> payload(65535u * DAQ_FRAME_SIZE);
    records = 0;
    const double cpu0 = process_cpu_seconds();
    const uint64_t t0 = now_ns();
    device.go();
    uint64_t got = 0, frames = 0;
    while (got < bytes) {
        uint8_t head[7];
        if (!read_exact(fd, head, 7)) break;
        got += 7;
        if (std::memcmp(head, "\xAF\xBF\xCF\xDF", 4) != 0 || head[4] < 1 || head[4] > 3) continue;
        const size_t n = static_cast<size_t>(head[5] << 8 | head[6]);
        if (!read_exact(fd, payload.data(), n * DAQ_FRAME_SIZE)) break;
        got += n * DAQ_FRAME_SIZE;
        for (size_t f = 0; f < n; ++f) {
            const uint8_t *frame = payload.data() + f * DAQ_FRAME_SIZE;
            for (int b = 0; b < 6; ++b) {
                const uint8_t *words = frame + 8 + 64 * b;
                const uint32_t channel = channel_of_word(read_le32(words));
                if (channel == NO_CHANNEL) break;
                char *p = text[channel].data() + used[channel];
                uint32_t samples = 0;
                for (int j = 0; j < 16; ++j) {
                    const uint32_t w = read_le32(words + 4 * j);
                    if (w & 0xA0000000u) continue;
                    p[0] = digits[(w >> 20) & 0xF];
                    p[1] = digits[(w >> 16) & 0xF];
                    p[2] = digits[(w >> 12) & 0xF];
                    p[3] = digits[(w >> 8) & 0xF];
                    p[4] = digits[(w >> 4) & 0xF];
                    p[5] = digits[w & 0xF];
                    p[6] = '\n';
                    p += 7;
                    ++samples;
                }
                used[channel] += samples * 7;
                if (samples) ++records;
            }
        }
        frames += n;
        for (int c = 0; c < DAQ_CHANNELS; ++c) {
            if (used[c] == 0) continue;
            std::fwrite(text[c].data(), 1, used[c], files[c]);
            std::fflush(files[c]);
            used[c] = 0;
        }
    }
    out.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    out.cpu_seconds = process_cpu_seconds() - cpu0;
    out.bytes = got;
    out.frames = frames;
    for (FILE *f : files) std::fclose(f);
    ::close(fd);
    return got == bytes;
}

// (3) The library with twelve readers and dump files.
bool run_library(const std::vector<uint8_t> &stream, size_t bytes, uint64_t frames, uint32_t batch,
                 run_figures &out, uint64_t &records_read, uint64_t &records_lost, uint64_t &misplaced,
                 uint64_t &dump_bytes) {
    scratch_dir dir;
    device_process device(HOST, DATA_PORT);
    if (!device.start(send_stream(stream, bytes))) return false;
    daq_handle handle{};
    if (daq_connect(HOST.c_str(), DATA_PORT, "bench", "bench", &handle) != DAQ_OK) return false;
    reader_options options;
    options.batch = batch;
    uint64_t expected_total = 0;
    for (uint32_t c = 0; c < DAQ_CHANNELS; ++c) {
        options.expected.push_back(records_for_channel(frames, c));
        expected_total += options.expected.back();
    }
    double cpu0 = 0;
    uint64_t t0 = 0;
    {
        reader_set readers(handle, options);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the receiver's start delay
        cpu0 = process_cpu_seconds();
        t0 = now_ns();
        device.go();
        // The receiver has read the last packet's header once the sequence
        // counter reaches the packet count.
        const auto packets = static_cast<uint32_t>(frames / FRAMES_PER_PACKET);
        uint64_t last_header_ns = 0;
        std::thread watch([&] {
            while (g_sequence_num.load(std::memory_order_relaxed) < packets &&
                   now_ns() - t0 < 120000000000ull)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            last_header_ns = now_ns() - t0;
        });
        readers.join();
        out.seconds = static_cast<double>(now_ns() - t0) / 1e9;
        out.cpu_seconds = process_cpu_seconds() - cpu0;
        watch.join();
        std::printf("receiver read the last packet header at %.3f s, readers done at %.3f s\n",
                    static_cast<double>(last_header_ns) / 1e9, out.seconds);
        records_read = readers.records_read();
        misplaced = readers.records_misplaced();
        std::printf("reader batches: %" PRIu64 " (%.0f records each on average)\n", readers.batches(),
                    readers.batches() ? static_cast<double>(records_read) / static_cast<double>(readers.batches()) : 0);
    }
    records_lost = expected_total - records_read;
    out.bytes = bytes;
    out.frames = frames;
    daq_disconnect(&handle);
    dump_bytes = dir.bytes_in_files();
    return true;
}

// (4) Receiver alone: the stream fills every queue to its capacity.
bool run_receiver_alone(const std::vector<uint8_t> &stream, size_t bytes, uint64_t frames, run_figures &out,
                        uint64_t &queued) {
    scratch_dir dir;
    device_process device(HOST, DATA_PORT);
    if (!device.start(send_stream(stream, bytes))) return false;
    daq_handle handle{};
    if (daq_connect(HOST.c_str(), DATA_PORT, "bench", "bench", &handle) != DAQ_OK) return false;
    const uint64_t want = frames * RECORDS_PER_FRAME;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu0 = process_cpu_seconds();
    const uint64_t t0 = now_ns();
    device.go();
    uint64_t last_change = t0;
    queued = 0;
    for (;;) {
        uint64_t total = 0;
        for (uint32_t c = 0; c < DAQ_CHANNELS; ++c) total += queued_records(c);
        const uint64_t now = now_ns();
        if (total != queued) last_change = now;
        queued = total;
        if (queued >= want || now - last_change > 3000000000ull) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    out.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    out.cpu_seconds = process_cpu_seconds() - cpu0;
    out.bytes = bytes;
    out.frames = frames;
    daq_disconnect(&handle);
    return queued == want;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t frames = static_cast<uint64_t>(option(argc, argv, "frames", 1310720));
    frames -= frames % FRAMES_PER_PACKET;
    if (frames < 2 * DAQ_MAX_RECORDS) frames = 2 * DAQ_MAX_RECORDS; // the fill stream is a prefix
    const auto batch = static_cast<uint32_t>(option(argc, argv, "batch", 1024));
    const std::string phase = text_option(argc, argv, "phase", "all");
    const auto wanted = [&phase](const char *name) { return phase == "all" || phase == name; };
    const auto packets = static_cast<uint32_t>(frames / FRAMES_PER_PACKET);
    const size_t bytes = static_cast<size_t>(packets) * PACKET_BYTES;

    std::printf("== ingest: %" PRIu64 " frames in %u packets of %d frames, %.1f MB, %u cores, batch %u ==\n", frames,
                packets, FRAMES_PER_PACKET, static_cast<double>(bytes) / 1e6, std::thread::hardware_concurrency(), batch);
    const uint64_t build0 = now_ns();
    const std::vector<uint8_t> stream = build_stream(packets);
    std::printf("stream built in %.2f s\n", static_cast<double>(now_ns() - build0) / 1e9);

    run_figures limit, reference, library, alone;
    uint64_t reference_records = 0, read = 0, lost = 0, misplaced = 0, dump_bytes = 0, queued = 0;
    bool ok = true;
    if (wanted("limit")) {
        if (!run_limit(stream, bytes, limit)) { std::printf("plain loop run failed\n"); ok = false; }
        print_run("plain socket loop", limit);
    }
    if (wanted("reference")) {
        if (!run_reference(stream, bytes, reference, reference_records)) { std::printf("reference run failed\n"); ok = false; }
        print_run("reference 1 thread", reference);
    }
    if (wanted("library")) {
        if (!run_library(stream, bytes, frames, batch, library, read, lost, misplaced, dump_bytes)) {
            std::printf("library run failed\n");
            ok = false;
        }
        print_run("library + 12 readers", library);
    }
    if (!wanted("alone") && phase != "all") return ok ? 0 : 1;
    std::printf("records sent %" PRIu64 ", read %" PRIu64 ", lost %" PRIu64 ", out of order %" PRIu64
                ", dump text %.1f MB\n",
                frames * RECORDS_PER_FRAME, read, lost, misplaced, static_cast<double>(dump_bytes) / 1e6);
    std::printf("library cpu per frame %.0f ns, reference cpu per frame %.0f ns\n",
                library.cpu_seconds / static_cast<double>(frames) * 1e9,
                reference.cpu_seconds / static_cast<double>(frames) * 1e9);

    const uint64_t fill_frames = 2ull * DAQ_MAX_RECORDS;
    const size_t fill_bytes = fill_frames / FRAMES_PER_PACKET * PACKET_BYTES;
    run_figures fill_limit;
    if (!run_limit(stream, fill_bytes, fill_limit)) ok = false;
    print_run("plain loop, fill size", fill_limit);
    if (!run_receiver_alone(stream, fill_bytes, fill_frames, alone, queued)) {
        std::printf("receiver-alone run did not queue every record\n");
        ok = false;
    }
    print_run("receiver alone", alone);
    std::printf("records queued %" PRIu64 " of %" PRIu64 "\n", queued, fill_frames * RECORDS_PER_FRAME);

    if (phase != "all") return ok ? 0 : 1;
    const double vs_reference = reference.frames_per_s() > 0 ? library.frames_per_s() / reference.frames_per_s() : 0;
    const double vs_limit = limit.frames_per_s() > 0 ? library.frames_per_s() / limit.frames_per_s() : 0;
    const double alone_vs_limit = fill_limit.frames_per_s() > 0 ? alone.frames_per_s() / fill_limit.frames_per_s() : 0;
    std::printf("ratios: library/limit %.3f, library/reference %.3f, receiver alone/limit %.3f\n", vs_limit,
                vs_reference, alone_vs_limit);
    ok &= report_target("ingest library / reference", vs_reference, ">=", 1.5, "x");
    ok &= report_target("ingest library / plain loop", vs_limit, ">=", 0.25, "x");
    ok &= report_target("ingest records lost", static_cast<double>(lost + misplaced), "<=", 0, "records");
    ok &= report_target("receiver alone / plain loop", alone_vs_limit, ">=", 0.5, "x");
    return ok ? 0 : 1;
}
