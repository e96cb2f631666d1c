// The capture under threads that arm, wait, force, clear and disarm while
// records come in, and a daq_disconnect in the middle of it all: every call
// ends with one of its statuses and nothing is left running.
#include <gtest/gtest.h>

#include <set>

#include "acquisition_test_util.h"
#include "daq_sdk_ext.h"

namespace {

using namespace acq_test;

class CaptureConcurrency : public Connected {};

daq_capture_config busy_config() {
    daq_capture_config c{};
    c.size = sizeof c;
    c.channel_mask = 0x7;
    c.trigger_channel = 0;
    c.slope = DAQ_SLOPE_EITHER;
    c.level = 0;
    c.pre_samples = 16;
    c.post_samples = 16;
    c.events = 0;
    c.queue_events = 4;
    return c;
}

TEST_F(CaptureConcurrency, ArmWaitForceClearDisarmAndDisconnectMeetSafely) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> events{0};
    std::thread producer([&] {
        // Plays the receiver: a square wave on channel 0 crosses every 8 samples.
        uint64_t i = 0;
        while (!stop.load()) {
            for (uint32_t c = 0; c < 3; ++c) {
                daq_channel_record r = make_record(c, 1, 16, 0);
                for (uint32_t k = 0; k < 16; ++k) r.samples[k] = ((i + k) / 8 % 2 ? 100u : 0xFFFF9Cu);
                ASSERT_EQ(1, enqueue_record(c, &r));
            }
            i += 16;
            wake_group_waiters();
            std::this_thread::yield();
        }
    });
    const std::set<int32_t> wait_statuses = {DAQ_OK, DAQ_ERR_NO_DATA, DAQ_ERR_DISARMED, DAQ_ERR_CLEARED, DAQ_ERR_HANDLE};
    std::vector<std::thread> waiters;
    std::atomic<int> unexpected{0};
    for (int w = 0; w < 2; ++w)
        waiters.emplace_back([&] {
            daq_capture_event e{};
            std::vector<int32_t> samples(3 * 32);
            for (;;) {
                e.size = sizeof e;
                const int32_t rc = daq_capture_wait(20, &e, samples.data(), static_cast<uint32_t>(samples.size()), &handle_);
                if (wait_statuses.count(rc) == 0) ++unexpected;
                if (rc == DAQ_OK) ++events;
                if (rc == DAQ_ERR_HANDLE) return;
            }
        });
    std::thread controller([&] {
        const daq_capture_config c = busy_config();
        for (int round = 0;; ++round) {
            const int32_t armed = daq_capture_arm(&c, &handle_);
            if (armed == DAQ_ERR_HANDLE) return;
            if (armed != DAQ_OK && armed != DAQ_ERR_CAPTURING) ++unexpected;
            const int32_t forced = daq_capture_force(&handle_);
            if (forced != DAQ_OK && forced != DAQ_ERR_HANDLE && forced != DAQ_ERR_DISARMED) ++unexpected;
            if (round % 3 == 0) daq_capture_clear(&handle_);
            std::this_thread::sleep_for(milliseconds(2));
            const int32_t disarmed = daq_capture_disarm(&handle_);
            if (disarmed != DAQ_OK && disarmed != DAQ_ERR_HANDLE && disarmed != DAQ_ERR_DISARMED) ++unexpected;
        }
    });
    // Events are made and taken before the connection goes.
    ASSERT_TRUE(daq_test::wait_until([&] { return events.load() >= 5; }, milliseconds(60000)));
    // The receiver stops before a disconnect takes the queues down; so does
    // the thread that plays it.
    stop = true;
    producer.join();
    daq_disconnect(&handle_);
    controller.join();
    for (std::thread &t : waiters) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(g_captured_channels.load(), 0u) << "no capture outlives the connection";
}

} // namespace
