// The library against daq-sim as a separate process, end to end: login,
// every configuration command, runs of data on all channels decoded to the
// exact samples the simulator sent, dump files, keep-alive over time, and the
// simulator's fault modes seen through the library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "daq_sdk.h"
#include "fake_device.h"
#include "signal_model.h"
#include "test_env.h"

namespace {

using namespace daq_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What the simulator was told to send, so every record can be predicted.
struct Stream {
    uint32_t rate = 8000;
    int32_t noise = 300;
    uint64_t seed = 11;
    uint32_t frames_per_packet = 8;
    uint32_t max_frames = 64;
    std::vector<unsigned> channels{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

    std::vector<std::string> args() const {
        return {"--fast", "--rate", std::to_string(rate), "--noise", std::to_string(noise), "--seed",
                std::to_string(seed), "--frames-per-packet", std::to_string(frames_per_packet), "--max-frames",
                std::to_string(max_frames), "--keepalive-interval", "0"};
    }
    uint64_t frames_per_group() const { return (channels.size() + 5) / 6; }
    uint64_t records_per_channel() const { return max_frames / frames_per_group(); }
};

// Record `group` of channel c in a run whose opening packet is the first, and
// whose records carry `marker` in that packet and 0, 1, ... after it.
void expect_record(const daq_channel_record &r, unsigned c, uint64_t group, const Stream &s, uint32_t marker,
                   uint32_t first_ordinary = 0) {
    size_t slot = std::find(s.channels.begin(), s.channels.end(), c) - s.channels.begin();
    uint64_t frame = group * s.frames_per_group() + slot / 6;
    uint64_t packet = frame / s.frames_per_packet;
    daq_sim::SignalParams params{s.rate, s.noise, s.seed};
    ASSERT_EQ(r.channel_num, c);
    ASSERT_EQ(r.sample_count, 16u) << "channel " << c << " group " << group;
    ASSERT_EQ(r.sequence_num, packet == 0 ? marker : first_ordinary + static_cast<uint32_t>(packet - 1))
        << "channel " << c << " group " << group;
    ASSERT_EQ(r.frame_head0, static_cast<uint32_t>(frame));
    ASSERT_EQ(r.frame_head1, static_cast<uint32_t>(group * 16 * 1000000 / s.rate));
    for (unsigned j = 0; j < 16; ++j)
        ASSERT_EQ(r.samples[j], static_cast<uint32_t>(daq_sim::sample_value(c, group * 16 + j, params)) & 0xFFFFFFu)
            << "channel " << c << " group " << group << " sample " << j;
}

// count records of a channel, calling again on DAQ_ERR_NO_DATA.
std::vector<daq_channel_record> read_records(const daq_handle &h, unsigned channel, uint32_t count,
                                             milliseconds timeout = milliseconds(20000)) {
    std::vector<daq_channel_record> out(count);
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int32_t rc = daq_get_channel_data(channel, count, out.data(), &h);
        if (rc == DAQ_OK) return out;
        EXPECT_EQ(rc, DAQ_ERR_NO_DATA) << "channel " << channel;
        if (rc != DAQ_ERR_NO_DATA || Clock::now() > deadline) return {};
    }
}


class SimEndToEnd : public ::testing::Test {
  protected:
    void start(const std::vector<std::string> &args) {
        sim_ = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim_->ok()) << sim_->log();
    }
    int32_t connect() {
        return daq_connect(sim_->host().c_str(), sim_->data_port(), SimProcess::kUser, sim_->password().c_str(), &h_);
    }
    void TearDown() override {
        daq_disconnect(&h_);
    }

    ScopedWorkDir dir_;
    std::unique_ptr<SimProcess> sim_;
    daq_handle h_{~0ull, ~0ull};
};

TEST_F(SimEndToEnd, ConfiguresAndStreamsEveryChannelToTheExactSamples) {
    Stream s;
    start(s.args());
    ASSERT_EQ(connect(), DAQ_OK);
    EXPECT_EQ(daq_get_connect_status(&h_), DAQ_OK);

    EXPECT_EQ(daq_basic_config(100, 2, &h_), DAQ_OK);
    EXPECT_EQ(daq_buffer_config(8, &h_), DAQ_OK);
    EXPECT_EQ(daq_sample_config(3, 1, &h_), DAQ_OK);
    EXPECT_EQ(daq_iepe_coupling_config(5, 1, 2, &h_), DAQ_OK);
    EXPECT_EQ(daq_collect_voltage_current_config(7, 1, &h_), DAQ_OK);
    EXPECT_EQ(daq_mode_config(4, 9, &h_), DAQ_OK);
    EXPECT_EQ(daq_io_config(1, 1, &h_), DAQ_OK);
    EXPECT_EQ(daq_io_set(3, 42, &h_), DAQ_OK);
    EXPECT_EQ(daq_trigger_fpga(1, &h_), DAQ_OK);
    EXPECT_EQ(daq_trigger_io_set(2, 1, &h_), DAQ_OK);
    int32_t level = -1;
    EXPECT_EQ(daq_io_get(3, &level, &h_), DAQ_OK);
    EXPECT_EQ(level, 42);
    EXPECT_EQ(daq_io_get(4, &level, &h_), DAQ_OK);
    EXPECT_EQ(level, 0);
    // The device model refuses what it does not have: port 0 goes out as -1.
    EXPECT_EQ(daq_io_set(0, 1, &h_), DAQ_ERR_COMMAND);
    for (unsigned c = 0; c < DAQ_CHANNELS; ++c) EXPECT_EQ(daq_channel_enable_config(c, 1, &h_), DAQ_OK);
    EXPECT_TRUE(sim_->wait_for_log("command 14 (trigger I/O set) {\"trigger_io\":1, \"active_value\":1}: 200"));

    ASSERT_EQ(daq_power_config(1, &h_), DAQ_OK);
    std::vector<std::vector<daq_channel_record>> got(DAQ_CHANNELS);
    for (unsigned c = 0; c < DAQ_CHANNELS; ++c) {
        got[c] = read_records(h_, c, static_cast<uint32_t>(s.records_per_channel()));
        ASSERT_EQ(got[c].size(), s.records_per_channel()) << "channel " << c;
        for (uint64_t g = 0; g < got[c].size(); ++g) expect_record(got[c][g], c, g, s, 0xFFFF);
    }
    EXPECT_EQ(daq_power_config(0, &h_), DAQ_OK);
    ASSERT_TRUE(sim_->wait_for_log("run 1 stopped after 64 frames in 8 packets"));
    daq_disconnect(&h_);
    EXPECT_EQ(daq_get_connect_status(&h_), DAQ_ERR_HANDLE);
    EXPECT_TRUE(sim_->wait_for_log("client disconnected"));

    // Each channel's dump files together hold its samples in order, nothing else.
    std::vector<std::string> files = dir_.files();
    for (unsigned c = 0; c < DAQ_CHANNELS; ++c) {
        std::string prefix = "data_ch" + std::to_string(c) + "_";
        std::string text;
        for (const std::string &f : files)
            if (f.compare(0, prefix.size(), prefix) == 0) text += dir_.read_file(f);
        EXPECT_EQ(text, text_of(got[c])) << "channel " << c;
    }
}

TEST_F(SimEndToEnd, EveryPowerOnOpensANewRun) {
    // Runs of one packet each: run markers alternate; a longer run then
    // counts its ordinary packets from 0.
    Stream s;
    s.channels = {0, 4, 7};
    s.max_frames = 4;
    s.frames_per_packet = 8;
    start(s.args());
    ASSERT_EQ(connect(), DAQ_OK);
    for (unsigned c = 0; c < DAQ_CHANNELS; ++c)
        ASSERT_EQ(daq_channel_enable_config(c, c == 0 || c == 4 || c == 7 ? 1 : 0, &h_), DAQ_OK);
    const uint32_t markers[3] = {0xFFFF, 0xFFFE, 0xFFFF};
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(daq_power_config(1, &h_), DAQ_OK);
        for (unsigned c : s.channels) {
            std::vector<daq_channel_record> got = read_records(h_, c, 4);
            ASSERT_EQ(got.size(), 4u);
            for (uint64_t g = 0; g < 4; ++g) expect_record(got[g], c, g, s, markers[run]);
        }
        ASSERT_EQ(daq_power_config(0, &h_), DAQ_OK);
        ASSERT_TRUE(sim_->wait_for_log("run " + std::to_string(run + 1) + " stopped"));
    }
    // Disabled channels got nothing.
    daq_channel_record none;
    EXPECT_EQ(daq_get_channel_data(1, 1, &none, &h_), DAQ_ERR_NO_DATA);
    EXPECT_NE(sim_->log().find("run 3 started: channels 0,4,7"), std::string::npos);
}

TEST_F(SimEndToEnd, PacedStreamKeepsItsRateAndTheConnectionStaysAlive) {
    // Keep-alive probes every 100 ms; the library answers them all while data
    // flows (its command receiver starts reading 200 ms after the login).
    start({"--rate", "2000", "--frames-per-packet", "2", "--noise", "0", "--keepalive-interval", "100",
           "--keepalive-misses", "3", "--verbose"});
    ASSERT_EQ(connect(), DAQ_OK);
    ASSERT_EQ(daq_power_config(1, &h_), DAQ_OK);
    auto t0 = Clock::now();
    // 2000 samples/s: 125 records per channel per second.
    std::vector<daq_channel_record> got = read_records(h_, 11, 100);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_EQ(got.size(), 100u);
    EXPECT_GT(seconds, 0.5) << "a paced stream must not arrive all at once";
    Stream s;
    s.rate = 2000;
    s.noise = 0;
    s.frames_per_packet = 2;
    for (uint64_t g = 0; g < got.size(); ++g) expect_record(got[g], 11, g, s, 0xFFFF);
    EXPECT_EQ(daq_get_connect_status(&h_), DAQ_OK);
    EXPECT_EQ(daq_trigger_fpga(3, &h_), DAQ_OK);
    EXPECT_EQ(sim_->log().find("dropping the client"), std::string::npos) << sim_->log();
    EXPECT_GE(count_of(sim_->log(), "keep-alive answer received"), 5u) << sim_->log();
}

struct LoginCase {
    const char *name;
    std::string sim_password;
    std::string user;
    std::string password;
    int32_t expected;
};
void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

class SimLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SimLogin, AcceptsOnlyItsOwnCredentials) {
    const LoginCase &c = GetParam();
    SimProcess sim({"--keepalive-interval", "0"}, c.sim_password);
    ASSERT_TRUE(sim.ok()) << sim.log();
    daq_handle h{~0ull, ~0ull};
    EXPECT_EQ(daq_connect(sim.host().c_str(), sim.data_port(), c.user.c_str(), c.password.c_str(), &h), c.expected);
    if (c.expected == DAQ_OK) {
        EXPECT_TRUE(sim.wait_for_log("login accepted for user '" + c.user + "'"));
        daq_disconnect(&h);
    } else {
        EXPECT_EQ(h.data_socket, ~0ull);
        EXPECT_TRUE(sim.wait_for_log("login refused for user '" + c.user + "'"));
    }
    // A refused client is gone; the next one is served.
    EXPECT_TRUE(sim.wait_for_log("client disconnected"));
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, SimLogin,
    ::testing::Values(LoginCase{"Right", "s3cret", "daq", "s3cret", DAQ_OK},
                      LoginCase{"WrongPassword", "s3cret", "daq", "s3cret ", DAQ_ERR_LOGIN},
                      LoginCase{"WrongUser", "s3cret", "root", "s3cret", DAQ_ERR_LOGIN},
                      LoginCase{"EmptyPassword", "s3cret", "daq", "", DAQ_ERR_LOGIN},
                      LoginCase{"EscapedCharacters", "q\"b\\s/\t\x01", "daq", "q\"b\\s/\t\x01", DAQ_OK},
                      LoginCase{"PrefixOfPassword", "s3cret", "daq", "s3cre", DAQ_ERR_LOGIN}),
    [](const ::testing::TestParamInfo<LoginCase> &info) { return std::string(info.param.name); });

// ---- Fault modes seen through the library --------------------------------------

TEST_F(SimEndToEnd, ClosedDataConnectionEndsTheDataSideOnly) {
    start({"--fast", "--max-frames", "400", "--frames-per-packet", "4", "--keepalive-interval", "0",
           "--fault-close-data-after", "3"});
    ASSERT_EQ(connect(), DAQ_OK);
    ASSERT_EQ(daq_power_config(1, &h_), DAQ_OK);
    ASSERT_TRUE(sim_->wait_for_log("fault: closing the data connection after 3 packet(s)"));
    EXPECT_TRUE(wait_until([&] { return daq_get_connect_status(&h_) == DAQ_ERR_HANDLE; }));
    daq_channel_record r;
    EXPECT_EQ(daq_get_channel_data(0, 1, &r, &h_), DAQ_ERR_HANDLE);
    // The command side is still there.
    EXPECT_EQ(daq_io_set(1, 5, &h_), DAQ_OK);
    int32_t v = 0;
    EXPECT_EQ(daq_io_get(1, &v, &h_), DAQ_OK);
    EXPECT_EQ(v, 5);
}

TEST_F(SimEndToEnd, ClosedCommandConnectionEndsTheCommandSideOnly) {
    // Login reply and one command reply, then the command connection closes.
    start({"--fast", "--max-frames", "8", "--keepalive-interval", "0", "--fault-close-command-after", "2"});
    ASSERT_EQ(connect(), DAQ_OK);
    ASSERT_EQ(daq_power_config(1, &h_), DAQ_OK);
    ASSERT_TRUE(sim_->wait_for_log("command connection closed by the simulator"));
    EXPECT_TRUE(wait_until([&] { return daq_trigger_fpga(1, &h_) == DAQ_ERR_HANDLE; }));
    EXPECT_EQ(daq_get_connect_status(&h_), DAQ_OK);
    // Data still arrives.
    EXPECT_EQ(read_records(h_, 6, 4).size(), 4u);
}

TEST_F(SimEndToEnd, JunkBetweenDataPacketsLeavesTheStreamInStep) {
    Stream s;
    std::vector<std::string> args = s.args();
    args.insert(args.end(), {"--fault-junk-data-every", "1"});
    start(args);
    ASSERT_EQ(connect(), DAQ_OK);
    ASSERT_EQ(daq_power_config(1, &h_), DAQ_OK);
    // Seven bytes without a marker cost one skipped header read each; every
    // packet's records still come, with the counter as if nothing happened.
    for (unsigned c : {0u, 6u, 11u}) {
        std::vector<daq_channel_record> got = read_records(h_, c, static_cast<uint32_t>(s.records_per_channel()));
        ASSERT_EQ(got.size(), s.records_per_channel());
        for (uint64_t g = 0; g < got.size(); ++g) expect_record(got[g], c, g, s, 0xFFFF);
    }
    EXPECT_NE(sim_->log().find("fault: 7 bytes without a marker after data packet 7"), std::string::npos);
}

TEST_F(SimEndToEnd, JunkBeforeRepliesAndAnOversizedReply) {
    start({"--keepalive-interval", "0", "--fault-junk-command", "--fault-oversized-reply", "13"});
    ASSERT_EQ(connect(), DAQ_OK);
    EXPECT_EQ(daq_sample_config(1, 1, &h_), DAQ_OK);
    // A 300-byte reply cannot be taken as a 200; the replies after it are.
    EXPECT_EQ(daq_trigger_fpga(1, &h_), DAQ_ERR_COMMAND);
    EXPECT_EQ(daq_mode_config(1, 2, &h_), DAQ_OK);
    int32_t v = -1;
    EXPECT_EQ(daq_io_get(1, &v, &h_), DAQ_OK);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(sim_->wait_for_log("fault: oversized reply (300 bytes) to command 13"));
}

TEST_F(SimEndToEnd, DisconnectIsPromptWhenTheDataStreamStalls) {
    start({"--fast", "--frames-per-packet", "64", "--keepalive-interval", "0", "--fault-stall-data-after", "1"});
    ASSERT_EQ(connect(), DAQ_OK);
    ASSERT_EQ(daq_power_config(1, &h_), DAQ_OK);
    ASSERT_TRUE(sim_->wait_for_log("fault: stalling in the middle of data packet 2"));
    auto t0 = Clock::now();
    daq_disconnect(&h_);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 4.0);
    EXPECT_TRUE(sim_->wait_for_log("client disconnected"));
}

TEST_F(SimEndToEnd, DisconnectIsPromptWhenAProbeStalls) {
    // Login reply whole, then half of the first keep-alive probe.
    start({"--keepalive-interval", "30", "--fault-stall-command-after", "1"});
    ASSERT_EQ(connect(), DAQ_OK);
    ASSERT_TRUE(sim_->wait_for_log("fault: stalling in the middle of command packet 2 (a keep-alive probe)"));
    auto t0 = Clock::now();
    daq_disconnect(&h_);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 4.0);
    EXPECT_TRUE(sim_->wait_for_log("client disconnected"));
}

} // namespace
