// Life-cycle latency against a local fake device: daq_connect, and
// daq_disconnect with a silent device, with a device streaming to twelve
// readers, and with a device stalled in the middle of a packet. Also, for
// information, a disconnect issued right after connect, while the receivers
// still sit in their start delay.
//
// Options: --rounds=N (default 5)
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "readers.h"

using namespace bench;

namespace {

const std::string HOST = "127.0.86.4";
constexpr int DATA_PORT = 26004;

double ms_since(uint64_t t0) { return static_cast<double>(now_ns() - t0) / 1e6; }

struct series {
    std::vector<double> ms;
    double median() const {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

void print_series(const char *name, const series &s) {
    std::printf("%-40s median %8.3f ms  max %8.3f ms  (%zu rounds)\n", name, s.median(), s.max(), s.ms.size());
    std::fflush(stdout);
}

// Connects to a fresh device; returns the connect time or a negative value.
double timed_connect(device_process &device, data_script script, daq_handle &handle) {
    if (!device.start(std::move(script))) return -1;
    const uint64_t t0 = now_ns();
    const int32_t rc = daq_connect(HOST.c_str(), DATA_PORT, "bench", "bench", &handle);
    const double took = ms_since(t0);
    return rc == DAQ_OK ? took : -1;
}

double timed_disconnect(const daq_handle &handle) {
    const uint64_t t0 = now_ns();
    daq_disconnect(&handle);
    return ms_since(t0);
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = static_cast<int>(option(argc, argv, "rounds", 5));
    std::printf("== life cycle: %d rounds each, %u cores ==\n", rounds, std::thread::hardware_concurrency());
    scratch_dir dir;
    const std::vector<uint8_t> stream = build_stream(256);
    series connect, silent, streaming, stalled, early;
    bool ok = true;

    for (int round = 0; round < rounds && ok; ++round) {
        // Silent device: it never sends.
        {
            device_process device(HOST, DATA_PORT);
            daq_handle handle{};
            const double c = timed_connect(device, [](int) {}, handle);
            if (c < 0) { ok = false; break; }
            connect.ms.push_back(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            silent.ms.push_back(timed_disconnect(handle));
        }
        // Streaming as fast as the connection takes, twelve readers waiting.
        {
            device_process device(HOST, DATA_PORT);
            daq_handle handle{};
            const double c = timed_connect(device, [&stream](int fd) {
                while (send_all(fd, stream.data(), stream.size())) {
                }
            }, handle);
            if (c < 0) { ok = false; break; }
            connect.ms.push_back(c);
            reader_options options;
            options.batch = 1024;
            reader_set readers(handle, options);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            device.go();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            streaming.ms.push_back(timed_disconnect(handle));
            readers.stop();
            readers.join();
        }
        // Stalled inside a packet: two packets, then a header and half its payload.
        {
            device_process device(HOST, DATA_PORT);
            daq_handle handle{};
            const double c = timed_connect(device, [&stream](int fd) {
                send_all(fd, stream.data(), 2 * PACKET_BYTES + 7 + PACKET_BYTES / 2);
            }, handle);
            if (c < 0) { ok = false; break; }
            connect.ms.push_back(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            device.go();
            device.wait_script_done(2000);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stalled.ms.push_back(timed_disconnect(handle));
        }
        // Right after connect, inside the receivers' start delay.
        {
            device_process device(HOST, DATA_PORT);
            daq_handle handle{};
            const double c = timed_connect(device, [](int) {}, handle);
            if (c < 0) { ok = false; break; }
            connect.ms.push_back(c);
            early.ms.push_back(timed_disconnect(handle));
        }
    }
    if (!ok) std::printf("a connect to the fake device failed\n");
    print_series("daq_connect", connect);
    print_series("daq_disconnect, silent device", silent);
    print_series("daq_disconnect, device streaming", streaming);
    print_series("daq_disconnect, stalled mid-packet", stalled);
    print_series("daq_disconnect, within start delay (info)", early);
    ok &= report_target("disconnect silent device, max", silent.max(), "<", 50, "ms");
    ok &= report_target("disconnect device streaming, max", streaming.max(), "<", 50, "ms");
    ok &= report_target("disconnect stalled mid-packet, max", stalled.max(), "<", 50, "ms");
    return ok ? 0 : 1;
}
