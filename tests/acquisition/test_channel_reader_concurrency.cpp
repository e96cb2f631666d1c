// Readers on their own threads: when a waiting reader is woken (only once its
// channel can serve it; all readers of a channel; on clear, disconnect and a
// broken connection), waiters on several channels (woken once per packet),
// and readers racing with appends, clears and a disconnect.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "daq_sdk_ext.h"

#include <gtest/gtest.h>

#include "acquisition_test_util.h"

namespace {

using acq_test::AsyncRead;
using acq_test::Connected;
using acq_test::StdoutCapture;
using acq_test::clock_type;
using std::chrono::milliseconds;

// Whether a reader was woken is told apart from its own time limit by the
// wakes the library gave (counted as it gives them); an attempt in which the
// reader ran into its limit first tells nothing and is run again.
constexpr int kAttempts = 4;
using acq_test::wakes_given;

class ReaderWake : public Connected {};

TEST_F(ReaderWake, ReaderIsWokenOnlyOnceTheChannelHoldsItsCount) {
    constexpr uint32_t kWanted = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ASSERT_EQ(DAQ_OK, daq_clear_buffer(2, &handle_));
        const uint64_t before = wakes_given(2);
        AsyncRead reader(2, kWanted, &handle_);
        ASSERT_TRUE(acq_test::wait_for_waiting_readers(2, 1));
        enqueue(2, kWanted - 1, 1);
        // The appends decide on the wake as they run: none so far.
        EXPECT_EQ(before, wakes_given(2)) << "woken with " << kWanted - 1 << " of " << kWanted << " records queued";
        const clock_type::time_point last_append = clock_type::now();
        enqueue(2, 1, kWanted);
        const bool woken = wakes_given(2) == before + 1;
        ASSERT_TRUE(reader.finish());
        EXPECT_EQ(DAQ_ERR_NO_DATA, reader.rc());
        if (!woken) continue; // ran into its time limit first: tells nothing
        EXPECT_GE(reader.returned_at(), last_append);
        // The next call takes the batch at once.
        std::vector<daq_channel_record> out(kWanted);
        ASSERT_EQ(DAQ_OK, daq_get_channel_data(2, kWanted, out.data(), &handle_));
        for (uint32_t i = 0; i < kWanted; ++i) EXPECT_EQ(i + 1, out[i].frame_head1);
        return;
    }
    FAIL() << "the reader was never woken by the append that let its channel serve it";
}

TEST_F(ReaderWake, EveryReaderOfAChannelIsWoken) {
    const uint32_t wanted[] = {2, 4, 6, 6};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ASSERT_EQ(DAQ_OK, daq_clear_buffer(4, &handle_));
        const uint64_t before = wakes_given(4);
        std::vector<std::unique_ptr<AsyncRead>> readers;
        for (uint32_t count : wanted) readers.push_back(std::make_unique<AsyncRead>(4, count, &handle_));
        ASSERT_TRUE(acq_test::wait_for_waiting_readers(4, 4));
        for (uint32_t i = 1; i <= 6; ++i) enqueue(4, 1, i); // one append at a time
        const bool all_woken = wakes_given(4) == before + 4;
        for (auto &reader : readers) {
            ASSERT_TRUE(reader->finish());
            EXPECT_EQ(DAQ_ERR_NO_DATA, reader->rc());
        }
        if (!all_woken) continue;
        std::vector<daq_channel_record> out(6);
        ASSERT_EQ(DAQ_OK, daq_get_channel_data(4, 2, out.data(), &handle_));
        ASSERT_EQ(DAQ_OK, daq_get_channel_data(4, 4, out.data() + 2, &handle_));
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(i + 1, out[i].frame_head1);
        return;
    }
    FAIL() << "a reader of the channel was left waiting while its request could be served";
}

TEST_F(ReaderWake, ClearReleasesTheChannelsReaders) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        enqueue(6, 2, 1);
        AsyncRead first(6, 3, &handle_);
        AsyncRead second(6, 10, &handle_);
        ASSERT_TRUE(acq_test::wait_for_waiting_readers(6, 2));
        const uint64_t before = wakes_given(6);
        ASSERT_EQ(DAQ_OK, daq_clear_buffer(6, &handle_));
        const bool both_woken = wakes_given(6) == before + 2;
        ASSERT_TRUE(first.finish());
        ASSERT_TRUE(second.finish());
        EXPECT_EQ(DAQ_ERR_NO_DATA, first.rc());
        EXPECT_EQ(DAQ_ERR_NO_DATA, second.rc());
        EXPECT_EQ(0u, queued_records(6));
        if (both_woken) return;
    }
    FAIL() << "readers waited on after their queue was cleared";
}

TEST_F(ReaderWake, DisconnectReleasesEveryWaitingReader) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
        std::vector<std::unique_ptr<AsyncRead>> readers;
        for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel)
            readers.push_back(std::make_unique<AsyncRead>(channel, 1 + channel, &handle_));
        readers.push_back(std::make_unique<AsyncRead>(0, 3, &handle_));
        for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel)
            ASSERT_TRUE(acq_test::wait_for_waiting_readers(channel, channel == 0 ? 2 : 1)) << channel;
        uint64_t before = 0;
        for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel) before += wakes_given(channel);
        daq_disconnect(&handle_);
        // Whatever happened, no reader is inside any more once disconnect returned.
        EXPECT_EQ(0u, g_readers_inside.load());
        uint64_t after = 0;
        for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel) after += wakes_given(channel);
        const bool all_woken = after == before + DAQ_CHANNELS + 1;
        for (auto &reader : readers) {
            ASSERT_TRUE(reader->finish());
            EXPECT_EQ(DAQ_ERR_NO_DATA, reader->rc());
        }
        daq_channel_record out{};
        EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_channel_data(0, 1, &out, &handle_));
        if (all_woken) return;
    }
    FAIL() << "disconnect left readers to their time limit";
}

TEST_F(ReaderWake, BrokenDataConnectionReleasesWaitingReaders) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
            ASSERT_TRUE(device_.wait_data_connected());
        }
        AsyncRead a(0, 1, &handle_);
        AsyncRead b(7, 2, &handle_);
        AsyncRead c(7, 5, &handle_);
        ASSERT_TRUE(acq_test::wait_for_waiting_readers(0, 1));
        ASSERT_TRUE(acq_test::wait_for_waiting_readers(7, 2));
        const uint64_t before = wakes_given(0) + wakes_given(7);
        device_.close_data();
        for (AsyncRead *reader : {&a, &b, &c}) {
            ASSERT_TRUE(reader->finish());
            EXPECT_EQ(DAQ_ERR_NO_DATA, reader->rc());
        }
        // The receiver wakes them as it ends; once all three have returned,
        // the wakes they got are counted.
        const bool all_woken = wakes_given(0) + wakes_given(7) == before + 3;
        EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_connect_status(&handle_));
        daq_channel_record out{};
        EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_channel_data(0, 1, &out, &handle_));
        if (all_woken) return;
    }
    FAIL() << "readers waited on after the data connection broke";
}

TEST_F(ReaderWake, WaitWithNothingComingEndsByItself) {
    AsyncRead reader(3, 1, &handle_);
    ASSERT_TRUE(reader.finish(milliseconds(5000))); // hang guard
    EXPECT_EQ(DAQ_ERR_NO_DATA, reader.rc());
    EXPECT_EQ(0u, acq_test::waiting_readers(3));
}

// ---- daq_read_channel and daq_wait_channels on their own threads -------------------

// One extension call on a thread of its own; the call returns a status.
class AsyncCall {
  public:
    explicit AsyncCall(std::function<int32_t()> call) {
        thread_ = std::thread([this, call] {
            rc_ = call();
            done_.store(true);
        });
    }
    ~AsyncCall() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    bool finish(milliseconds timeout = milliseconds(10000)) { // hang guard only
        const bool ended = daq_test::wait_until([&] { return done(); }, timeout);
        if (ended) thread_.join();
        return ended;
    }
    int32_t rc() const { return rc_; }

  private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    int32_t rc_ = 1;
};

uint32_t wanted_by_readers(uint32_t channel) {
    lock_enter(&g_channel_lock[channel]);
    const uint32_t wanted = g_channel_wanted[channel];
    lock_leave(&g_channel_lock[channel]);
    return wanted;
}

// Frame n: head1 = n, one block of 16 samples for each of channels 0 to 5.
daq_test::bytes numbered_packet_frame(uint32_t number) {
    daq_test::frame_words w;
    w.head1 = number;
    for (uint32_t b = 0; b < 6; ++b) {
        for (uint32_t j = 0; j < 16; ++j) w.blocks[b][j] = (number * 16 + j) & 0x00FFFFFFu;
        w.blocks[b][0] |= b << 24;
    }
    return daq_test::data_frame(w);
}

class ExtensionWake : public Connected {};

TEST_F(ExtensionWake, ReadWithoutLimitEndsWhenMinCountIsQueuedAndTakesIt) {
    std::vector<daq_channel_record> out(10);
    uint32_t taken = 0;
    AsyncCall read([&] { return daq_read_channel(5, 4, 10, -1, out.data(), &taken, &handle_); });
    ASSERT_TRUE(acq_test::wait_for_waiting_readers(5, 1));
    // The append that wakes it is the one that brings the fourth record.
    EXPECT_EQ(4u, wanted_by_readers(5));
    for (uint32_t i = 1; i <= 3; ++i) {
        enqueue(5, 1, i);
        std::this_thread::sleep_for(milliseconds(30));
        EXPECT_FALSE(read.done()) << "returned with " << i << " of 4 records queued";
        EXPECT_EQ(4u, wanted_by_readers(5));
    }
    enqueue(5, 1, 4);
    ASSERT_TRUE(read.finish());
    EXPECT_EQ(DAQ_OK, read.rc());
    ASSERT_EQ(4u, taken);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(i + 1, out[i].frame_head1);
    EXPECT_EQ(0u, acq_test::waiting_readers(5));
}

uint64_t idle_wakes(uint32_t channel) {
    lock_enter(&g_channel_lock[channel]);
    const uint64_t n = g_channel_idle_wakes[channel];
    lock_leave(&g_channel_lock[channel]);
    return n;
}

TEST_F(ExtensionWake, AWaiterSleepsWhileAnotherReaderOfItsChannelIsServed) {
    constexpr uint32_t kBig = 1000, kSmallReads = 200;
    std::vector<daq_channel_record> big_out(kBig);
    uint32_t big_taken = 0;
    AsyncCall big([&] { return daq_read_channel(8, kBig, kBig, -1, big_out.data(), &big_taken, &handle_); });
    ASSERT_TRUE(acq_test::wait_for_waiting_readers(8, 1));
    std::atomic<uint32_t> small_taken{0};
    AsyncCall small([&] {
        daq_channel_record one{};
        for (uint32_t i = 0; i < kSmallReads; ++i) {
            uint32_t taken = 0;
            const int32_t rc = daq_read_channel(8, 1, 1, 10000, &one, &taken, &handle_);
            if (rc != DAQ_OK) return rc;
            small_taken.fetch_add(taken);
        }
        return DAQ_OK;
    });
    for (uint32_t i = 1; i <= kSmallReads; ++i) {
        // Both wait; the record serves only the reader of one.
        ASSERT_TRUE(acq_test::wait_for_waiting_readers(8, 2)) << i;
        enqueue(8, 1, i);
        ASSERT_TRUE(daq_test::wait_until([&] { return small_taken.load() == i; })) << i;
    }
    ASSERT_TRUE(small.finish());
    EXPECT_EQ(DAQ_OK, small.rc());
    EXPECT_EQ(0u, idle_wakes(8)) << "the waiter for " << kBig << " records was woken for records it could not take";

    // A waiter that gave up leaves no mark that would wake the one still waiting.
    daq_channel_record one{};
    uint32_t taken = 0;
    AsyncCall brief([&] { return daq_read_channel(8, 1, 1, 300, &one, &taken, &handle_); });
    ASSERT_TRUE(acq_test::wait_for_waiting_readers(8, 2));
    ASSERT_TRUE(brief.finish());
    EXPECT_EQ(DAQ_ERR_NO_DATA, brief.rc());
    EXPECT_EQ(kBig, wanted_by_readers(8));
    enqueue(8, kBig - 1, 1);
    EXPECT_FALSE(big.done());
    enqueue(8, 1, kBig);
    ASSERT_TRUE(big.finish());
    EXPECT_EQ(DAQ_OK, big.rc());
    EXPECT_EQ(kBig, big_taken);
    EXPECT_EQ(0u, idle_wakes(8));
}

TEST_F(ExtensionWake, ClearDisconnectAndTheDeviceEndingReleaseWaitsWithoutLimit) {
    enum class ender { clear, disconnect, device_closes };
    for (ender end : {ender::clear, ender::device_closes, ender::disconnect}) {
        SCOPED_TRACE(static_cast<int>(end));
        if (daq_get_connect_status(&handle_) != DAQ_OK) {
            daq_disconnect(&handle_);
            ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
            ASSERT_TRUE(device_.wait_data_connected());
        }
        enqueue(3, 1, 1);
        std::vector<daq_channel_record> out(8);
        uint32_t taken = 99, ready = 99;
        AsyncCall read([&] { return daq_read_channel(3, 5, 8, -1, out.data(), &taken, &handle_); });
        AsyncCall wait([&] { return daq_wait_channels(1u << 3 | 1u << 8, 5, -1, &ready, &handle_); });
        ASSERT_TRUE(acq_test::wait_for_waiting_readers(3, 1));
        std::this_thread::sleep_for(milliseconds(50)); // the group waiter reaches its wait
        EXPECT_FALSE(wait.done());
        if (end == ender::clear) ASSERT_EQ(DAQ_OK, daq_clear_buffer(3, &handle_));
        if (end == ender::device_closes) device_.close_data();
        if (end == ender::disconnect) daq_disconnect(&handle_);
        ASSERT_TRUE(read.finish());
        ASSERT_TRUE(wait.finish());
        EXPECT_EQ(0u, ready);
        EXPECT_EQ(DAQ_ERR_NO_DATA, wait.rc());
        if (end == ender::clear) {
            EXPECT_EQ(DAQ_ERR_NO_DATA, read.rc());
            EXPECT_EQ(0u, taken);
        } else if (end == ender::device_closes) {
            // Ended by the end of the connection, it takes what is queued.
            EXPECT_EQ(DAQ_OK, read.rc());
            EXPECT_EQ(1u, taken);
        } else {
            EXPECT_EQ(DAQ_OK, read.rc()); // took its record before the queues went
            EXPECT_EQ(1u, taken);
            EXPECT_EQ(0u, g_readers_inside.load());
        }
    }
}

// A frame whose six blocks all belong to one channel, 16 samples each.
daq_test::bytes single_channel_frame(uint32_t channel, uint32_t number) {
    daq_test::frame_words w;
    w.head1 = number;
    const uint32_t code = channel < 6 ? channel << 24 : 0x10000000u | (channel - 6) << 24;
    for (uint32_t b = 0; b < 6; ++b) {
        for (uint32_t j = 0; j < 16; ++j) w.blocks[b][j] = (number * 96 + b * 16 + j) & 0x00FFFFFFu;
        w.blocks[b][0] |= code;
    }
    return daq_test::data_frame(w);
}

TEST_F(ExtensionWake, WaitChannelsIsWokenAfterThePacketNotPerRecord) {
    constexpr uint32_t kFrames = 4000; // 24000 records of channel 9 in one packet
    std::vector<daq_test::bytes> frames;
    for (uint32_t f = 0; f < kFrames; ++f) frames.push_back(single_channel_frame(9, f));
    const daq_test::bytes packet = daq_test::data_packet(1, frames);
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(DAQ_OK, daq_clear_buffer(9, &handle_));
        uint32_t ready = 0, queued_at_return = 0;
        AsyncCall wait([&] {
            const int32_t rc = daq_wait_channels(1u << 2 | 1u << 9, 0, -1, &ready, &handle_);
            queued_at_return = queued_records(9);
            return rc;
        });
        std::this_thread::sleep_for(milliseconds(50)); // the waiter reaches its wait
        ASSERT_FALSE(wait.done());
        ASSERT_TRUE(device_.send_data(packet));
        ASSERT_TRUE(wait.finish());
        EXPECT_EQ(DAQ_OK, wait.rc());
        EXPECT_EQ(1u << 9, ready);
        // Woken once the whole packet was queued, not at its first record.
        EXPECT_EQ(6 * kFrames, queued_at_return);
    }
}

TEST_F(ExtensionWake, OneThreadServesSeveralChannelsWithWaitAndRead) {
    // The device sends packets of frames for channels 0-5; one thread waits
    // for any channel and reads every ready one without waiting.
    constexpr uint32_t kPackets = 30, kFramesPerPacket = 4;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (uint32_t p = 0; p < kPackets; ++p) {
            std::vector<daq_test::bytes> frames;
            for (uint32_t f = 0; f < kFramesPerPacket; ++f) frames.push_back(numbered_packet_frame(p * kFramesPerPacket + f + 1));
            if (!device_.send_data(daq_test::data_packet(1, frames))) return;
            std::this_thread::sleep_for(milliseconds(2));
        }
        sent.store(true);
    });
    uint32_t next[6] = {1, 1, 1, 1, 1, 1};
    bool in_order = true;
    uint32_t wakes = 0;
    std::vector<daq_channel_record> out(64);
    const auto started = clock_type::now();
    while (!(sent.load() && next[0] > kPackets * kFramesPerPacket && next[5] > kPackets * kFramesPerPacket) &&
           daq_test::seconds_since(started) < 20) {
        uint32_t ready = 0;
        const int32_t rc = daq_wait_channels(0x3F, 1, 200, &ready, &handle_);
        if (rc != DAQ_OK) continue;
        ++wakes;
        for (uint32_t channel = 0; channel < 6; ++channel) {
            if ((ready & (1u << channel)) == 0) continue;
            uint32_t taken = 0;
            ASSERT_EQ(DAQ_OK, daq_read_channel(channel, 0, 64, 0, out.data(), &taken, &handle_));
            for (uint32_t i = 0; i < taken; ++i) {
                if (out[i].frame_head1 != next[channel] || out[i].channel_num != channel) in_order = false;
                next[channel] = out[i].frame_head1 + 1;
            }
        }
    }
    sender.join();
    EXPECT_TRUE(in_order);
    for (uint32_t channel = 0; channel < 6; ++channel) EXPECT_EQ(kPackets * kFramesPerPacket + 1, next[channel]) << channel;
    EXPECT_GT(wakes, 0u);
}

// ---- Races ---------------------------------------------------------------------

uint32_t channel_code(uint32_t channel) { return channel << 24; }

// Packets of four frames; frame n carries n in head1 and one block for each
// of the channels 0 to 5.
daq_test::bytes numbered_packet(uint32_t first_frame) {
    std::vector<daq_test::bytes> frames;
    for (uint32_t f = 0; f < 4; ++f) {
        daq_test::frame_words w;
        w.head1 = first_frame + f;
        for (uint32_t b = 0; b < 6; ++b) {
            for (uint32_t j = 0; j < 16; ++j) w.blocks[b][j] = ((first_frame + f) * 16 + j) & 0x00FFFFFFu;
            w.blocks[b][0] |= channel_code(b);
        }
        frames.push_back(daq_test::data_frame(w));
    }
    return daq_test::data_packet(1, frames);
}

class ReaderRace : public Connected {};

TEST_F(ReaderRace, ReadersAppendsAndDisconnect) {
    StdoutCapture log; // overflow lines of the last channel read
    daq_set_buffer_size(300);
    std::atomic<bool> stop_sending{false};
    std::atomic<uint32_t> sent_frames{0};
    std::thread sender([&] {
        for (uint32_t next = 1; !stop_sending.load(); next += 4) {
            if (!device_.send_data(numbered_packet(next))) break;
            sent_frames.store(next + 3);
        }
    });

    struct reader_result {
        uint32_t records = 0;
        int32_t last_rc = 1;
        bool in_order = true;
    };
    std::vector<reader_result> results(6);
    std::atomic<uint32_t> total{0};
    std::vector<std::thread> readers;
    for (uint32_t channel = 0; channel < 6; ++channel) {
        readers.emplace_back([&, channel] {
            std::vector<daq_channel_record> out(7);
            uint32_t last = 0;
            reader_result &result = results[channel];
            for (;;) {
                const int32_t rc = daq_get_channel_data(channel, 7, out.data(), &handle_);
                result.last_rc = rc;
                if (rc == DAQ_ERR_HANDLE) break;
                if (rc != DAQ_OK) continue;
                for (const daq_channel_record &r : out) {
                    // Records may be dropped at the capacity, never repeated or reordered.
                    if (r.frame_head1 <= last || r.channel_num != channel || r.sample_count != 16 ||
                        r.samples[0] != ((r.frame_head1 * 16) & 0x00FFFFFFu))
                        result.in_order = false;
                    last = r.frame_head1;
                }
                result.records += 7;
                total.fetch_add(7);
            }
        });
    }
    // A clearing thread on one of the channels, for the lock's sake.
    std::atomic<bool> stop_clearing{false};
    std::thread clearer([&] {
        while (!stop_clearing.load()) {
            if (daq_clear_buffer(5, &handle_) == DAQ_ERR_HANDLE) break;
            std::this_thread::sleep_for(milliseconds(3));
        }
    });

    EXPECT_TRUE(daq_test::wait_until([&] { return total.load() >= 6000; }, milliseconds(30000)))
        << total.load() << " records read";
    daq_disconnect(&handle_);
    stop_sending.store(true);
    stop_clearing.store(true);
    for (std::thread &t : readers) t.join();
    clearer.join();
    sender.join();
    for (uint32_t channel = 0; channel < 6; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(DAQ_ERR_HANDLE, results[channel].last_rc);
        EXPECT_TRUE(results[channel].in_order);
        EXPECT_GT(results[channel].records, 0u);
    }

    // The next connection works from empty queues.
    ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
    ASSERT_TRUE(device_.wait_data_connected());
    ASSERT_TRUE(device_.send_data(numbered_packet(1)));
    ASSERT_TRUE(acq_test::wait_for_queued(0, 4));
    std::vector<daq_channel_record> out(4);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(0, 4, out.data(), &handle_));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(i + 1, out[i].frame_head1);
}

TEST_F(ReaderRace, ReadersAppendsAndClearsOnOneChannel) {
    std::atomic<bool> stop{false};
    std::atomic<bool> bad_record{false};
    std::atomic<uint32_t> batches{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&, i] {
            std::vector<daq_channel_record> out(3 + i);
            while (!stop.load()) {
                if (daq_get_channel_data(1, 3 + i, out.data(), &handle_) != DAQ_OK) continue;
                batches.fetch_add(1);
                for (int k = 0; k < 3 + i; ++k)
                    if (out[k].channel_num != 1 || out[k].sample_count < 1 || out[k].sample_count > 16) bad_record = true;
            }
        });
    }
    std::thread clearer([&] {
        while (!stop.load()) {
            EXPECT_EQ(DAQ_OK, daq_clear_buffer(1, &handle_));
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    // This thread appends, as the receiver would.
    for (uint32_t n = 1; n <= 20000; ++n) {
        const daq_channel_record r = acq_test::make_record(1, 1, 1 + n % 16, n, n);
        ASSERT_EQ(1, enqueue_record(1, &r));
    }
    // A clear every millisecond may empty the queue before any reader is served
    // on a slow machine: keep appending, bounded, until one batch got through.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (uint32_t n = 1; batches.load() == 0 && std::chrono::steady_clock::now() < give_up; ++n) {
        const daq_channel_record r = acq_test::make_record(1, 1, 1 + n % 16, n, n);
        ASSERT_EQ(1, enqueue_record(1, &r));
    }
    EXPECT_GT(batches.load(), 0u);
    stop.store(true);
    // Readers may sit in one last wait; appends serve them or their limit ends it.
    for (int i = 0; i < 8; ++i) {
        const daq_channel_record r = acq_test::make_record(1, 1, 1, 0, 0);
        ASSERT_EQ(1, enqueue_record(1, &r));
    }
    for (std::thread &t : readers) t.join();
    clearer.join();
    EXPECT_FALSE(bad_record.load());
}

} // namespace
