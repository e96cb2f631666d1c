// Shared pieces of the fuzz targets, and the no-op pauses that the receiver
// targets link in place of the library's (see CMakeLists.txt).
#include "fuzz_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Linked with --wrap for the receiver start delay and sleep_ms: a fuzz input
// runs through a receiver loop without its timed pauses.
extern "C" void __wrap__Z20receiver_start_delayv() {}
extern "C" void __wrap__Z8sleep_msi(int) {}

namespace daq_fuzz {

void oracle_failed(const char *what) {
    std::fprintf(stderr, "fuzz oracle: %s\n", what);
    std::abort();
}

namespace {
uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t le32(const uint8_t *p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }
} // namespace

std::vector<daq_channel_record> records_of_frame(const uint8_t *frame, uint32_t sequence) {
    std::vector<daq_channel_record> records;
    for (int block = 0; block < 6; ++block) {
        const uint8_t *words = frame + 8 + 64 * block;
        const uint32_t name = le32(words) >> 24 & 7;
        if (name >= 6) break;
        daq_channel_record record{};
        record.sequence_num = sequence;
        record.channel_num = (le32(words) >> 28 & 1) ? 6 + name : name;
        record.frame_head0 = be32(frame) & 0x0FFFFFFF;
        record.frame_head1 = be32(frame + 4);
        for (int j = 0; j < DAQ_SAMPLES_PER_RECORD; ++j) {
            const uint32_t word = le32(words + 4 * j);
            if (!(word & 0x80000000u) && !(word & 0x20000000u))
                record.samples[record.sample_count++] = word & 0xFFFFFF;
        }
        if (record.sample_count > 0) records.push_back(record);
    }
    return records;
}

uint32_t sequence_after(uint32_t counter, uint8_t kind) {
    if (kind == 3) return counter == 0xFFFF ? 0xFFFE : 0xFFFF;
    return counter >= 0xFFFD ? 0 : counter + 1;
}

void silence_library_log() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

bool same_record(const daq_channel_record &a, const daq_channel_record &b) {
    if (a.sequence_num != b.sequence_num || a.channel_num != b.channel_num || a.sample_count != b.sample_count ||
        a.frame_head0 != b.frame_head0 || a.frame_head1 != b.frame_head1 || a.sample_count > DAQ_SAMPLES_PER_RECORD)
        return false;
    return std::memcmp(a.samples, b.samples, sizeof(uint32_t) * a.sample_count) == 0;
}

socket_pair::socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) oracle_failed("socketpair failed");
    library = fds[0];
    device = fds[1];
    // Large enough that a whole input (and the library's answers) fits
    // without anyone reading yet.
    const int size = 1 << 20;
    ::setsockopt(device, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(library, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

socket_pair::~socket_pair() {
    if (reader_.joinable()) device_stops_reading();
    if (library >= 0) ::close(library);
    ::close(device);
}

void socket_pair::device_starts_reading() {
    reader_ = std::thread([this] {
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(device, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            read_.insert(read_.end(), buffer, buffer + got);
        }
    });
}

std::vector<uint8_t> socket_pair::device_stops_reading() {
    // The library's socket may already be closed (a failed login closes it);
    // then the device sees the end of the stream anyway.
    if (library >= 0) ::shutdown(library, SHUT_WR);
    reader_.join();
    return read_;
}

void socket_pair::device_sends(const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(device, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) oracle_failed("the device side could not send the input");
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    ::shutdown(device, SHUT_WR);
}

std::vector<uint8_t> socket_pair::device_receives() {
    std::vector<uint8_t> received;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(device, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        received.insert(received.end(), buffer, buffer + got);
    }
    return received;
}

} // namespace daq_fuzz
