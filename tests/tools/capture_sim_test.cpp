// The capture against daq-sim's bursts, whose samples are known exactly: a
// table of trigger settings with the trigger indices each must give, every
// window of all twelve channels checked sample by sample against what the
// simulator sent, and a software trigger.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "child_process.h"
#include "daq_sdk.h"
#include "daq_sdk_ext.h"
#include "signal_model.h"
#include "test_env.h"

namespace {

using namespace daq_test;

constexpr uint32_t RATE = 8000;
constexpr int32_t NOISE = 1000;
constexpr uint64_t SEED = 5;
constexpr uint32_t EVERY_MS = 300;
// A ring at a quarter of the rate with a decay of 8 samples: burst sample k
// is 0 for even k and +-1e6 * exp(-k / 8) for odd k (+ at 1, 5, 9, ...;
// - at 3, 7, 11, ...), on channel 0's offset.
constexpr int32_t AMPLITUDE = 1000000;

daq_sim::SignalParams signal_params(uint32_t first_ms) {
    daq_sim::SignalParams p{RATE, NOISE, SEED};
    p.burst = {EVERY_MS, first_ms, AMPLITUDE, 0, RATE / 4, 1};
    return p;
}

struct TriggerCase {
    const char *name;
    uint32_t slope;
    int32_t level; // relative to channel 0's offset
    uint32_t hysteresis;
    uint32_t pre, post, holdoff;
    uint32_t events;   // 1 single, N repeat, 0 continuous
    uint32_t take;     // events to take
    uint32_t first_ms; // first burst
    std::vector<uint64_t> offsets; // trigger samples after each burst's start
    uint32_t short_pre_events = 0; // events at the start flagged short
};

void PrintTo(const TriggerCase &c, std::ostream *out) { *out << c.name; }

const std::vector<TriggerCase> &trigger_cases() {
    static const std::vector<TriggerCase> table = {
        // 50 ms before and 200 ms after: one event per burst, at its first
        // sample past the level.
        {"RisingSingle", DAQ_SLOPE_RISING, 100000, 0, 400, 1600, 0, 1, 1, 0, {1}},
        {"RisingRepeat", DAQ_SLOPE_RISING, 100000, 0, 400, 1600, 0, 3, 3, 0, {1}},
        {"RisingContinuous", DAQ_SLOPE_RISING, 100000, 0, 400, 1600, 0, 0, 3, 0, {1}},
        {"FallingAboveTheOffset", DAQ_SLOPE_FALLING, 100000, 0, 400, 1600, 0, 2, 2, 0, {2}},
        {"FallingBelowTheOffset", DAQ_SLOPE_FALLING, -100000, 0, 400, 1600, 0, 2, 2, 0, {3}},
        // Below the offset a rising crossing first needs the ring's dip.
        {"RisingBelowTheOffset", DAQ_SLOPE_RISING, -100000, 0, 400, 1600, 0, 2, 2, 0, {4}},
        {"EitherTakesTheFirstOfBoth", DAQ_SLOPE_EITHER, -100000, 0, 400, 1600, 0, 2, 2, 0, {3}},
        // A short window: every peak of the ring above the level retriggers...
        {"RingRetriggersWithoutHysteresis", DAQ_SLOPE_RISING, 100000, 0, 8, 1, 0, 0, 10, 0, {1, 5, 9, 13, 17}},
        // ...unless the ring must dip below level - 400000 first.
        {"HysteresisSuppressesRetriggers", DAQ_SLOPE_RISING, 100000, 400000, 8, 1, 0, 0, 4, 0, {5, 9}},
        // A holdoff of 6 samples after each one-sample window.
        {"HoldoffSkipsCrossings", DAQ_SLOPE_RISING, 100000, 0, 8, 1, 6, 0, 6, 0, {1, 9, 17}},
        // The first burst 1 ms (8 samples) after the run began.
        {"PreTriggerAtTheVeryStart", DAQ_SLOPE_RISING, 100000, 0, 400, 1600, 0, 2, 2, 1, {1}, 1},
    };
    return table;
}

class CaptureAgainstBursts : public ::testing::TestWithParam<TriggerCase> {
  protected:
    void start(uint32_t first_ms) {
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{
            "--rate", std::to_string(RATE), "--frames-per-packet", "4", "--noise", std::to_string(NOISE), "--seed",
            std::to_string(SEED), "--burst-every", std::to_string(EVERY_MS), "--burst-first",
            std::to_string(first_ms), "--burst-amplitude", std::to_string(AMPLITUDE), "--burst-channel", "0",
            "--burst-frequency", std::to_string(RATE / 4), "--burst-decay", "1", "--keepalive-interval", "0"});
        ASSERT_TRUE(sim_->ok()) << sim_->log();
        ASSERT_EQ(DAQ_OK, daq_connect(sim_->host().c_str(), sim_->data_port(), SimProcess::kUser,
                                      sim_->password().c_str(), &h_));
        for (unsigned c = 0; c < DAQ_CHANNELS; ++c) ASSERT_EQ(DAQ_OK, daq_channel_enable_config(c, 1, &h_));
    }
    void TearDown() override {
        daq_power_config(0, &h_);
        daq_disconnect(&h_);
    }

    struct Event {
        daq_capture_event info{};
        std::vector<int32_t> samples;
    };
    int32_t take(Event &e, uint32_t window_length) {
        e.info.size = sizeof e.info;
        e.samples.assign(DAQ_CHANNELS * window_length, 0);
        return daq_capture_wait(20000, &e.info, e.samples.data(), static_cast<uint32_t>(e.samples.size()), &h_);
    }

    // Every window of every channel holds exactly what the simulator sent.
    static void expect_windows_match(const Event &e, const daq_sim::SignalParams &params, uint32_t pre,
                                     uint32_t post) {
        ASSERT_EQ(e.info.window_count, 12u);
        for (uint32_t w = 0; w < 12; ++w) {
            const daq_capture_window &window = e.info.window[w];
            ASSERT_EQ(window.channel, w);
            const uint64_t first = e.info.trigger_index >= pre ? e.info.trigger_index - pre : 0;
            ASSERT_EQ(window.first_index, first) << "channel " << w << ": windows are aligned";
            ASSERT_EQ(window.count, e.info.trigger_index - first + post) << "channel " << w;
            for (uint32_t k = 0; k < window.count; ++k)
                ASSERT_EQ(e.samples[window.offset + k], daq_sim::sample_value(w, first + k, params))
                    << "channel " << w << " index " << first + k;
        }
    }

    std::unique_ptr<SimProcess> sim_;
    ScopedWorkDir dir_;
    daq_handle h_{~0ull, ~0ull};
};

TEST_P(CaptureAgainstBursts, GivesExactlyTheExpectedTriggerIndices) {
    const TriggerCase &c = GetParam();
    start(c.first_ms);
    const daq_sim::SignalParams params = signal_params(c.first_ms);
    daq_capture_config config{};
    config.size = sizeof config;
    config.channel_mask = (1u << DAQ_CHANNELS) - 1;
    config.trigger_channel = 0;
    config.slope = c.slope;
    config.level = daq_sim::channel_offset(0) + c.level;
    config.hysteresis = c.hysteresis;
    config.pre_samples = c.pre;
    config.post_samples = c.post;
    config.holdoff_samples = c.holdoff;
    config.events = c.events;
    ASSERT_EQ(DAQ_OK, daq_capture_arm(&config, &h_));
    ASSERT_EQ(DAQ_OK, daq_power_config(1, &h_));

    std::vector<uint64_t> expected;
    for (uint64_t m = 0; expected.size() < c.take; ++m)
        for (uint64_t offset : c.offsets)
            if (expected.size() < c.take) expected.push_back(daq_sim::burst_start(params, m) + offset);
    for (uint32_t n = 0; n < c.take; ++n) {
        Event e;
        ASSERT_EQ(DAQ_OK, take(e, c.pre + c.post)) << "event " << n;
        EXPECT_EQ(e.info.number, n + 1u);
        EXPECT_EQ(e.info.trigger_index, expected[n]) << "event " << n;
        EXPECT_EQ(e.info.run, 1u);
        EXPECT_EQ(e.info.flags, n < c.short_pre_events ? DAQ_CAPTURE_SHORT_PRE : 0u) << "event " << n;
        expect_windows_match(e, params, c.pre, c.post);
    }
    Event after;
    if (c.events != 0) {
        EXPECT_EQ(DAQ_ERR_DISARMED, take(after, c.pre + c.post)) << "all events made";
    } else {
        EXPECT_EQ(DAQ_OK, daq_capture_disarm(&h_));
        // Events already complete may still be taken, then the end is told.
        int32_t rc = DAQ_OK;
        while (rc == DAQ_OK) rc = take(after, c.pre + c.post);
        EXPECT_EQ(DAQ_ERR_DISARMED, rc);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureAgainstBursts, ::testing::ValuesIn(trigger_cases()),
                         [](const ::testing::TestParamInfo<TriggerCase> &info) { return info.param.name; });

TEST_F(CaptureAgainstBursts, ASoftwareTriggerCutsAlignedWindowsNow) {
    start(0);
    const daq_sim::SignalParams params = signal_params(0);
    daq_capture_config config{};
    config.size = sizeof config;
    config.channel_mask = (1u << DAQ_CHANNELS) - 1;
    config.slope = DAQ_SLOPE_RISING;
    config.level = 8388607; // never reached
    config.pre_samples = 64;
    config.post_samples = 64;
    config.events = 1;
    ASSERT_EQ(DAQ_OK, daq_capture_arm(&config, &h_));
    ASSERT_EQ(DAQ_OK, daq_power_config(1, &h_));
    // Once data flows (the run has begun), a forced event comes.
    daq_stats stats{};
    stats.size = sizeof stats;
    ASSERT_TRUE(wait_until([&] { return daq_get_stats(&stats) == DAQ_OK && stats.channel[0].records_read > 64; }));
    ASSERT_EQ(DAQ_OK, daq_capture_force(&h_));
    Event e;
    ASSERT_EQ(DAQ_OK, take(e, 128));
    EXPECT_EQ(e.info.flags, DAQ_CAPTURE_SOFTWARE);
    EXPECT_GE(e.info.trigger_index, 64u * 16);
    expect_windows_match(e, params, 64, 64);
}

} // namespace
