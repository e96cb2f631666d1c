// Helpers shared by the acquisition tests: capture of the library's log
// lines, record builders, a fixture holding a connection to a fake device,
// and a reader thread that reports how its call ended.
#pragma once

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "connection/connection.h"
#include "daq_sdk.h"
#include "fake_device.h"

namespace acq_test {

using daq_test::bytes;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// Redirects standard output (the library's log) into a temporary file for its
// lifetime. The text stays readable while the library goes on writing.
// When the test has failed, the captured text is echoed to the real output,
// since gtest's own failure lines land in the capture too.
class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        std::random_device seed;
        path_ = (std::filesystem::temp_directory_path() /
                 ("daq_log_" + std::to_string(seed()) + "_" + std::to_string(seed()) + ".txt"))
                    .string();
        file_ = std::fopen(path_.c_str(), "w");
        saved_ = ::dup(::fileno(stdout));
        if (saved_ < 0 || file_ == nullptr) std::abort();
        ::dup2(::fileno(file_), ::fileno(stdout));
    }
    ~StdoutCapture() {
        const std::string captured = text();
        ::dup2(saved_, ::fileno(stdout));
        ::close(saved_);
        std::fclose(file_);
        std::remove(path_.c_str());
        if (::testing::Test::HasFailure() && !captured.empty()) {
            std::fprintf(stdout, "---- captured log ----\n%s---- end of log ----\n", captured.c_str());
            std::fflush(stdout);
        }
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Read through a stream of its own, in text mode: on Windows the log's
    // line ends (stored as CR LF) read back as "\n".
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    size_t count(const std::string &needle) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
        return n;
    }
    bool contains(const std::string &needle) const { return count(needle) > 0; }
    bool wait_for(const std::string &needle, milliseconds timeout = milliseconds(10000)) const {
        return daq_test::wait_until([&] { return contains(needle); }, timeout);
    }

  private:
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string path_;
};

// A record as the decoder builds it: samples first_value, first_value + 1, ...
// (24 bits) in the first sample_count slots, 0 in the others.
inline daq_channel_record make_record(uint32_t channel, uint32_t sequence, uint32_t sample_count,
                                      uint32_t first_value, uint32_t head1 = 0) {
    daq_channel_record r{};
    r.sequence_num = sequence;
    r.channel_num = channel;
    r.sample_count = sample_count;
    for (uint32_t i = 0; i < sample_count && i < DAQ_SAMPLES_PER_RECORD; ++i)
        r.samples[i] = (first_value + i) & 0x00FFFFFFu;
    r.frame_head0 = 0x0ABCDEFu;
    r.frame_head1 = head1;
    return r;
}

inline bool same_record(const daq_channel_record &a, const daq_channel_record &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Number of readers waiting on a channel, read under its lock.
inline uint32_t waiting_readers(uint32_t channel) {
    lock_enter(&g_channel_lock[channel]);
    const uint32_t n = g_channel_waiting[channel];
    lock_leave(&g_channel_lock[channel]);
    return n;
}

// Waiters woken on a channel so far, read under its lock.
inline uint64_t wakes_given(uint32_t channel) {
    lock_enter(&g_channel_lock[channel]);
    const uint64_t n = g_channel_wakes[channel];
    lock_leave(&g_channel_lock[channel]);
    return n;
}

inline bool wait_for_waiting_readers(uint32_t channel, uint32_t n, milliseconds timeout = milliseconds(10000)) {
    return daq_test::wait_until([&] { return waiting_readers(channel) >= n; }, timeout);
}

inline bool wait_for_queued(uint32_t channel, uint32_t n, milliseconds timeout = milliseconds(10000)) {
    return daq_test::wait_until([&] { return queued_records(channel) >= n; }, timeout);
}

// One daq_get_channel_data call on a thread of its own.
class AsyncRead {
  public:
    AsyncRead(uint32_t channel, uint32_t count, const daq_handle *handle) : out_(count ? count : 1) {
        thread_ = std::thread([this, channel, count, handle] {
            started_ = clock_type::now();
            rc_ = daq_get_channel_data(channel, count, out_.data(), handle);
            returned_ = clock_type::now();
            done_.store(true);
        });
    }
    ~AsyncRead() {
        if (thread_.joinable()) thread_.join();
    }
    AsyncRead(const AsyncRead &) = delete;
    AsyncRead &operator=(const AsyncRead &) = delete;

    bool done() const { return done_.load(); }
    // Hang guard only: the library bounds every wait well below this.
    bool finish(milliseconds timeout = milliseconds(5000)) {
        const bool ended = daq_test::wait_until([&] { return done(); }, timeout);
        if (ended) thread_.join();
        return ended;
    }
    // Valid after finish() returned true.
    int32_t rc() const { return rc_; }
    clock_type::time_point returned_at() const { return returned_; }
    milliseconds waited() const { return std::chrono::duration_cast<milliseconds>(returned_ - started_); }
    // Ended clearly before the reader's own time limit, so something woke it.
    bool woken() const { return waited() < milliseconds(READER_WAIT_LIMIT_MS * 7 / 10); }
    const std::vector<daq_channel_record> &out() const { return out_; }

  private:
    std::vector<daq_channel_record> out_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    int32_t rc_ = 1;
    clock_type::time_point started_, returned_;
};

// A test that holds an open connection to a fake device that sends nothing
// unless told to; records can be queued directly with enqueue_record. The
// working directory is a fresh one, since reads write dump files.
class Connected : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
        ASSERT_TRUE(device_.wait_data_connected());
    }
    void TearDown() override { daq_disconnect(&handle_); }

    // Queues n records on the channel, numbered from first in head1 (and in
    // their samples), each with the given sequence value.
    void enqueue(uint32_t channel, uint32_t n, uint32_t first = 1, uint32_t sequence = 1) {
        for (uint32_t i = 0; i < n; ++i) {
            const daq_channel_record r = make_record(channel, sequence, 1 + (first + i) % 16, (first + i) << 4, first + i);
            ASSERT_EQ(1, enqueue_record(channel, &r));
        }
    }

    daq_test::ScopedWorkDir dir_;
    daq_test::FakeDevice device_;
    daq_handle handle_{};
};

} // namespace acq_test
