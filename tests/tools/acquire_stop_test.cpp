// How a daq-acquire run ends, one case per cause of the stop: the exit code,
// the verdict, run.json, and the dump files checked sample by sample against
// what the simulator says it sent. Then two runs into one directory, and two
// writers of one run.json.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <hdf5.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "run/run_record.h"
#include "signal_model.h"
#include "run_json_reading.h"
#include "test_env.h"
#include "test_socket.h"

namespace {

using namespace daq_test;
using std::chrono::milliseconds;


// Frames the simulator's run 1 made, from its log; -1 when it did not say.
long long frames_sent(const std::string &log) {
    std::smatch m;
    if (std::regex_search(log, m, std::regex("run 1 stopped after ([0-9]+) frames"))) return std::stoll(m[1]);
    return -1;
}

// The samples of one channel in an HDF5 recording, as a reader of the file finds them (a plain reader, or
// one of the single-writer mode, the only one that opens a file being written); nothing when the file or the
// channel cannot be read.
std::optional<std::vector<int32_t>> hdf5_samples(const std::string &path, unsigned channel, uint64_t &records,
                                                 bool while_written = false) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t file = H5Fopen(path.c_str(), while_written ? H5F_ACC_RDONLY | H5F_ACC_SWMR_READ : H5F_ACC_RDONLY,
                         H5P_DEFAULT);
    if (file < 0) return std::nullopt;
    char name[32];
    std::snprintf(name, sizeof name, "ch%02u/samples", channel);
    std::optional<std::vector<int32_t>> out;
    hid_t samples = H5Dopen2(file, name, H5P_DEFAULT);
    std::snprintf(name, sizeof name, "ch%02u/records", channel);
    hid_t record_rows = H5Dopen2(file, name, H5P_DEFAULT);
    if (samples >= 0 && record_rows >= 0) {
        hsize_t size = 0, rows = 0;
        hid_t space = H5Dget_space(samples), row_space = H5Dget_space(record_rows);
        H5Sget_simple_extent_dims(space, &size, nullptr);
        H5Sget_simple_extent_dims(row_space, &rows, nullptr);
        H5Sclose(space);
        H5Sclose(row_space);
        std::vector<int32_t> values(size);
        if (size == 0 || H5Dread(samples, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0)
            out = std::move(values);
        records = rows;
    }
    if (samples >= 0) H5Dclose(samples);
    if (record_rows >= 0) H5Dclose(record_rows);
    H5Fclose(file);
    return out;
}

// A listener on the test's own address that never accepts: a connect to it
// waits for the device to answer, which never happens.
class SilentListener {
  public:
    explicit SilentListener(const std::string &host) {
        for (uint16_t port : {uint16_t(25555), uint16_t(25556)}) {
            daq_test::socket_failure failure{};
            const daq_test::test_socket listener = daq_test::bind_tcp(host, port, true, &failure);
            if (listener == daq_test::NO_TEST_SOCKET) {
                ok_ = false;
                problem_ += host + ":" + std::to_string(port) +
                            (failure == daq_test::socket_failure::ADDRESS_IN_USE ? " in use; " : " not bound; ");
            } else
                listeners_.push_back(listener);
        }
    }
    ~SilentListener() {
        for (daq_test::test_socket listener : listeners_)
            daq_test::close_socket(listener);
    }
    bool ok() const { return ok_; }
    const std::string &problem() const { return problem_; }

  private:
    std::vector<daq_test::test_socket> listeners_;
    std::string problem_;
    bool ok_ = true;
};

enum class Action {
    none,
    interrupt_while_acquiring, // SIGINT once the simulator's run started
    terminate_while_connecting, // SIGTERM once the tool waits for a device that never answers
    write_limit,               // a file size limit the dump files run into
    small_file_system,         // the output on a file system of 3 MB
};

struct StopCase {
    const char *name;
    std::vector<std::string> sim_args;
    std::vector<std::string> tool_args;
    Action action;
    int exit_code;
    bool complete;
    const char *stop_reason;
    // Records per channel the files must hold: -1 every record the
    // simulator sent, -2 no check (a write failure keeps only a part), -3
    // none: the run never acquired (no results, no client at the simulator).
    long long records;
    std::vector<std::string> sentences; // on standard error
    bool hdf5 = false; // the run records recording.h5 (--format h5) instead of dump files
    double max_drain_seconds = 0; // the drain ends well before this (0: no check)
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class AcquireStop : public ::testing::TestWithParam<StopCase> {
  protected:
    std::string out_dir() const { return dir_.path() + "/out"; }
    ScopedWorkDir dir_;
};

TEST_P(AcquireStop, ExitCodeVerdictRunJsonAndFilesAgree) {
    const StopCase &c = GetParam();
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SilentListener> silent;
    std::string host;
    if (c.action == Action::terminate_while_connecting) {
        host = unique_loopback_address();
        silent = std::make_unique<SilentListener>(host);
        ASSERT_TRUE(silent->ok()) << silent->problem();
    } else {
        sim = std::make_unique<SimProcess>(c.sim_args);
        ASSERT_TRUE(sim->ok()) << sim->log();
        host = sim->host();
    }
    const std::vector<unsigned> channels = {0, 4};
    ChildProcess::Spec spec;
    spec.program = DAQ_ACQUIRE_PATH;
    spec.args = {"--host", host, "--channels", "0,4", "--output", out_dir()};
    spec.args.insert(spec.args.end(), c.tool_args.begin(), c.tool_args.end());
    spec.env["DAQ_PASSWORD"] = sim ? sim->password() : "unused";
    std::string copy_dir = dir_.path() + "/copy";
    if (c.action == Action::small_file_system) {
        // A file system of its own, in a mount namespace of the tool's own;
        // the files are copied out before it goes away with the namespace.
        ASSERT_EQ(make_directory(out_dir()), 0);
        ASSERT_EQ(make_directory(copy_dir), 0);
        if (std::system("unshare -rm sh -c 'mount -t tmpfs -o size=1m none /tmp' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no mount namespace here (unshare -rm): the small file system cannot be made";
        std::string command = "mount -t tmpfs -o size=3m none '" + out_dir() + "' && \"$0\" \"$@\"; rc=$?; cp -a '" +
                              out_dir() + "/.' '" + copy_dir + "/'; exit $rc";
        std::vector<std::string> args = {"-rm", "sh", "-c", command, spec.program};
        args.insert(args.end(), spec.args.begin(), spec.args.end());
        spec.program = "/usr/bin/unshare";
        spec.args = args;
    }
    rlimit saved{};
    if (c.action == Action::write_limit) {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 40000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ChildProcess acquire(spec);
    if (c.action == Action::write_limit) ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    if (c.action == Action::interrupt_while_acquiring) {
        ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
        ASSERT_TRUE(sim->wait_for_log("run 1 started"));
        ASSERT_TRUE(sim->wait_for_log("data packet 20 sent"));
        acquire.send_signal(SIGINT);
    }
    if (c.action == Action::terminate_while_connecting) {
        // The provisional run.json comes just before the connect.
        for (int i = 0; i < 3000 && !std::filesystem::exists(out_dir() + "/run.json"); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(out_dir() + "/run.json"));
        acquire.send_signal(SIGTERM);
    }
    std::optional<int> code = acquire.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code.has_value()) << acquire.err();
    EXPECT_EQ(*code, c.exit_code) << acquire.err() << acquire.out();
    for (const std::string &s : c.sentences)
        EXPECT_NE(acquire.err().find(s), std::string::npos) << s << "\n" << acquire.err();
    // A loss sentence says only what was lost, never a count of nothing.
    EXPECT_EQ(acquire.err().find(" 0 batch(es)"), std::string::npos) << acquire.err();
    EXPECT_EQ(acquire.err().find(" 0 record(s)"), std::string::npos) << acquire.err();
    EXPECT_EQ(acquire.err().find("HDF5-DIAG"), std::string::npos) << acquire.err();

    std::string files_dir = c.action == Action::small_file_system ? copy_dir : out_dir();
    std::string text = read_whole(files_dir + "/run.json");
    Json run(text);
    ASSERT_NE(run.root, nullptr) << text;
    EXPECT_TRUE(cJSON_IsTrue(member(run.root, "finished"))) << text;
    EXPECT_EQ(cJSON_IsTrue(member(run.root, "complete")), c.complete) << text;
    EXPECT_EQ(text_of(run.root, "stop_reason"), c.stop_reason) << text;
    if (c.max_drain_seconds > 0) EXPECT_LT(number_of(run.root, "drain_seconds"), c.max_drain_seconds) << text;
    if (c.exit_code == 0) {
        EXPECT_NE(acquire.out().find("Complete: every record received was saved."), std::string::npos);
    } else if (c.records != -3) {
        EXPECT_NE(acquire.out().find("INCOMPLETE"), std::string::npos) << acquire.out();
    }
    // Every call sent is recorded; a power on is always followed by a power off.
    bool power_on = false, power_off = false;
    const cJSON *setting = nullptr;
    cJSON_ArrayForEach(setting, member(run.root, "settings")) {
        if (text_of(setting, "call") != "daq_power_config") continue;
        (number_of(setting, "daq_status") == 1 ? power_on : power_off) = true;
    }
    EXPECT_EQ(power_on, power_off) << text;

    if (c.records == -3) {
        EXPECT_EQ(cJSON_GetArraySize(member(run.root, "results")), 0) << text;
        if (sim) EXPECT_EQ(sim->log().find("client connected"), std::string::npos) << sim->log();
        return;
    }
    ASSERT_TRUE(sim->wait_for_log("client disconnected"));
    long long sent = frames_sent(sim->log());
    ASSERT_EQ(cJSON_GetArraySize(member(run.root, "results")), 2) << text;
    const cJSON *result = nullptr;
    cJSON_ArrayForEach(result, member(run.root, "results")) {
        unsigned channel = static_cast<unsigned>(number_of(result, "channel"));
        SCOPED_TRACE("channel " + std::to_string(channel));
        long long saved_records = static_cast<long long>(number_of(result, "records_saved"));
        if (c.records == -1) {
            // Two channels fit one frame: one record of each per frame.
            ASSERT_GE(sent, 0) << sim->log();
            EXPECT_EQ(saved_records, sent);
        } else if (c.records >= 0) {
            EXPECT_EQ(saved_records, c.records);
            EXPECT_EQ(number_of(result, "records_beyond_limit"), sent - c.records);
        }
        daq_sim::SignalParams params;
        for (size_t i = 0; i + 1 < c.sim_args.size(); ++i)
            if (c.sim_args[i] == "--rate") params.rate_hz = static_cast<uint32_t>(std::stoul(c.sim_args[i + 1]));
        if (c.hdf5) {
            // The recording reads, and holds exactly what the run says it saved, the run's first samples.
            uint64_t file_records = 0;
            auto values = hdf5_samples(files_dir + "/recording.h5", channel, file_records);
            ASSERT_TRUE(values.has_value()) << "recording.h5 cannot be read";
            EXPECT_GT(saved_records, 0);
            EXPECT_EQ(static_cast<long long>(file_records), saved_records);
            ASSERT_EQ(static_cast<long long>(values->size()), static_cast<long long>(number_of(result, "samples_saved")));
            ASSERT_EQ(static_cast<long long>(values->size()), saved_records * 16);
            for (size_t n = 0; n < values->size(); ++n) {
                uint32_t word = static_cast<uint32_t>(daq_sim::sample_value(channel, n, params)) & 0xFFFFFFu;
                int32_t expected = word & 0x800000u ? static_cast<int32_t>(word) - 0x1000000 : static_cast<int32_t>(word);
                if ((*values)[n] != expected) {
                    ADD_FAILURE() << "sample " << n << " differs from what was sent";
                    break;
                }
            }
            const cJSON *segment = cJSON_GetArrayItem(member(cJSON_GetArrayItem(member(run.root, "recordings"), 0),
                                                             "segments"), 0);
            const cJSON *entry = nullptr;
            cJSON_ArrayForEach(entry, member(segment, "channels")) if (number_of(entry, "channel") == channel)
                EXPECT_EQ(number_of(entry, "samples"), static_cast<double>(values->size()));
            continue;
        }
        // The files hold exactly the samples saved, the run's first ones, in order.
        const cJSON *files = member(result, "dump_files");
        std::string samples;
        const cJSON *file = nullptr;
        cJSON_ArrayForEach(file, files) samples += read_whole(files_dir + "/" + text_of(file, "name"));
        ASSERT_EQ(samples.size(), static_cast<size_t>(saved_records) * 16 * 7);
        for (long long n = 0; n < saved_records * 16; ++n) {
            char expected[8];
            std::snprintf(expected, sizeof expected, "%06x\n",
                          static_cast<uint32_t>(daq_sim::sample_value(channel, static_cast<uint64_t>(n), params)) &
                              0xFFFFFFu);
            if (samples.compare(static_cast<size_t>(n) * 7, 7, expected) != 0) {
                ADD_FAILURE() << "sample " << n << " differs from what was sent";
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, AcquireStop,
    ::testing::Values(
        StopCase{"TimeLimit", {}, {"--seconds", "0.5"}, Action::none, 0, true, "time limit reached", -1, {}},
        StopCase{"RecordLimit",
                 {"--fast", "--max-frames", "700"},
                 {"--records", "300", "--batch", "128"},
                 Action::none,
                 0,
                 true,
                 "record limit reached",
                 300,
                 {"channel 0: 400 more record(s) arrived after the record limit and were not kept."}},
        StopCase{"CtrlC", {"--verbose"}, {"--seconds", "0"}, Action::interrupt_while_acquiring, 0, true, "interrupted", -1, {}},
        StopCase{"SigtermWhileConnecting",
                 {},
                 {"--seconds", "1"},
                 Action::terminate_while_connecting,
                 130,
                 false,
                 "interrupted before the acquisition began",
                 -3,
                 {"interrupted while connecting"}},
        StopCase{"MinFreeBeforeTheStart",
                 {},
                 {"--min-free", "100%"},
                 Action::none,
                 4,
                 false,
                 "free space below --min-free",
                 -3,
                 {"the run did not start"}},
        StopCase{"MinFreeReached",
                 {"--rate", "100000"},
                 {"--seconds", "30", "--min-free", "2M"},
                 Action::small_file_system,
                 4,
                 false,
                 "free space below --min-free",
                 -2,
                 {"less than --min-free 2.0 MB: the run stopped before it is full"}},
        // The disk fills under an HDF5 recording: the file reads to what the run says it saved, run.json
        // gets its final record all the same (in the space it kept from the start), and HDF5's take-down at
        // exit finds nothing half-closed.
        StopCase{"SmallFileSystemHdf5",
                 {"--rate", "100000"},
                 {"--seconds", "30", "--format", "h5", "--min-free", "0"},
                 Action::small_file_system,
                 4,
                 false,
                 "write failed",
                 -2,
                 {"recording.h5. Check the free space"},
                 true},
        StopCase{"WriteFailure",
                 {"--fast", "--max-frames", "1000"},
                 {"--seconds", "5"},
                 Action::write_limit,
                 4,
                 false,
                 "write failed",
                 -2,
                 {"The run stopped there (--on-write-error continue goes on instead)"}},
        StopCase{"WriteFailureGoingOn",
                 {"--fast", "--max-frames", "1000"},
                 {"--seconds", "1", "--on-write-error", "continue"},
                 Action::write_limit,
                 4,
                 false,
                 "time limit reached",
                 -2,
                 {"record(s) read are not in the file"}},
        // The power off is answered after 300 ms, while the data goes on: a
        // queue of 64 overflows unless the readers still read meanwhile.
        StopCase{"SlowPowerOff",
                 {"--fault-reply-delay", "300", "--fault-reply-delay-type", "5"},
                 {"--seconds", "0.5", "--capacity", "64"},
                 Action::none,
                 0,
                 true,
                 "time limit reached",
                 -1,
                 {}},
        // Everything reaches the tool 3.5 s after it was sent: after the
        // power off the drain waits for the 3.5 s still on the way, not a
        // fixed time.
        StopCase{"LaggingDataLink", {"--fault-data-lag", "3500"}, {"--seconds", "4"}, Action::none, 0, true,
                 "time limit reached", -1, {}},
        // The command connection ends after the power on (login, 12 channel switches, power on): the power
        // off cannot be sent, the device goes on sending, and the drain ends after a short bound instead of
        // waiting its 30 s limit for a quiet that never comes.
        StopCase{"PowerOffCannotBeSent",
                 {"--fault-close-command-after", "14"},
                 {"--seconds", "0.5"},
                 Action::none,
                 1,
                 false,
                 "time limit reached",
                 -2,
                 {"Could not send stopping acquisition (power off)",
                  "Acquisition could not be switched off, so the data never goes quiet: the drain stopped"},
                 false,
                 10},
        StopCase{"DeviceNeverQuiet",
                 {"--fault-ignore-power-off"},
                 {"--seconds", "0.5", "--drain-limit", "1"},
                 Action::none,
                 3,
                 false,
                 "time limit reached",
                 -2,
                 {"did not go quiet within 1.0 s after acquisition was switched off"}},
        // The device starts acquiring but answers the power on with an
        // error: what it sent is still saved, and the power off recorded.
        StopCase{"FailedPowerOn",
                 {"--fault-power-on-error", "--fast", "--max-frames", "400"},
                 {},
                 Action::none,
                 1,
                 false,
                 "configuration failed",
                 -1,
                 {"starting acquisition (power on)"}}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// A writer stuck in a write, as on a frozen file system: the tool's test fixture
// DAQ_ACQUIRE_TEST_STALL_WRITER_AFTER makes the HDF5 writer thread stick in a call that never returns, holding
// what a write holds. The time limit and a second interrupt still end the run after a short grace, naming the
// hung writer, with run.json final and a recording that holds what its last flush wrote.
struct StallCase {
    const char *name;
    bool interrupt_twice; // else the time limit ends the run
    int exit_code;
    const char *stop_reason;
};
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }
// How a run with a stalled writer ends, for each kind of stall.
const StallCase kStallCases[] = {
    {"TimeLimit", false, 4, "time limit reached"},
    {"SecondInterrupt", true, 130, "interrupted twice: stopped without saving the queued records"},
};
std::string stall_case_name(const ::testing::TestParamInfo<StallCase> &info) { return info.param.name; }

class AcquireStalledWriter : public ::testing::TestWithParam<StallCase> {
  protected:
    ScopedWorkDir dir_;
};

TEST_P(AcquireStalledWriter, TheRunStillEndsAndNamesTheHungWriter) {
    const StallCase &c = GetParam();
    SimProcess sim({"--rate", "10000"});
    ASSERT_TRUE(sim.ok()) << sim.log();
    std::string out = dir_.path() + "/out";
    ChildProcess::Spec spec;
    spec.program = DAQ_ACQUIRE_PATH;
    spec.args = {"--host", sim.host(), "--channels", "0,4", "--format", "h5", "--output", out,
                 "--seconds", c.interrupt_twice ? "600" : "1.5"};
    spec.env["DAQ_PASSWORD"] = sim.password();
    spec.env["DAQ_ACQUIRE_TEST_STALL_WRITER_AFTER"] = "1.2";
    ChildProcess acquire(spec);
    if (c.interrupt_twice) {
        // Said while the run goes on; then the second interrupt stops it at once.
        ASSERT_TRUE(acquire.wait_for_err("for a write to " + out + "/recording.h5 to return", milliseconds(60000)))
            << acquire.err();
        acquire.send_signal(SIGTERM);
        ASSERT_TRUE(acquire.wait_for_err("stopping...", milliseconds(30000))) << acquire.err();
        acquire.send_signal(SIGTERM);
    }
    std::optional<int> code = acquire.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code.has_value()) << "the run did not end: " << acquire.err();
    EXPECT_EQ(*code, c.exit_code) << acquire.err() << acquire.out();
    EXPECT_NE(acquire.err().find("The h5 recording writer hung in a write to " + out + "/recording.h5"),
              std::string::npos)
        << acquire.err();
    std::string text = read_whole(out + "/run.json");
    Json run(text);
    ASSERT_NE(run.root, nullptr) << text;
    EXPECT_TRUE(cJSON_IsTrue(member(run.root, "finished"))) << text;
    EXPECT_EQ(text_of(run.root, "stop_reason"), c.stop_reason) << text;
    const cJSON *result = nullptr;
    cJSON_ArrayForEach(result, member(run.root, "results")) {
        unsigned channel = static_cast<unsigned>(number_of(result, "channel"));
        uint64_t records = 0;
        auto values = hdf5_samples(out + "/recording.h5", channel, records);
        ASSERT_TRUE(values.has_value()) << "recording.h5 cannot be read";
        EXPECT_EQ(static_cast<double>(values->size()), number_of(result, "samples_saved")) << text;
        EXPECT_EQ(static_cast<double>(records), number_of(result, "records_saved")) << text;
    }
    EXPECT_EQ(cJSON_GetArraySize(member(run.root, "results")), 2) << text;
}

INSTANTIATE_TEST_SUITE_P(Stops, AcquireStalledWriter, ::testing::ValuesIn(kStallCases), stall_case_name);

// An ext4 file system of the test's own: an image loop-mounted in a mount namespace of the tool's (a shell
// runs the tool there and copies its files out before the namespace goes). Needs root and a loop device:
// usable() says whether this machine has them. watchdog: a command run in the namespace 100 s on, should
// the test be killed before it undoes what it did.
struct LoopExt4 {
    std::string image, mount_point, copy_dir;
    LoopExt4(const std::string &dir, const std::string &mount_options)
        : image(dir + "/fs.img"), mount_point(dir + "/mnt"), copy_dir(dir + "/copy"), options(mount_options) {}
    bool usable() const {
        if (::geteuid() != 0 || make_directory(mount_point) != 0 || make_directory(copy_dir) != 0) return false;
        std::string probe = "truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
                            "' && unshare -m --propagation private sh -c \"mount -o " + options + " '" + image +
                            "' '" + mount_point + "' && fsfreeze -f '" + mount_point + "' && fsfreeze -u '" +
                            mount_point + "'\" >/dev/null 2>&1";
        return std::system(probe.c_str()) == 0;
    }
    // The spec of a shell that mounts the file system, runs program with args in it, copies out
    // out_dir's files and exits with the program's status.
    ChildProcess::Spec spec(const std::string &program, const std::vector<std::string> &args, const std::string &out_dir,
                            const std::string &watchdog) const {
        ChildProcess::Spec spec;
        spec.program = "/usr/bin/unshare";
        // The watchdog ends with the program, so that the namespace (and the loop device) goes at once.
        std::string command = "mount -o " + options + " '" + image + "' '" + mount_point +
                              "' || exit 99; (trap 'kill $s; exit' TERM; sleep 100 & s=$!; wait $s; " + watchdog +
                              ") </dev/null >/dev/null 2>&1 & w=$!; \"$0\" \"$@\"; rc=$?; kill $w; fsfreeze -u '" +
                              mount_point + "' 2>/dev/null; cp -a '" + out_dir + "/.' '" + copy_dir + "/'; exit $rc";
        spec.args = {"-m", "--propagation", "private", "sh", "-c", command, program};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        return spec;
    }
    // Runs command in the namespace of the shell (pid).
    int in_namespace(pid_t shell, const std::string &command) const {
        std::string line = "nsenter -t " + std::to_string(shell) + " -m sh -c \"" + command + "\" >/dev/null 2>&1";
        return std::system(line.c_str());
    }
    std::string options;
};

// A frozen file system under the library's dump files (an ext4 image frozen with fsfreeze, in a mount
// namespace of the tool's own): the library writes a dump file inside the reader's call, so the readers
// stick in the library. The time limit and a second interrupt still end the run after a short grace,
// naming each hung dump file; the files hold whole lines up to the freeze. Needs root and a loop device.
class AcquireFrozenDumpFiles : public ::testing::TestWithParam<StallCase> {
  protected:
    ScopedWorkDir dir_;
};

TEST_P(AcquireFrozenDumpFiles, TheRunStillEndsAndNamesTheHungDumpFile) {
    const StallCase &c = GetParam();
    LoopExt4 fs(dir_.path(), "loop");
    if (!fs.usable()) GTEST_SKIP() << "no loop-mounted ext4 that can be frozen here (needs root, a loop device, fsfreeze)";
    const std::string out = fs.mount_point + "/run", copy_dir = fs.copy_dir;
    const std::string thaw_command = "fsfreeze -u '" + fs.mount_point + "'";
    SimProcess sim({"--rate", "10000"});
    ASSERT_TRUE(sim.ok()) << sim.log();
    ChildProcess::Spec spec = fs.spec(DAQ_ACQUIRE_PATH,
                                      {"--host", sim.host(), "--channels", "0,4", "--output", out, "--seconds",
                                       c.interrupt_twice ? "600" : "6"},
                                      out, thaw_command);
    spec.env["DAQ_PASSWORD"] = sim.password();
    ChildProcess acquire(spec);
    // Thawed on every way out of the test, before the child is reaped (its stuck threads end only then).
    auto thaw = [&] { return fs.in_namespace(acquire.pid(), thaw_command); };
    struct Thaw {
        std::function<int()> run;
        ~Thaw() { run(); }
    } thaw_guard{thaw};
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    // Frozen once both dump files hold text, seen through the tool's own mount namespace.
    std::string seen = "/proc/" + std::to_string(acquire.pid()) + "/root" + out;
    auto holding = [&] {
        int files = 0;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(seen, ec))
            if (e.path().filename().string().rfind("data_ch", 0) == 0 && e.file_size(ec) > 0) ++files;
        return files;
    };
    for (int i = 0; i < 3000 && holding() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(holding(), 2) << acquire.err();
    ASSERT_EQ(fs.in_namespace(acquire.pid(), "fsfreeze -f '" + fs.mount_point + "'"), 0);
    if (c.interrupt_twice) {
        // Said while the run goes on; then the second interrupt stops it at once. The tool is the shell's
        // child.
        ASSERT_TRUE(acquire.wait_for_err("for a write to " + out + "/data_ch", milliseconds(30000))) << acquire.err();
        std::string pid = std::to_string(acquire.pid());
        std::istringstream children(read_whole("/proc/" + pid + "/task/" + pid + "/children"));
        pid_t tool = 0;
        for (pid_t child = 0; tool == 0 && children >> child;)
            if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").filename() == "daq-acquire")
                tool = child;
        ASSERT_NE(tool, 0) << "the tool is not the shell's child";
        ASSERT_EQ(::kill(tool, SIGTERM), 0);
        ASSERT_TRUE(acquire.wait_for_err("stopping...", milliseconds(30000))) << acquire.err();
        ASSERT_EQ(::kill(tool, SIGTERM), 0);
    }
    // The end comes while the file system is still frozen: the summary is printed last.
    ASSERT_TRUE(acquire.wait_for_out("INCOMPLETE", milliseconds(30000)))
        << acquire.err() << acquire.out();
    // One thread reads every channel: it hangs in the write of whichever channel it was serving.
    int named = 0;
    for (unsigned channel : {0u, 4u})
        named += acquire.err().find("The reader of channel " + std::to_string(channel) +
                                    " hung in the library's write to its dump file " + out + "/data_ch" +
                                    std::to_string(channel) + "_") != std::string::npos;
    EXPECT_EQ(named, 1) << acquire.err();
    EXPECT_NE(acquire.err().find("could not be written within 2 s either"), std::string::npos) << acquire.err();
    EXPECT_EQ(thaw(), 0);
    std::optional<int> code = acquire.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code.has_value()) << acquire.err();
    EXPECT_EQ(*code, c.exit_code) << acquire.err();
    // The dump files hold whole lines, as flushed before the freeze.
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(copy_dir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("data_ch", 0) != 0) continue;
        ++files;
        std::string text = read_whole(e.path().string());
        EXPECT_GT(text.size(), 0u) << name;
        EXPECT_EQ(text.size() % 7, 0u) << name;
        bool lines = true;
        for (size_t i = 0; i < text.size(); ++i)
            lines = lines && (i % 7 == 6 ? text[i] == '\n' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0);
        EXPECT_TRUE(lines) << name << " holds a line that is not six hex digits";
    }
    EXPECT_EQ(files, 2);
}

INSTANTIATE_TEST_SUITE_P(Stops, AcquireFrozenDumpFiles, ::testing::ValuesIn(kStallCases), stall_case_name);

// The output turns read-only mid-run (ext4 mounted errors=remount-ro, an error triggered): the run stops
// for its files with exit 4, says that run.json could not be finished, and the recording holds what its
// last flush wrote, readable. Its superblock cannot be told that the writing ended: a reader of the
// single-writer mode reads it, and the tool says so.
TEST(AcquireReadOnlyOutput, TheRunStopsWithExitFourAndTheRecordingStaysReadable) {
    ScopedWorkDir dir;
    LoopExt4 fs(dir.path(), "loop,errors=remount-ro");
    if (!fs.usable()) GTEST_SKIP() << "no loop-mounted ext4 here (needs root, a loop device)";
    const std::string out = fs.mount_point + "/run";
    SimProcess sim({"--rate", "10000"});
    ASSERT_TRUE(sim.ok()) << sim.log();
    ChildProcess::Spec spec = fs.spec(DAQ_ACQUIRE_PATH,
                                      {"--host", sim.host(), "--channels", "0,4", "--format", "h5", "--output", out,
                                       "--seconds", "30"},
                                      out, "true");
    spec.env["DAQ_PASSWORD"] = sim.password();
    ChildProcess acquire(spec);
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    // Read-only once the recording holds a flush.
    std::string seen = "/proc/" + std::to_string(acquire.pid()) + "/root" + out + "/recording.h5";
    for (int i = 0; i < 3000; ++i) {
        uint64_t records = 0;
        auto values = hdf5_samples(seen, 0, records, true);
        if (values && !values->empty()) break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(fs.in_namespace(acquire.pid(), "echo 1 > /sys/fs/ext4/\\$(basename \\$(findmnt -n -o SOURCE '" +
                                                 fs.mount_point + "'))/trigger_fs_error"),
              0);
    std::optional<int> code = acquire.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code.has_value()) << acquire.err();
    EXPECT_EQ(*code, 4) << acquire.err() << acquire.out();
    EXPECT_NE(acquire.err().find("run.json still says the run did not finish"), std::string::npos) << acquire.err();
    EXPECT_NE(acquire.err().find(out + "/recording.h5"), std::string::npos) << acquire.err();
    EXPECT_NE(acquire.err().find("h5clear -s"), std::string::npos) << acquire.err();
    uint64_t records = 0;
    auto values = hdf5_samples(fs.copy_dir + "/recording.h5", 0, records, true);
    ASSERT_TRUE(values.has_value()) << "recording.h5 cannot be read";
    EXPECT_GT(values->size(), 0u);
}

TEST(AcquireRuns, ASecondRunIntoTheSameDirectoryIsRefusedAndTheFirstStaysAsItWas) {
    ScopedWorkDir dir;
    SimProcess sim({"--fast", "--max-frames", "100"});
    ASSERT_TRUE(sim.ok()) << sim.log();
    auto run = [&] {
        ChildProcess::Spec spec;
        spec.program = DAQ_ACQUIRE_PATH;
        spec.args = {"--host", sim.host(), "--channels", "3", "--records", "100", "--output", dir.path() + "/out"};
        spec.env["DAQ_PASSWORD"] = sim.password();
        auto child = std::make_unique<ChildProcess>(spec);
        child->wait_exit(milliseconds(60000));
        return child;
    };
    auto first = run();
    ASSERT_EQ(first->wait_exit(milliseconds(1)), 0) << first->err();
    std::map<std::string, std::string> before;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path() + "/out"))
        before[entry.path().filename().string()] = read_whole(entry.path().string());
    auto second = run();
    EXPECT_EQ(second->wait_exit(milliseconds(1)), 2);
    EXPECT_NE(second->err().find("the output directory holds a run already"), std::string::npos) << second->err();
    std::map<std::string, std::string> after;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path() + "/out"))
        after[entry.path().filename().string()] = read_whole(entry.path().string());
    EXPECT_EQ(before, after) << "nothing of the first run may change";
    EXPECT_EQ(count_of(sim.log(), "client connected"), 1u) << "the second run must not connect";
}

TEST(AcquireRuns, TwoWritersOfOneRunJsonNeverTearItNorFailEachOther) {
    ScopedWorkDir dir;
    // Two versions, each long enough that a torn write would show.
    const std::string a = "{\"writer\": \"a\", \"pad\": \"" + std::string(20000, 'a') + "\"}\n";
    const std::string b = "{\"writer\": \"b\", \"pad\": \"" + std::string(20000, 'b') + "\"}\n";
    std::string error;
    ASSERT_TRUE(daq_acquire::write_file_atomically(dir.path(), "run.json", a, error)) << error;
    constexpr int kWrites = 300;
    // One writer in a process of its own (forked before any thread starts),
    // one on a thread here, and a reader.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        for (int i = 0; i < kWrites; ++i) {
            std::string e;
            if (!daq_acquire::write_file_atomically(dir.path(), "run.json", b, e)) ++failures;
        }
        ::_exit(failures == 0 ? 0 : 1);
    }
    std::atomic<bool> writing{true};
    int thread_failures = 0;
    std::thread writer([&] {
        for (int i = 0; i < kWrites; ++i) {
            std::string e;
            if (!daq_acquire::write_file_atomically(dir.path(), "run.json", a, e)) ++thread_failures;
        }
        writing.store(false);
    });
    int reads = 0, torn = 0;
    while (writing.load() || reads < 100) {
        std::string text = read_whole(dir.path() + "/run.json");
        ++reads;
        if (text != a && text != b) ++torn;
    }
    writer.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writes failed";
    EXPECT_EQ(thread_failures, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // No temporary file is left behind.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"run.json"});
}

TEST(AcquireRuns, AnExistingRunJsonIsNeverReplacedByTheFirstWrite) {
    ScopedWorkDir dir;
    std::string error;
    bool existed = false;
    ASSERT_TRUE(daq_acquire::create_file_atomically(dir.path(), "run.json", "first\n", error, existed)) << error;
    EXPECT_FALSE(existed);
    EXPECT_FALSE(daq_acquire::create_file_atomically(dir.path(), "run.json", "second\n", error, existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(dir.read_file("run.json"), "first\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"run.json"});
}

} // namespace
