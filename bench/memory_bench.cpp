// Memory: resident size with all twelve queues full at the default capacity
// (500000 records each), as bytes per queued record against the record's
// own 84 bytes. The fake device builds its stream itself, after the fork,
// so the measuring process holds nothing but the library's state.
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "acquisition/acquisition.h"
#include "bench_common.h"

using namespace bench;

int main() {
    const std::string host = "127.0.86.3";
    const int port = 26003;
    const uint64_t frames = 2ull * DAQ_MAX_RECORDS;
    const uint64_t want = frames * RECORDS_PER_FRAME;
    const auto packets = static_cast<uint32_t>(frames / FRAMES_PER_PACKET);
    std::printf("== memory: %" PRIu64 " records (12 queues x %d), %u cores ==\n", want, DAQ_MAX_RECORDS,
                std::thread::hardware_concurrency());

    scratch_dir dir;
    device_process device(host, port);
    if (!device.start([packets](int fd) {
            const std::vector<uint8_t> stream = build_stream(packets);
            send_all(fd, stream.data(), stream.size());
        }))
        return 1;
    daq_handle handle{};
    if (daq_connect(host.c_str(), port, "bench", "bench", &handle) != DAQ_OK) {
        std::printf("daq_connect failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t before = resident_bytes();
    device.go();
    uint64_t queued = 0, last = 0, last_change = now_ns();
    while (queued < want && now_ns() - last_change < 5000000000ull) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        queued = 0;
        for (uint32_t c = 0; c < DAQ_CHANNELS; ++c) queued += queued_records(c);
        if (queued != last) last_change = now_ns();
        last = queued;
    }
    const uint64_t full = resident_bytes();
    daq_disconnect(&handle);
    const uint64_t after = resident_bytes();
    const double per_record = static_cast<double>(full - before) / static_cast<double>(queued ? queued : 1);
    std::printf("resident before %.1f MB, with queues full %.1f MB, after disconnect %.1f MB\n",
                static_cast<double>(before) / 1e6, static_cast<double>(full) / 1e6, static_cast<double>(after) / 1e6);
    std::printf("records queued %" PRIu64 "; %.1f bytes per record = %.3f x %d\n", queued, per_record,
                per_record / sizeof(daq_channel_record), static_cast<int>(sizeof(daq_channel_record)));
    bool ok = queued == want;
    if (!ok) std::printf("not every record was queued\n");
    ok &= report_target("memory per queued record", per_record / sizeof(daq_channel_record), "<=", 1.6, "x 84 B");
    return ok ? 0 : 1;
}
