// daq-acquire as a user runs it, against daq-sim: the main job on all
// channels with its summary and dump files, a record limit on some channels,
// saving what is queued at the stop, exact drop counts, Ctrl-C once and
// twice, run.json of a known run and of a killed one, a file size limit, the
// live progress line on a terminal, and the sentences and exit codes of its
// failures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "signal_model.h"
#include "run_json_reading.h"
#include "test_env.h"

namespace {

using namespace daq_test;
using std::chrono::milliseconds;

struct Row {
    unsigned channel = 0;
    uint64_t records = 0, samples = 0, dropped = 0, gaps = 0;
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
        in >> r.records >> r.samples;
        std::string min, max, mean, rms;
        in >> min >> max >> mean >> rms >> r.dropped >> r.gaps;
        if (min != "-") {
            r.min = std::stoll(min);
            r.max = std::stoll(max);
            r.mean = std::stod(mean);
            r.rms = std::stod(rms);
        }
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
    // The tool against this test's simulator into out/, unless args name
    // another host or output.
    ChildProcess::Spec tool(std::vector<std::string> args) {
        ChildProcess::Spec spec;
        spec.program = DAQ_ACQUIRE_PATH;
        auto given = [&](const char *name) { return std::find(args.begin(), args.end(), name) != args.end(); };
        if (!given("--host")) spec.args = {"--host", sim_ ? sim_->host() : unique_loopback_address()};
        if (!given("--output")) {
            spec.args.push_back("--output");
            spec.args.push_back(dir_.path() + "/out");
        }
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
            EXPECT_EQ(r.dropped, 0u);
            EXPECT_EQ(r.gaps, 0u);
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
        // The limit stops the reading; the records queued by then are saved as well.
        EXPECT_GE(rows[c].records, 100u);
    }
    EXPECT_NE(out.find("Complete: every record received was saved."), std::string::npos) << out;
    expect_plausible(rows, 1000);
    EXPECT_EQ(dump_file_count(), 3u);
    // The other channels were switched off on the device.
    EXPECT_NE(sim_->log().find("{\"channel_num\":1,\"switch\":0}: 200"), std::string::npos);
    EXPECT_NE(sim_->log().find("run 1 started: channels 0,5,11"), std::string::npos) << sim_->log();
}

TEST_F(AcquireTool, ARunWhoseOutputsCannotBeOpenedSaysSoInItsRunJson) {
    start_sim();
    // A recording of an earlier run in the directory: the HDF5 sink refuses to begin the run.
    ASSERT_EQ(::mkdir((dir_.path() + "/out").c_str(), 0755), 0);
    {
        std::ofstream f(dir_.path() + "/out/recording.h5");
        f << "earlier";
    }
    ChildProcess acquire(tool({"--channels", "0", "--seconds", "1", "--format", "h5"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 1) << acquire.err() << acquire.out();
    EXPECT_NE(acquire.err().find("already holds recording.h5 of an earlier run"), std::string::npos) << acquire.err();
    std::string run = out_file("run.json");
    EXPECT_NE(run.find("\"finished\": true"), std::string::npos) << run;
    EXPECT_NE(run.find("\"stop_reason\": \"the outputs could not be opened\""), std::string::npos) << run;
    EXPECT_NE(run.find("already holds recording.h5 of an earlier run"), std::string::npos) << run;
    EXPECT_EQ(sim_->log().find("client connected"), std::string::npos) << "nothing may connect";
}

TEST_F(AcquireTool, DumpFilesOfAnEarlierRunInTheOutputAreNotThisRunsOwn) {
    start_sim();
    // A file of an earlier run, named as if begun later than this run starts
    // (runs within one second, or a clock set back).
    ASSERT_EQ(::mkdir((dir_.path() + "/out").c_str(), 0755), 0);
    const std::string earlier = "data_ch0_4000000000.txt";
    {
        std::ofstream f(dir_.path() + "/out/" + earlier);
        f << "000001\n";
    }
    ChildProcess acquire(tool({"--channels", "0", "--records", "20"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    std::map<unsigned, Row> rows = parse_summary(acquire.out());
    ASSERT_EQ(rows.count(0u), 1u) << acquire.out();
    EXPECT_EQ(rows[0].dump.find(earlier), std::string::npos) << rows[0].dump;
    size_t lines = 0;
    EXPECT_TRUE(all_hex_lines(out_file(rows[0].dump), lines)) << rows[0].dump;
    EXPECT_EQ(lines, rows[0].samples);
    std::string run = out_file("run.json");
    EXPECT_EQ(run.find(earlier), std::string::npos) << run;
    EXPECT_NE(run.find("\"dump_files\": [{\"name\": \"" + rows[0].dump + "\""), std::string::npos) << run;
    EXPECT_EQ(out_file(earlier), "000001\n");
}

TEST_F(AcquireTool, QueueOverflowCountsEveryDroppedRecordExactly) {
    // Packets of 2000 frames into 16-record queues: the library drops the
    // oldest records, and read plus dropped is exactly what was sent. The
    // drops are not device-side gaps.
    start_sim({"--fast", "--max-frames", "24000", "--frames-per-packet", "2000"});
    ChildProcess acquire(tool({"--channels", "0,6", "--capacity", "16", "--batch", "1", "--seconds", "2",
                               "--fail-on-loss"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 1) << acquire.err() << acquire.out();
    std::map<unsigned, Row> rows = parse_summary(acquire.out());
    ASSERT_EQ(rows.size(), 2u) << acquire.out();
    for (const auto &[c, r] : rows) {
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_GT(r.dropped, 0u);
        // Up to six channels share a frame: 24000 records of each were sent.
        EXPECT_EQ(r.records + r.dropped, 24000u);
        EXPECT_EQ(r.gaps, 0u);
        EXPECT_EQ(r.samples, 16 * r.records);
        size_t lines = 0;
        EXPECT_TRUE(all_hex_lines(out_file(r.dump), lines));
        EXPECT_EQ(lines, r.samples);
        EXPECT_NE(acquire.err().find("channel " + std::to_string(c) + ": " + std::to_string(r.dropped) +
                                     " record(s) dropped by the library"),
                  std::string::npos)
            << acquire.err();
    }
    EXPECT_NE(acquire.err().find("(--fail-on-loss)"), std::string::npos) << acquire.err();
    EXPECT_NE(out_file("run.json").find("\"complete\": false"), std::string::npos);
}

TEST_F(AcquireTool, TheSmallestQueueRunsThroughAndAccountsForEveryRecord) {
    // One channel with a queue of 16 against a paced device. Whether the
    // readers keep pace depends on the machine (bench/ measures that); what
    // the tool decides is that every record is saved or counted as dropped,
    // and that it waits for at most half its queue (AcquireReport).
    start_sim({"--rate", "5000", "--max-frames", "400"});
    ChildProcess acquire(tool({"--channels", "0", "--capacity", "16", "--seconds", "3"}));
    const std::optional<int> status = acquire.wait_exit(milliseconds(60000));
    ASSERT_TRUE(status.has_value()) << "hang guard";
    std::map<unsigned, Row> rows = parse_summary(acquire.out());
    ASSERT_EQ(rows.count(0u), 1u) << acquire.err() << acquire.out();
    EXPECT_EQ(rows[0].records + rows[0].dropped, 400u) << acquire.out();
    // The exit status follows the counts: 3 says that records were dropped.
    EXPECT_EQ(*status, rows[0].dropped > 0 ? 3 : 0) << acquire.err() << acquire.out();
    size_t lines = 0;
    EXPECT_TRUE(all_hex_lines(out_file(rows[0].dump), lines));
    EXPECT_EQ(lines, 16 * rows[0].records);
}

TEST_F(AcquireTool, StopSavesEveryQueuedRecordWhateverTheBatch) {
    // 200 frames, then nothing: batches of 1000 are never filled, yet every
    // record sent reaches the files.
    start_sim({"--fast", "--max-frames", "200"});
    ChildProcess acquire(tool({"--channels", "0-5", "--batch", "1000", "--seconds", "1"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    std::map<unsigned, Row> rows = parse_summary(acquire.out());
    ASSERT_EQ(rows.size(), 6u) << acquire.out();
    for (const auto &[c, r] : rows) {
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_EQ(r.records, 200u);
        size_t lines = 0;
        EXPECT_TRUE(all_hex_lines(out_file(r.dump), lines));
        EXPECT_EQ(lines, 200u * 16);
    }
    EXPECT_NE(acquire.out().find("Complete: every record received was saved."), std::string::npos) << acquire.out();
}

TEST_F(AcquireTool, FileSizeLimitFailsTheRunAndTheSummaryCountsOnlyWhatWasSaved) {
    // Like a full disk: writes beyond 40000 bytes of a file fail.
    start_sim({"--fast", "--max-frames", "1000"});
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 40000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ChildProcess acquire(tool({"--channels", "1,2", "--seconds", "1"}));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    // The first failed write stops the run, with the code of a storage stop.
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 4) << acquire.err() << acquire.out();
    EXPECT_NE(acquire.out().find("stopped (write failed)"), std::string::npos) << acquire.out();
    std::map<unsigned, Row> rows = parse_summary(acquire.out());
    ASSERT_EQ(rows.size(), 2u) << acquire.out();
    for (const auto &[c, r] : rows) {
        SCOPED_TRACE("channel " + std::to_string(c));
        // 1000 records were read; the file holds fewer than that, and the
        // batches that did not fit are not in it: exactly the whole lines
        // the summary counts, none cut off.
        EXPECT_LT(r.records, 1000u);
        std::string text = out_file(r.dump);
        EXPECT_LE(text.size(), 40000u);
        size_t lines = 0;
        EXPECT_TRUE(all_hex_lines(text, lines)) << r.dump << " ends in a cut-off line";
        EXPECT_EQ(text.size(), 7 * lines);
        EXPECT_EQ(r.samples, lines) << "the summary and the file disagree";
        EXPECT_EQ(r.samples, 16 * r.records);
        EXPECT_NE(acquire.err().find("could not be written to " + dir_.path() + "/out/" + r.dump), std::string::npos)
            << acquire.err();
    }
    EXPECT_NE(acquire.out().find("INCOMPLETE"), std::string::npos) << acquire.out();
    EXPECT_NE(out_file("run.json").find("\"complete\": false"), std::string::npos) << out_file("run.json");
}

TEST_F(AcquireTool, UnwritableOutputFailsBeforeConnecting) {
    start_sim();
    // Tests run as root, where permission bits do not stop writes: a file
    // size limit of one byte makes every real write fail (not 0: the thread
    // sanitizer's runtime writes a scratch file at start-up, and that one
    // byte lets it live), and a path below a regular file cannot be created.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    ChildProcess no_space(tool({"--seconds", "1"}));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(no_space.wait_exit(milliseconds(60000)), 1) << no_space.err();
    EXPECT_NE(no_space.err().find("Could not write " + dir_.path() + "/out/run.json"), std::string::npos)
        << no_space.err();

    { std::ofstream(dir_.path() + "/plain-file") << "x"; }
    ChildProcess no_directory(tool({"--output", dir_.path() + "/plain-file/out"}));
    ASSERT_EQ(no_directory.wait_exit(milliseconds(60000)), 1) << no_directory.err();
    EXPECT_NE(no_directory.err().find("cannot use the output directory '" + dir_.path() + "/plain-file/out'"),
              std::string::npos)
        << no_directory.err();
    EXPECT_EQ(no_space.out().find("acquiring"), std::string::npos);
    EXPECT_EQ(sim_->log().find("client connected"), std::string::npos) << sim_->log();
}

TEST_F(AcquireTool, CtrlCStopsCleanlyWithCompleteDumpFiles) {
    start_sim();
    ChildProcess acquire(tool({"--seconds", "0"})); // until interrupted
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    ASSERT_TRUE(sim_->wait_for_log("run 1 started"));
    std::this_thread::sleep_for(milliseconds(400));
    acquire.send_signal(SIGINT);
    EXPECT_TRUE(acquire.wait_for_err("stopping...", milliseconds(30000))) << acquire.err();
    ASSERT_EQ(acquire.wait_exit(milliseconds(30000)), 0) << acquire.err() << acquire.out();
    std::string out = acquire.out();
    EXPECT_NE(out.find("stopped (interrupted)"), std::string::npos) << out;
    EXPECT_NE(out.find("Complete: every record received was saved."), std::string::npos) << out;
    EXPECT_NE(out.find("acquisition off, disconnected"), std::string::npos) << out;
    std::map<unsigned, Row> rows = parse_summary(out);
    ASSERT_EQ(rows.size(), 12u) << out;
    expect_plausible(rows, 1000);
    EXPECT_TRUE(sim_->wait_for_log("command 5 (power config) {\"daq_status\":0}: 200"));
    EXPECT_TRUE(sim_->wait_for_log("client disconnected"));
}

TEST_F(AcquireTool, SecondCtrlCStillSwitchesAcquisitionOffAndDisconnects) {
    start_sim();
    ChildProcess acquire(tool({"--seconds", "0", "--channels", "0-3"}));
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    ASSERT_TRUE(sim_->wait_for_log("run 1 started"));
    acquire.send_signal(SIGINT);
    ASSERT_TRUE(acquire.wait_for_err("stopping...", milliseconds(5000))) << acquire.err();
    acquire.send_signal(SIGINT);
    ASSERT_EQ(acquire.wait_exit(milliseconds(30000)), 130) << acquire.err() << acquire.out();
    EXPECT_TRUE(sim_->wait_for_log("command 5 (power config) {\"daq_status\":0}: 200"));
    EXPECT_TRUE(sim_->wait_for_log("client disconnected"));
    EXPECT_NE(out_file("run.json").find("\"complete\": false"), std::string::npos);
    // The verdict follows the counts: records left queued are named, and
    // without any every record received is in the files.
    std::map<unsigned, Row> rows = parse_summary(acquire.out());
    ASSERT_EQ(rows.size(), 4u) << acquire.out();
    bool left_queued = acquire.err().find("still queued when the connection was closed") != std::string::npos;
    EXPECT_NE(acquire.out().find(left_queued ? "INCOMPLETE: not every record received was saved."
                                             : "INCOMPLETE: stopped at once; every record received by then was saved."),
              std::string::npos)
        << acquire.out() << acquire.err();
    for (const auto &[c, r] : rows) {
        size_t lines = 0;
        EXPECT_TRUE(all_hex_lines(out_file(r.dump), lines)) << r.dump;
        EXPECT_EQ(lines, r.samples) << r.dump;
    }
}

TEST_F(AcquireTool, AFailedRunSaysWhatFailedAndWhatWasSaved) {
    struct Case {
        const char *name;
        std::vector<std::string> sim_args, tool_args;
        const char *stopped;
    };
    const Case cases[] = {
        // The device ends the data connection: stopped and saved, but failed.
        {"data connection closed", {"--fault-close-data-after", "5"}, {"--seconds", "30"},
         "acquisition off, disconnected"},
        // The power-off reply never comes (login, 12 channel switches and the
        // power-on are the 14 replies before it): the device may still acquire.
        {"power off unanswered",
         {"--keepalive-interval", "60000", "--fault-stall-command-after", "14"},
         {"--channels", "0", "--seconds", "0.5"},
         "acquisition may still be on, disconnected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_.reset();
        // A directory of its own for each run: a run is never written over another.
        std::filesystem::remove_all(dir_.path() + "/out");
        start_sim(c.sim_args);
        ChildProcess acquire(tool(c.tool_args));
        ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 1) << acquire.err() << acquire.out();
        std::string out = acquire.out();
        EXPECT_NE(out.find(c.stopped), std::string::npos) << out;
        EXPECT_NE(out.find("INCOMPLETE: the run failed (see above), but every record received was saved."),
                  std::string::npos)
            << out;
        std::map<unsigned, Row> rows = parse_summary(out);
        ASSERT_FALSE(rows.empty()) << out;
        for (const auto &[channel, r] : rows) {
            size_t lines = 0;
            EXPECT_TRUE(all_hex_lines(out_file(r.dump), lines)) << r.dump;
            EXPECT_EQ(lines, r.samples) << r.dump;
        }
        EXPECT_NE(out_file("run.json").find("\"complete\": false"), std::string::npos);
    }
}


TEST_F(AcquireTool, RunJsonRecordsAKnownRun) {
    start_sim({"--fast", "--max-frames", "160"});
    ChildProcess acquire(tool({"--channels", " 2, 3", "--records", "50", "--capacity", "1000", "--batch", "8",
                               "--iepe", "ON:2", "--coupling", "1:2", "--sample-mode", "4:all", "--mode-ab", "1,0",
                               "--buffer", "8", "--voltage-current", "1:3"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    // What reached the simulator, before acquisition started.
    for (const char *line : {"command 3 (buffer config) {\"buffer\":1.000000}: 200",
                             "{\"sample_A\":1,\"sample_B\":0}: 200", "{\"channel_num\":11,\"mode\":4}: 200",
                             "{\"channel_num\":3,\"voltage_current\":1}: 200",
                             "{\"channel_num\":2,\"iepe\":1,\"coupling\":1,\"voltage_current\":0}: 200"})
        EXPECT_NE(sim_->log().find(line), std::string::npos) << line << "\n" << sim_->log();
    EXPECT_LT(sim_->log().find("{\"channel_num\":2,\"iepe\":1"), sim_->log().find("{\"daq_status\":1}"));

    std::string text = out_file("run.json");
    cJSON *run = cJSON_Parse(text.c_str());
    ASSERT_NE(run, nullptr) << text;
    EXPECT_TRUE(cJSON_IsTrue(member(run, "complete"))) << text;
    EXPECT_EQ(text_of(run, "stop_reason"), "record limit reached");
    EXPECT_EQ(text_of(run, "host"), sim_->host());
    EXPECT_EQ(number_of(run, "data_port"), 25556);
    EXPECT_EQ(text_of(run, "user"), "daq");
    EXPECT_EQ(text.find(sim_->password()), std::string::npos) << "the password must not be stored";
    EXPECT_EQ(number_of(run, "queue_capacity"), 1000);
    EXPECT_EQ(number_of(run, "batch"), 8);
    EXPECT_EQ(text_of(run, "start_time").size(), 20u);
    EXPECT_EQ(text_of(run, "end_time").back(), 'Z');
    EXPECT_EQ(cJSON_GetArraySize(member(run, "channels")), 2);
    bool iepe_recorded = false;
    const cJSON *setting = nullptr;
    cJSON_ArrayForEach(setting, member(run, "settings")) {
        if (text_of(setting, "call") == "daq_iepe_coupling_config")
            iepe_recorded = number_of(setting, "channel_num") == 2 && number_of(setting, "iepe") == 1 &&
                            number_of(setting, "coupling_mode") == 1 && text_of(setting, "status") == "DAQ_OK";
    }
    EXPECT_TRUE(iepe_recorded) << text;
    ASSERT_EQ(cJSON_GetArraySize(member(run, "results")), 2) << text;
    const cJSON *result = nullptr;
    std::map<unsigned, Row> rows = parse_summary(acquire.out());
    cJSON_ArrayForEach(result, member(run, "results")) {
        unsigned c = static_cast<unsigned>(number_of(result, "channel"));
        SCOPED_TRACE("channel " + std::to_string(c));
        // Exactly the limit is saved; what arrived beyond it is counted.
        EXPECT_EQ(number_of(result, "records_saved"), 50);
        EXPECT_EQ(number_of(result, "samples_saved"), 50 * 16);
        EXPECT_EQ(number_of(result, "records_beyond_limit"), 110);
        EXPECT_EQ(number_of(result, "records_dropped"), 0);
        EXPECT_EQ(number_of(result, "frame_counter_gaps"), 0);
        EXPECT_EQ(number_of(result, "dump_errors"), 0);
        const cJSON *files = member(result, "dump_files");
        ASSERT_EQ(cJSON_GetArraySize(files), 1);
        const cJSON *file = cJSON_GetArrayItem(files, 0);
        EXPECT_EQ(text_of(file, "name"), rows[c].dump);
        EXPECT_EQ(number_of(file, "records"), 50);
        EXPECT_EQ(out_file(text_of(file, "name")).size(), 50u * 16 * 7);
    }
    cJSON_Delete(run);
}

TEST_F(AcquireTool, AKilledRunLeavesARunJsonSayingItIsIncomplete) {
    start_sim();
    ChildProcess acquire(tool({"--seconds", "0", "--channels", "5"}));
    ASSERT_TRUE(acquire.wait_for_out("acquiring channel", milliseconds(30000))) << acquire.err();
    acquire.send_signal(SIGKILL);
    acquire.wait_exit(milliseconds(30000));
    std::string text = out_file("run.json");
    cJSON *run = cJSON_Parse(text.c_str());
    ASSERT_NE(run, nullptr) << text;
    EXPECT_TRUE(cJSON_IsFalse(member(run, "complete"))) << text;
    EXPECT_TRUE(cJSON_IsFalse(member(run, "finished"))) << text;
    EXPECT_EQ(text_of(run, "stop_reason"), "not finished");
    EXPECT_EQ(cJSON_GetArraySize(member(run, "channels")), 1);
    cJSON_Delete(run);
}

// The tool's standard error on a pseudo-terminal of the given TERM: what it wrote there.
std::string acquire_on_a_terminal(ChildProcess::Spec spec, const char *term, std::string &out, int &code) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    spec.stderr_fd = slave;
    spec.env["TERM"] = term;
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
    code = acquire.wait_exit(milliseconds(60000)).value_or(-1);
    reader.join();
    ::close(master);
    out = acquire.out();
    return screen;
}

TEST_F(AcquireTool, ProgressLineOnATerminal) {
    start_sim();
    std::string out;
    int code = -1;
    std::string screen = acquire_on_a_terminal(tool({"--seconds", "1.2", "--channels", "2-4"}), "xterm", out, code);
    EXPECT_EQ(code, 0) << out;
    // Rewritten in place: carriage return and erase-line, the records and the
    // sample rate per channel (three channels' counts do not fit 80 columns
    // beside the rest: their range does), the overflow state, the free space.
    EXPECT_NE(screen.find("\r\033[K"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" records ("), std::string::npos) << screen;
    EXPECT_NE(screen.find("samples/s) per channel | no overflow"), std::string::npos) << screen;
    EXPECT_NE(screen.find("| free "), std::string::npos) << screen;
    EXPECT_EQ(parse_summary(out).size(), 3u) << out;
}

TEST_F(AcquireTool, ProgressLineOnATerminalWithoutEscapeSequencesIsPlainText) {
    start_sim();
    std::string out;
    int code = -1;
    std::string screen = acquire_on_a_terminal(tool({"--seconds", "1.2", "--channels", "2-4"}), "dumb", out, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(screen.find('\033'), std::string::npos) << screen;
    // Each line is written over the last one whole, padded with blanks to the
    // width (80 columns on a fresh pseudo-terminal, or 79 when it tells none):
    // no rest of a longer line stays visible.
    std::vector<std::string> lines;
    for (size_t start = screen.find('\r'); start != std::string::npos;) {
        size_t next = screen.find('\r', start + 1);
        lines.push_back(screen.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
        start = next;
    }
    ASSERT_GE(lines.size(), 2u) << screen;
    size_t width = lines.front().size();
    EXPECT_GE(width, 79u) << screen;
    for (const std::string &line : lines)
        if (!line.empty() && line.find('\n') == std::string::npos) EXPECT_EQ(line.size(), width) << '"' << line << '"';
    EXPECT_NE(screen.find("samples/s) per channel | no overflow"), std::string::npos) << screen;
}

TEST_F(AcquireTool, JunkOnTheDataLinkIsReportedInTheSummaryAndRunJson) {
    start_sim({"--fault-junk-data-every", "2"});
    ChildProcess acquire(tool({"--seconds", "0.5", "--channels", "0"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    cJSON *run = cJSON_Parse(out_file("run.json").c_str());
    ASSERT_NE(run, nullptr);
    int64_t skipped = number_of(run, "bytes_skipped");
    EXPECT_EQ(number_of(run, "packets_skipped"), 0);
    cJSON_Delete(run);
    // Seven junk bytes after every second packet, each skipped by the library.
    EXPECT_GT(skipped, 0);
    EXPECT_EQ(skipped % 7, 0);
    EXPECT_NE(acquire.out().find("data link: " + std::to_string(skipped) +
                                 " byte(s) without a packet marker skipped (junk on the connection)"),
              std::string::npos)
        << acquire.out();
}

TEST_F(AcquireTool, StatusLinesWithoutATerminal) {
    // Standard error is a pipe here, as in a log: a status line now and
    // then, with the time, the counts, the rate, the losses, the free space
    // and the file being written; never the terminal's control characters.
    start_sim();
    ChildProcess acquire(tool({"--seconds", "1.5", "--channels", "2,3", "--status-interval", "0.4"}));
    ASSERT_EQ(acquire.wait_exit(milliseconds(60000)), 0) << acquire.err() << acquire.out();
    std::string err = acquire.err();
    EXPECT_GE(count_of(err, "daq-acquire: status: "), 2u) << err;
    EXPECT_EQ(err.find("\033[K"), std::string::npos) << err;
    for (const std::string &line : split_lines(err)) {
        if (line.find("status: ") == std::string::npos) continue;
        EXPECT_NE(line.find(" records saved ("), std::string::npos) << line;
        EXPECT_NE(line.find("samples/s) per channel | no overflow | free "), std::string::npos) << line;
        EXPECT_NE(line.find("| data_ch2_"), std::string::npos) << line;
        EXPECT_NE(line.find(".txt +1"), std::string::npos) << line;
    }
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
    // A failure ends the run at once: no drain waits out its limit for records that can no longer come.
    EXPECT_EQ(acquire.err().find("the drain was cut short"), std::string::npos) << acquire.err();
    // A mistyped command leaves nothing that would refuse the same directory once it is typed right.
    if (c.exit_code == 2) EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/out/run.json"));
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
                    {"failed on the wire (DAQ_ERR_LINK)"}},
        FailureCase{"SecondsNotANumber", false, {}, {"--seconds", "abc"}, {}, 2,
                    {"daq-acquire: --seconds: 'abc' is not a number of seconds (0 or more, for example 2.5)"}},
        FailureCase{"EmptyPassword", true, {}, {}, {{"DAQ_PASSWORD", ""}}, 2,
                    {"the environment variable DAQ_PASSWORD is empty"}},
        FailureCase{"CapacityBelowOnePacket", false, {}, {"--capacity", "10", "--batch", "64"}, {}, 2,
                    {"daq-acquire: --capacity: '10' is too small: a queue must hold at least 16 records"}},
        FailureCase{"CapacityAboveTheLibrarysMaximum", false, {}, {"--capacity", "600000"}, {}, 2,
                    {"daq-acquire: --capacity: '600000' is not a whole number from 16 to 500000"}},
        FailureCase{"UnknownOption", false, {}, {"--bogus"}, {}, 2,
                    {"daq-acquire: The following argument was not expected: --bogus",
                     "daq-acquire --help lists every option."}},
        // A name is looked up before connecting; nothing listens there for this test.
        FailureCase{"HostName", false, {}, {"--host", "localhost", "--port", "9"}, {}, 1,
                    {"Could not connect to localhost (127.0.0.1) (data port 9"}},
        FailureCase{"BrokerPasswordMissing", false, {}, {"--publish", "mqtt://sensor@127.0.0.1:1883/lab"},
                    {{"DAQ_MQTT_PASSWORD", std::nullopt}}, 2,
                    {"no password for the broker user sensor: set the environment variable DAQ_MQTT_PASSWORD"}},
        FailureCase{"NoDataPackets", true, {"--max-frames", "16"}, {"--idle-timeout", "1", "--seconds", "30"}, {}, 1,
                    {"No data packet arrived for 1.", "although the data connection is open"}}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

} // namespace
