// daq_get_stats while the receiver appends, a reader takes records and the
// connection ends: every snapshot keeps each channel's records accounted for,
// and no counter goes back.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../acquisition/acquisition_test_util.h"
#include "daq_sdk_ext.h"

namespace {

using acq_test::Connected;
using std::chrono::milliseconds;

// Frame n: one block of sixteen samples for each of the channels 0 to 5.
daq_test::bytes six_channel_frame(uint32_t number) {
    daq_test::frame_words w;
    w.head1 = number;
    for (uint32_t b = 0; b < 6; ++b) {
        for (uint32_t j = 0; j < 16; ++j) w.blocks[b][j] = j;
        w.blocks[b][0] |= b << 24;
    }
    return daq_test::data_frame(w);
}

class StatsRace : public Connected {};

TEST_F(StatsRace, SnapshotsAccountForEveryRecordWhileDataFlows) {
    acq_test::StdoutCapture log; // overflow lines
    daq_set_buffer_size(200);     // some records are dropped too
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (uint32_t n = 0; !stop.load(); n += 8) {
            std::vector<daq_test::bytes> frames;
            for (uint32_t f = 0; f < 8; ++f) frames.push_back(six_channel_frame(n + f));
            if (!device_.send_data(daq_test::data_packet(1, frames))) break;
        }
    });
    std::thread reader([&] {
        std::vector<daq_channel_record> out(50);
        uint32_t taken = 0;
        while (!stop.load()) {
            uint32_t ready = 0;
            if (daq_wait_channels(0x3F, 1, 20, &ready, &handle_) == DAQ_ERR_HANDLE) break;
            for (uint32_t c = 0; c < 6; ++c)
                if (ready & (1u << c)) daq_read_channel(c, 0, 50, 0, out.data(), &taken, &handle_);
        }
    });
    daq_stats previous{};
    uint32_t snapshots = 0;
    bool accounted = true, monotonic = true;
    const auto started = acq_test::clock_type::now();
    while (daq_test::seconds_since(started) < 1.0) {
        daq_stats now{};
        now.size = sizeof now;
        ASSERT_EQ(DAQ_OK, daq_get_stats(&now));
        ++snapshots;
        monotonic = monotonic && now.data_bytes >= previous.data_bytes && now.data_packets >= previous.data_packets &&
                    now.data_frames >= previous.data_frames;
        for (uint32_t c = 0; c < DAQ_CHANNELS; ++c) {
            const daq_channel_stats &s = now.channel[c];
            accounted = accounted && s.records_queued == s.records_read + s.records_dropped + s.queued;
            monotonic = monotonic && s.records_read >= previous.channel[c].records_read &&
                        s.dump_samples >= previous.channel[c].dump_samples;
        }
        previous = now;
    }
    daq_disconnect(&handle_);
    stop.store(true);
    sender.join();
    reader.join();
    EXPECT_TRUE(accounted);
    EXPECT_TRUE(monotonic);
    EXPECT_GT(previous.channel[0].records_read, 0u);
    EXPECT_GT(snapshots, 1u);
    daq_stats after{};
    after.size = sizeof after;
    ASSERT_EQ(DAQ_OK, daq_get_stats(&after));
    EXPECT_EQ(0u, after.data_connected);
    EXPECT_GE(after.data_packets, previous.data_packets);
}

// Snapshots taken while connections are made and taken down: the queue set-up
// and take-down write the counts under the locks that daq_get_stats reads
// them with (ThreadSanitizer checks that), and a snapshot never shows more
// records queued than its channel had.
TEST(StatsDuringLifecycle, SnapshotsWhileConnectingAndDisconnecting) {
    daq_test::ScopedWorkDir dir;
    daq_test::FakeDevice device;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> snapshots{0};
    std::atomic<bool> consistent{true};
    std::thread watcher([&] {
        while (!stop.load()) {
            daq_stats now{};
            now.size = sizeof now;
            if (daq_get_stats(&now) != DAQ_OK) consistent = false;
            for (const daq_channel_stats &s : now.channel)
                if (s.queued > s.records_queued || s.queued > s.queued_peak) consistent = false;
            snapshots.fetch_add(1);
        }
    });
    for (uint32_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        daq_handle handle{};
        const uint32_t seen = snapshots.load();
        ASSERT_EQ(DAQ_OK, daq_test::connect_to(device, &handle));
        for (uint32_t i = 0; i < round; ++i) {
            const daq_channel_record r = acq_test::make_record(4, 1, 16, i);
            ASSERT_EQ(1, enqueue_record(4, &r));
        }
        daq_disconnect(&handle);
        EXPECT_TRUE(daq_test::wait_until([&] { return snapshots.load() > seen + 1; }));
    }
    stop.store(true);
    watcher.join();
    EXPECT_TRUE(consistent.load());
    daq_stats after{};
    after.size = sizeof after;
    ASSERT_EQ(DAQ_OK, daq_get_stats(&after));
    EXPECT_EQ(0u, after.channel[4].queued);
    EXPECT_EQ(3u, after.channel[4].records_queued);
}

} // namespace
