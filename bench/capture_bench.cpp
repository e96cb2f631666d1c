// The triggered capture at a demanding rate: twelve channels at 128 kS/s,
// paced by the fake device, channel 0 stepping above the level once a second;
// the capture armed on channel 0 in repeat mode with 50 ms before and 200 ms
// after on all twelve channels. In the same run, the same stream read by the
// one-thread extension reader (daq_wait_channels + daq_read_channel, no dump
// files) gives the limit: the capture's CPU share of one core must stay
// within 1.5 times the reader's. The latency is from the scheduled send of
// the packet holding the crossing to the return of daq_capture_wait with
// the event; its target is the post-trigger length plus 10 ms at the 95th
// percentile.
//
// Options: --seconds=S per phase (default 10)  --rate=SAMPLES_PER_S per channel (default 128000)
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "daq_sdk_ext.h"
#include "readers.h"

using namespace bench;

namespace {

constexpr int32_t STEP = 1000000;
constexpr int32_t LEVEL = 500000;

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The bench stream with channel 0 quiet at 0 but for one record at the
// start of every second (at records_per_second intervals), which steps to STEP.
std::vector<uint8_t> stepping_stream(uint32_t packets, uint64_t records_per_second) {
    std::vector<uint8_t> stream = build_stream(packets);
    for (uint32_t p = 0; p < packets; ++p) {
        uint8_t *packet = stream.data() + static_cast<size_t>(p) * PACKET_BYTES + 7;
        for (int f = 0; f < FRAMES_PER_PACKET; ++f) {
            const uint64_t frame = static_cast<uint64_t>(p) * FRAMES_PER_PACKET + static_cast<uint64_t>(f);
            if (frame % 2 != 0) continue; // channels 6-11
            const uint64_t record = frame / 2;
            const bool step = record % records_per_second == records_per_second / 2;
            uint8_t *words = packet + f * DAQ_FRAME_SIZE + 8; // block 0: channel 0
            for (int j = 0; j < 16; ++j) put_le32(words + 4 * j, step ? static_cast<uint32_t>(STEP) : 0u);
        }
    }
    return stream;
}

struct phase {
    double cpu = 0, wall = 0;
};

} // namespace

int main(int argc, char **argv) {
    const double seconds = option(argc, argv, "seconds", 10);
    const double rate = option(argc, argv, "rate", 128000);
    const double frames_per_s = DAQ_CHANNELS * rate / DAQ_SAMPLES_PER_RECORD / RECORDS_PER_FRAME;
    const auto packets = static_cast<uint32_t>(std::ceil(seconds * frames_per_s / FRAMES_PER_PACKET));
    const uint64_t frames = static_cast<uint64_t>(packets) * FRAMES_PER_PACKET;
    const auto interval_ns = static_cast<uint64_t>(1e9 * FRAMES_PER_PACKET / frames_per_s);
    const auto records_per_second = static_cast<uint64_t>(rate / DAQ_SAMPLES_PER_RECORD);
    const auto pre = static_cast<uint32_t>(rate * 0.05), post = static_cast<uint32_t>(rate * 0.2);
    // Each device has the command port 25555 of an address of its own.
    const std::string reader_host = "127.0.86.5", capture_host = "127.0.86.6";

    std::printf("== capture: 12 channels x %.0f S/s, %u packets of %d frames every %.2f ms, %.1f s per phase, "
                "%u cores; a crossing a second on channel 0, 50 ms before and 200 ms after on all channels ==\n",
                rate, packets, FRAMES_PER_PACKET, static_cast<double>(interval_ns) / 1e6, seconds,
                std::thread::hardware_concurrency());
    const std::vector<uint8_t> stream = stepping_stream(packets, records_per_second);
    auto script = [&stream, packets, interval_ns](int fd) {
        const uint64_t begin = now_ns();
        for (uint32_t p = 0; p < packets; ++p) {
            sleep_until_ns(begin + p * interval_ns);
            if (!send_all(fd, stream.data() + static_cast<size_t>(p) * PACKET_BYTES, PACKET_BYTES)) return;
        }
    };
    scratch_dir dir;
    // Both devices are forked before any thread of this process exists.
    device_process reader_device(reader_host, 26010), capture_device(capture_host, 26011);
    if (!reader_device.start(script) || !capture_device.start(script)) return 1;
    daq_set_dump_enabled(0);

    // The limit: the one-thread extension reader over the same stream.
    phase limit;
    uint64_t read = 0, expected_total = 0;
    {
        daq_handle handle{};
        if (daq_connect(reader_host.c_str(), reader_device.data_port(), "bench", "bench", &handle) != DAQ_OK) {
            std::printf("daq_connect failed\n");
            return 1;
        }
        reader_options options;
        options.batch = 1024;
        options.one_thread = true;
        for (uint32_t c = 0; c < DAQ_CHANNELS; ++c) {
            options.expected.push_back(records_for_channel(frames, c));
            expected_total += options.expected.back();
        }
        {
            reader_set readers(handle, options);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const double cpu0 = process_cpu_seconds();
            const uint64_t t0 = now_ns();
            reader_device.go();
            readers.join();
            limit.wall = static_cast<double>(now_ns() - t0) / 1e9;
            limit.cpu = process_cpu_seconds() - cpu0;
            read = readers.records_read();
        }
        daq_disconnect(&handle);
    }

    // The capture over the same stream.
    phase capture;
    std::vector<double> latencies_ms;
    uint64_t events = 0, flagged = 0, wrong = 0;
    {
        daq_handle handle{};
        if (daq_connect(capture_host.c_str(), capture_device.data_port(), "bench", "bench", &handle) != DAQ_OK) {
            std::printf("daq_connect failed\n");
            return 1;
        }
        daq_capture_config config{};
        config.size = sizeof config;
        config.channel_mask = (1u << DAQ_CHANNELS) - 1;
        config.trigger_channel = 0;
        config.slope = DAQ_SLOPE_RISING;
        config.level = LEVEL;
        config.pre_samples = pre;
        config.post_samples = post;
        config.events = 0;
        if (daq_capture_arm(&config, &handle) != DAQ_OK) {
            std::printf("daq_capture_arm failed\n");
            return 1;
        }
        std::vector<int32_t> samples(DAQ_CHANNELS * (size_t{pre} + post));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpu0 = process_cpu_seconds();
        const uint64_t t0 = now_ns();
        capture_device.go();
        for (;;) {
            daq_capture_event event{};
            event.size = sizeof event;
            const int32_t rc =
                daq_capture_wait(1000, &event, samples.data(), static_cast<uint32_t>(samples.size()), &handle);
            const uint64_t returned = now_ns();
            // The device keeps the connection open after its stream: a second
            // without an event once it has sent everything is the end.
            if (rc == DAQ_ERR_NO_DATA && capture_device.wait_script_done(0)) break;
            if (rc == DAQ_ERR_NO_DATA) continue;
            if (rc != DAQ_OK) break;
            ++events;
            if (event.flags != 0) ++flagged;
            // The crossing is the first sample of a stepping record.
            const uint64_t record = event.trigger_index / DAQ_SAMPLES_PER_RECORD;
            if (event.trigger_index % DAQ_SAMPLES_PER_RECORD != 0 ||
                record % records_per_second != records_per_second / 2)
                ++wrong;
            const uint64_t packet = record * 2 / FRAMES_PER_PACKET;
            const double sent_ns = static_cast<double>(t0) + static_cast<double>(packet * interval_ns);
            latencies_ms.push_back((static_cast<double>(returned) - sent_ns) / 1e6);
        }
        // The stream's length: the CPU time counts the idle second after it too.
        capture.wall = static_cast<double>(packets) * static_cast<double>(interval_ns) / 1e9;
        capture.cpu = process_cpu_seconds() - cpu0;
        daq_disconnect(&handle);
    }

    // Crossings whose whole window the stream holds.
    const uint64_t records = records_for_channel(frames, 0);
    uint64_t expected_events = 0;
    for (uint64_t r = records_per_second / 2; r < records; r += records_per_second)
        if (r * DAQ_SAMPLES_PER_RECORD + post <= records * DAQ_SAMPLES_PER_RECORD) ++expected_events;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const double p95 = latencies_ms.empty() ? 0 : latencies_ms[std::min(latencies_ms.size() - 1,
                                                                      static_cast<size_t>(0.95 * latencies_ms.size()))];
    const double reader_share = limit.cpu / limit.wall, capture_share = capture.cpu / capture.wall;
    std::printf("one-thread reader: wall %.3f s, cpu %.3f s = %.2f%% of one core, records %" PRIu64 " of %" PRIu64 "\n",
                limit.wall, limit.cpu, 100 * reader_share, read, expected_total);
    std::printf("capture: wall %.3f s, cpu %.3f s = %.2f%% of one core, events %" PRIu64 " of %" PRIu64
                " (%" PRIu64 " flagged, %" PRIu64 " at a wrong index)\n",
                capture.wall, capture.cpu, 100 * capture_share, events, expected_events, flagged, wrong);
    std::printf("crossing to event: median %.1f ms, p95 %.1f ms, max %.1f ms (post-trigger length %.0f ms)\n",
                latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() / 2], p95,
                latencies_ms.empty() ? 0 : latencies_ms.back(), 1000.0 * post / rate);
    bool ok = true;
    ok &= report_target("capture cpu share / one-thread reader's", capture_share / reader_share, "<=", 1.5, "x");
    ok &= report_target("capture crossing to event p95", p95, "<", 1000.0 * post / rate + 10, "ms");
    ok &= report_target("capture events missed or wrong",
                        static_cast<double>(expected_events - std::min(events, expected_events) + wrong + flagged),
                        "<=", 0, "events");
    return ok ? 0 : 1;
}
