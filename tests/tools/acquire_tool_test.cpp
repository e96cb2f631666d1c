// daq-acquire as a user runs it, against daq-sim: the main job on all
// channels with its summary and dump files, a record limit on some channels,
// Ctrl-C, the live progress line on a terminal, and the sentences and exit
// codes of its failures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "signal_model.h"
#include "test_env.h"

namespace {

using namespace daq_test;
using std::chrono::milliseconds;

struct Row {
    unsigned channel = 0;
    uint64_t records = 0, samples = 0, lost = 0;
    long long min = 0, max = 0;
    double mean = 0, rms = 0;
    std::string dump;
};

// The rows of the summary table, by channel.
std::map<unsigned, Row> parse_summary(const std::string &out) {
    std::map<unsigned, Row> rows;
    bool in_table = false;
    for (const std::string &line : split_lines(out)) {
        std::istringstream in(line);
        std::string first;
        in >> first;
        if (first == "channel") {
            in_table = true;
            continue;
        }
        if (!in_table || first == "total") {
            in_table = in_table && first != "total";
            continue;
        }
        Row r;
        r.channel = static_cast<unsigned>(std::stoul(first));
        in >> r.records >> r.samples >> r.min >> r.max >> r.mean >> r.rms >> r.lost;
        std::getline(in, r.dump);
        r.dump.erase(0, r.dump.find_first_not_of(' '));
        rows[r.channel] = r;
    }
    return rows;
}

bool all_hex_lines(const std::string &text, size_t &lines) {
    lines = 0;
    for (const std::string &line : split_lines(text)) {
        if (line.size() != 6 || line.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
        ++lines;
    }
    return true;
}

class AcquireTool : public ::testing::Test {
  protected:
    void start_sim(std::vector<std::string> args = {}) {
        sim_ = std::make_unique<SimProcess>(std::move(args));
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
    std::string out_file(const std::string &name) const { return dir_.read_file("out/" + name); }

    // Checks every summary row against the simulator's signal and its dump file.
    void expect_plausible(const std::map<unsigned, Row> &rows, int32_t noise) {
        for (const auto &[c, r] : rows) {
            SCOPED_TRACE("channel " + std::to_string(c));
            int32_t a = daq_sim::channel_amplitude(c), off = daq_sim::channel_offset(c);
            EXPECT_GT(r.records, 0u);
            EXPECT_EQ(r.samples, 16 * r.records);
            EXPECT_EQ(r.lost, 0u);
            EXPECT_GE(r.min, off - a - noise);
            EXPECT_LE(r.max, off + a + noise);
            EXPECT_GT(r.max - r.min, a); // more than a half period was seen
            double expected_rms = std::sqrt(double(off) * off + double(a) * a / 2);
            if (r.samples >= 8000) {
                EXPECT_NEAR(r.rms, expected_rms, 0.06 * expected_rms);
                EXPECT_NEAR(r.mean, off, 0.1 * a);
            }
            std::string text = out_file(r.dump);
            size_t lines = 0;
            EXPECT_TRUE(all_hex_lines(text, lines)) << r.dump;
            EXPECT_EQ(lines, r.samples) << r.dump << " must hold every sample read";
            // The run's first sample opens the file.
            char first[8];
            std::snprintf(first, sizeof first, "%06x",
                          static_cast<uint32_t>(daq_sim::sample_value(c, 0, {10000, noise, 1})) & 0xFFFFFFu);
            EXPECT_EQ(text.substr(0, 6), first);
        }
    }

    // Dump files in the output directory.
    size_t dump_file_count() const {
        size_t n = 0;
        if (DIR *d = ::opendir((dir_.path() + "/out").c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::string(e->d_name).rfind("data_ch", 0) == 0) ++n;
            ::closedir(d);
        }
        return n;
    }

    ScopedWorkDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(AcquireTool, MainJobAcquiresAllTwelveChannelsIntoTwelveDumpFiles) {
    start_sim();
    ChildProcess acquire(tool({"--seconds", "1"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    std::string out = acquire.out();
    EXPECT_NE(out.find("acquiring channels 0-11 from " + sim_->host() + ":25556"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped (time limit reached)"), std::string::npos) << out;
    std::map<unsigned, Row> rows = parse_summary(out);
    ASSERT_EQ(rows.size(), 12u) << out;
    expect_plausible(rows, 1000);
    EXPECT_EQ(dump_file_count(), 12u);
    // The library's own lines went to its log, not into the report.
    EXPECT_EQ(out.find("new......"), std::string::npos);
    EXPECT_NE(out_file("daq_sdk.log").find("new......"), std::string::npos);
    // Not a terminal: no progress line.
    EXPECT_EQ(acquire.err().find('\r'), std::string::npos) << acquire.err();
    EXPECT_TRUE(sim_->wait_for_log("command 5 (power config) {\"daq_status\":0}: 200"));
    EXPECT_TRUE(sim_->wait_for_log("client disconnected"));
}

TEST_F(AcquireTool, RecordLimitOnSelectedChannels) {
    start_sim();
    ChildProcess acquire(tool({"--channels", "0,5,11", "--records", "100", "--batch", "7"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    std::string out = acquire.out();
    EXPECT_NE(out.find("stopped (record limit reached)"), std::string::npos) << out;
    std::map<unsigned, Row> rows = parse_summary(out);
    ASSERT_EQ(rows.size(), 3u) << out;
    for (unsigned c : {0u, 5u, 11u}) {
        ASSERT_EQ(rows.count(c), 1u) << c;
        EXPECT_EQ(rows[c].records, 100u);
    }
    expect_plausible(rows, 1000);
    EXPECT_EQ(dump_file_count(), 3u);
    // The other channels were switched off on the device.
    EXPECT_NE(sim_->log().find("{\"channel_num\":1,\"switch\":0}: 200"), std::string::npos);
    EXPECT_NE(sim_->log().find("run 1 started: channels 0,5,11"), std::string::npos) << sim_->log();
}

TEST_F(AcquireTool, QueueOverflowShowsAsLostRecords) {
    // A burst far beyond a 10-record queue: the library drops the oldest
    // records, and the gaps in the frame counter show them as lost.
    start_sim({"--fast", "--max-frames", "24000", "--frames-per-packet", "2000"});
    ChildProcess acquire(tool({"--channels", "0,6", "--capacity", "10", "--batch", "1", "--seconds", "2"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    std::map<unsigned, Row> rows = parse_summary(acquire.out());
    ASSERT_EQ(rows.size(), 2u) << acquire.out();
    for (const auto &[c, r] : rows) {
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_GT(r.lost, 0u);
        // Two channels fit one frame: 24000 records each were sent.
        EXPECT_LE(r.records + r.lost, 24000u);
        EXPECT_EQ(r.samples, 16 * r.records);
        size_t lines = 0;
        EXPECT_TRUE(all_hex_lines(out_file(r.dump), lines));
        EXPECT_EQ(lines, r.samples);
    }
}

TEST_F(AcquireTool, CtrlCStopsCleanlyWithCompleteDumpFiles) {
    start_sim();
    ChildProcess acquire(tool({"--seconds", "0"})); // until interrupted
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    ASSERT_TRUE(sim_->wait_for_log("run 1 started"));
    std::this_thread::sleep_for(milliseconds(400));
    acquire.send_signal(SIGINT);
    ASSERT_EQ(acquire.wait_exit(milliseconds(30000)), 0) << acquire.err() << acquire.out();
    std::string out = acquire.out();
    EXPECT_NE(out.find("stopped (interrupted)"), std::string::npos) << out;
    EXPECT_NE(out.find("acquisition off, disconnected"), std::string::npos) << out;
    std::map<unsigned, Row> rows = parse_summary(out);
    ASSERT_EQ(rows.size(), 12u) << out;
    expect_plausible(rows, 1000);
    EXPECT_TRUE(sim_->wait_for_log("command 5 (power config) {\"daq_status\":0}: 200"));
    EXPECT_TRUE(sim_->wait_for_log("client disconnected"));
}

TEST_F(AcquireTool, ProgressLineOnATerminal) {
    start_sim();
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ChildProcess::Spec spec = tool({"--seconds", "1.2", "--channels", "2-4"});
    spec.stderr_fd = slave;
    ChildProcess acquire(spec);
    ::close(slave);
    std::string screen;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break; // EIO once the child has closed the terminal
            screen.append(buffer, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.out();
    reader.join();
    ::close(master);
    // Rewritten in place: carriage return and erase-line, per-channel counts,
    // the sample rate, and the overflow state.
    EXPECT_NE(screen.find("\r\033[K"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" s  records "), std::string::npos) << screen;
    EXPECT_NE(screen.find("samples/s | no overflow"), std::string::npos) << screen;
    EXPECT_EQ(parse_summary(acquire.out()).size(), 3u) << acquire.out();
}

struct FailureCase {
    const char *name;
    bool with_sim;
    std::vector<std::string> sim_args;
    std::vector<std::string> tool_args;
    std::map<std::string, std::optional<std::string>> env;
    int exit_code; // -1: any non-zero
    std::vector<std::string> sentences;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class AcquireToolFailure : public AcquireTool, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AcquireToolFailure, ExplainsTheStatusAndExitsNonZero) {
    const FailureCase &c = GetParam();
    if (c.with_sim) start_sim(c.sim_args);
    ChildProcess::Spec spec = tool(c.tool_args);
    for (const auto &[name, value] : c.env) spec.env[name] = value;
    ChildProcess acquire(spec);
    std::optional<int> code = acquire.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code.has_value());
    if (c.exit_code >= 0) EXPECT_EQ(*code, c.exit_code) << acquire.err();
    else EXPECT_NE(*code, 0) << acquire.err();
    for (const std::string &s : c.sentences) EXPECT_NE(acquire.err().find(s), std::string::npos) << acquire.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcquireToolFailure,
    ::testing::Values(
        FailureCase{"WrongPassword", true, {}, {}, {{"DAQ_PASSWORD", "not-it"}}, 1,
                    {"refused the login for user 'daq' (DAQ_ERR_LOGIN)",
                     "Check the user name (--user) and the password in DAQ_PASSWORD."}},
        FailureCase{"NothingListening", false, {}, {}, {}, 1,
                    {"Could not connect to", "(data port 25556, command port 25555) (DAQ_ERR_CONNECT)",
                     "Is the device or daq-sim running at that address"}},
        FailureCase{"NoPasswordAndNoTerminal", true, {}, {}, {{"DAQ_PASSWORD", std::nullopt}}, 2,
                    {"no password: set the environment variable DAQ_PASSWORD"}},
        FailureCase{"ChannelOutOfRange", false, {}, {"--channels", "3,12"}, {}, 2, {"channel 12 does not exist"}},
        FailureCase{"DataConnectionLost", true, {"--fault-close-data-after", "5"}, {"--seconds", "30"}, {}, 1,
                    {"ended during the acquisition (DAQ_ERR_HANDLE", "the device closed it or the network failed"}},
        FailureCase{"DeviceRefusesPowerOn", true, {"--fault-oversized-reply", "5"}, {}, {}, 1,
                    {"refused or did not answer starting acquisition (power on) (DAQ_ERR_COMMAND"}},
        FailureCase{"LoginExchangeBroken", true, {"--fault-close-command-after", "0"}, {}, {}, 1,
                    {"failed on the wire (DAQ_ERR_LINK)"}}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

} // namespace
