// daq-acquire --trigger as a user runs it against daq-sim's bursts: one file
// per tap with the exact trigger index and every channel's samples as sent,
// run.json listing each event, Ctrl-C while armed, and the usage errors.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <csignal>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "signal_model.h"
#include "test_env.h"

namespace {

using namespace daq_test;
using std::chrono::milliseconds;

constexpr uint32_t RATE = 8000;
constexpr int32_t NOISE = 1000;
constexpr uint32_t EVERY_MS = 300;

std::vector<std::string> burst_sim_args() {
    return {"--rate", std::to_string(RATE), "--frames-per-packet", "4", "--noise", std::to_string(NOISE), "--seed",
            "1", "--burst-every", std::to_string(EVERY_MS), "--burst-amplitude", "1000000", "--burst-channel", "0",
            "--burst-frequency", std::to_string(RATE / 4), "--burst-decay", "1", "--keepalive-interval", "0"};
}

daq_sim::SignalParams burst_params() {
    daq_sim::SignalParams p{RATE, NOISE, 1};
    p.burst = {EVERY_MS, 0, 1000000, 0, RATE / 4, 1};
    return p;
}

// A .npy file of int32: its shape and values (empty shape when unreadable).
struct Npy {
    std::vector<size_t> shape;
    std::vector<int32_t> values;
};
Npy read_npy(const std::string &bytes) {
    Npy out;
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return out;
    const size_t header_length = static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8;
    const std::string header = bytes.substr(10, header_length);
    if (header.find("'descr': '<i4'") == std::string::npos || (10 + header_length) % 64 != 0) return out;
    size_t open = header.find("'shape': (");
    size_t rows = 0, cols = 0;
    if (open == std::string::npos || std::sscanf(header.c_str() + open, "'shape': (%zu, %zu)", &rows, &cols) != 2)
        return out;
    const size_t data = 10 + header_length;
    if (bytes.size() != data + rows * cols * 4) return out;
    out.shape = {rows, cols};
    out.values.resize(rows * cols);
    std::memcpy(out.values.data(), bytes.data() + data, rows * cols * 4);
    return out;
}

class AcquireTrigger : public ::testing::Test {
  protected:
    void start_sim() {
        sim_ = std::make_unique<SimProcess>(burst_sim_args());
        ASSERT_TRUE(sim_->ok()) << sim_->log();
    }
    ChildProcess::Spec tool(std::vector<std::string> args) {
        ChildProcess::Spec spec;
        spec.program = DAQ_ACQUIRE_PATH;
        spec.args = {"--host", sim_ ? sim_->host() : unique_loopback_address(), "--output", dir_.path() + "/out"};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.env["DAQ_PASSWORD"] = sim_ ? sim_->password() : "unused";
        return spec;
    }
    cJSON *run_json() {
        json_.reset(cJSON_Parse(dir_.read_file("out/run.json").c_str()));
        return json_.get();
    }

    ScopedWorkDir dir_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<cJSON, void (*)(cJSON *)> json_{nullptr, cJSON_Delete};
};

TEST_F(AcquireTrigger, EveryTapGivesOneFileWithItsTriggerAndAllTwelveChannels) {
    start_sim();
    const int32_t level = daq_sim::channel_offset(0) + 100000;
    ChildProcess acquire(tool({"--rate", "8000", "--trigger", "0:rising:" + std::to_string(level), "--pre", "50ms",
                               "--post", "200ms", "--events", "3", "--no-progress"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    const daq_sim::SignalParams params = burst_params();
    cJSON *run = run_json();
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(run, "complete")));
    EXPECT_STREQ(cJSON_GetObjectItem(run, "stop_reason")->valuestring, "all 3 events captured");
    cJSON *capture = cJSON_GetObjectItem(run, "capture");
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(capture, "pre_samples")->valueint, 400);
    EXPECT_EQ(cJSON_GetObjectItem(capture, "post_samples")->valueint, 1600);
    cJSON *events = cJSON_GetObjectItem(capture, "events");
    ASSERT_EQ(cJSON_GetArraySize(events), 3);
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE("event " + std::to_string(m + 1));
        cJSON *e = cJSON_GetArrayItem(events, m);
        const uint64_t trigger = daq_sim::burst_start(params, static_cast<uint64_t>(m)) + 1;
        EXPECT_EQ(cJSON_GetObjectItem(e, "trigger_index")->valuedouble, static_cast<double>(trigger));
        EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(e, "time")->valuedouble, static_cast<double>(trigger) / RATE);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(e, "flags")), 0);
        EXPECT_EQ(cJSON_GetObjectItem(e, "first_index")->valuedouble, static_cast<double>(trigger - 400));
        const std::string file = cJSON_GetObjectItem(e, "file")->valuestring;
        EXPECT_EQ(file, "event_00000" + std::to_string(m + 1) + ".npy");
        const Npy npy = read_npy(dir_.read_file("out/" + file));
        ASSERT_EQ(npy.shape, (std::vector<size_t>{12, 2000}));
        for (size_t c = 0; c < 12; ++c)
            for (size_t j = 0; j < 2000; ++j)
                ASSERT_EQ(npy.values[c * 2000 + j], daq_sim::sample_value(static_cast<unsigned>(c), trigger - 400 + j, params))
                    << "channel " << c << " column " << j;
    }
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path() + "/out"))
        EXPECT_NE(entry.path().filename().string().rfind("data_ch", 0), 0u) << "no dump files in a triggered run";
    EXPECT_NE(acquire.out().find("event 3: trigger index 7201 (0.900125 s) of run 1 -> event_000003.npy"),
              std::string::npos)
        << acquire.out();
}

TEST_F(AcquireTrigger, CtrlCWhileArmedStopsCleanly) {
    start_sim();
    ChildProcess acquire(tool({"--trigger", "0:rising:8388607", "--pre", "16", "--post", "16", "--no-progress"}));
    ASSERT_TRUE(acquire.wait_for_out("acquiring", milliseconds(30000))) << acquire.err();
    acquire.send_signal(SIGINT);
    ASSERT_EQ(acquire.wait_exit(milliseconds(30000)), 0) << acquire.err() << acquire.out();
    cJSON *run = run_json();
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(run, "finished")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(run, "complete")));
    EXPECT_STREQ(cJSON_GetObjectItem(run, "stop_reason")->valuestring, "interrupted");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(run, "capture"), "events")), 0);
    // Acquisition was switched off after the capture: the last call sent.
    cJSON *settings = cJSON_GetObjectItem(run, "settings");
    cJSON *last = cJSON_GetArrayItem(settings, cJSON_GetArraySize(settings) - 1);
    EXPECT_STREQ(cJSON_GetObjectItem(last, "call")->valuestring, "daq_power_config");
    EXPECT_EQ(cJSON_GetObjectItem(last, "daq_status")->valueint, 0);
    EXPECT_TRUE(sim_->wait_for_log("client disconnected"));
}

TEST_F(AcquireTrigger, ALevelInUnitsIsTurnedIntoCountsThroughTheChannelSetup) {
    start_sim();
    std::FILE *f = std::fopen((dir_.path() + "/setup.toml").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("volts_per_count = 1e-6\n[[channel]]\nchannel = 0\nunit = \"V\"\n", f);
    std::fclose(f);
    // -0.01 V is -10000 counts: channel 0's offset plus 100000.
    ChildProcess acquire(tool({"--setup", dir_.path() + "/setup.toml", "--trigger", "0:rising:-0.01V", "--hysteresis",
                               "0.005", "--pre", "8", "--post", "16", "--events", "1", "--channels", "0,1",
                               "--no-progress"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    cJSON *capture = cJSON_GetObjectItem(run_json(), "capture");
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(capture, "level_counts")->valueint, -10000);
    EXPECT_EQ(cJSON_GetObjectItem(capture, "hysteresis_counts")->valueint, 5000);
    cJSON *event = cJSON_GetArrayItem(cJSON_GetObjectItem(capture, "events"), 0);
    EXPECT_EQ(cJSON_GetObjectItem(event, "trigger_index")->valueint,
              static_cast<int>(daq_sim::burst_start(burst_params(), 0) + 1));
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(event, "time"))) << "no rate given";
    const Npy npy = read_npy(dir_.read_file("out/event_000001.npy"));
    EXPECT_EQ(npy.shape, (std::vector<size_t>{2, 24}));
}

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *sentence;
};
void PrintTo(const UsageCase &c, std::ostream *out) { *out << c.name; }

class AcquireTriggerUsage : public AcquireTrigger, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(AcquireTriggerUsage, IsRefusedWithItsReason) {
    ChildProcess acquire(tool(GetParam().args));
    ASSERT_EQ(acquire.wait_exit(milliseconds(30000)), 2) << acquire.err();
    EXPECT_NE(acquire.err().find(GetParam().sentence), std::string::npos) << acquire.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcquireTriggerUsage,
    ::testing::Values(
        UsageCase{"Slope", {"--trigger", "0:up:100"}, "the slope 'up' is not rising, falling or either"},
        UsageCase{"Channel", {"--trigger", "12:rising:100"}, "the channel '12' is not 0 to 11"},
        UsageCase{"Form", {"--trigger", "0:100"}, "write CHANNEL:SLOPE:LEVEL[unit]"},
        UsageCase{"TimeWithoutRate", {"--trigger", "0:rising:100", "--pre", "50ms"}, "give the sample rate with --rate"},
        UsageCase{"UnitWithoutSetup", {"--trigger", "0:rising:0.5g", "--pre", "8", "--post", "8"}, "has no unit"},
        UsageCase{"LevelOutOfRange", {"--trigger", "0:rising:9000000", "--pre", "8", "--post", "8"}, "24-bit range"},
        UsageCase{"PostZero", {"--trigger", "0:rising:100", "--pre", "8", "--post", "0"}, "at least one sample"},
        UsageCase{"TriggerChannelNotSelected", {"--trigger", "4:rising:100", "--pre", "8", "--post", "8", "--channels", "0-3"},
                  "channel 4 is not among --channels"},
        UsageCase{"WithRecords", {"--trigger", "0:rising:100", "--records", "10"}, "--records and --trigger"},
        UsageCase{"WithAFormat", {"--trigger", "0:rising:100", "--pre", "8", "--post", "8", "--format", "h5"}, "one .npy file per event"},
        UsageCase{"WithReconnect", {"--trigger", "0:rising:100", "--pre", "8", "--post", "8", "--reconnect"},
                  "--reconnect is for continuous runs"}),
    [](const ::testing::TestParamInfo<UsageCase> &info) { return info.param.name; });

} // namespace
