// daq-acquire --reconnect against daq-sim: a device that restarts in the
// middle of a run, and one that drops the data or the command connection
// while it stays up. The run goes on in the same files; every file (HDF5,
// RF64, W64 with their sidecars) and run.json hold each reconnect's gap, the
// samples of every connection are what the simulator sent, and the time line
// after a gap continues past the samples estimated missing. Then an
// interrupt while reconnecting to no device, or to one that never answers,
// and the same restart without --reconnect.
#include <gtest/gtest.h>

#include <signal.h>

#include <cjson/cJSON.h>
#include <hdf5.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "signal_model.h"
#include "run_json_reading.h"
#include "test_env.h"
#include "test_socket.h"

namespace {

using namespace daq_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kRate = 10000; // the simulator's default, declared with --rate
constexpr unsigned kSamplesPerRecord = 16;
const std::vector<unsigned> kChannels = {0, 4};


// A gap as a file or run.json lists it.
struct FileGap {
    uint64_t sample_index = 0;
    uint64_t missing_records = 0;
    std::string cause;
    bool estimated = false;
    double seconds = 0;
};
bool same_gap(const FileGap &a, const FileGap &b) {
    return a.sample_index == b.sample_index && a.missing_records == b.missing_records && a.cause == b.cause &&
           a.estimated == b.estimated && std::fabs(a.seconds - b.seconds) < 1e-6;
}
std::string describe(const std::vector<FileGap> &gaps) {
    std::string out;
    for (const FileGap &g : gaps)
        out += "{" + std::to_string(g.sample_index) + ", " + std::to_string(g.missing_records) + ", " + g.cause +
               ", " + (g.estimated ? "estimated" : "counted") + ", " + std::to_string(g.seconds) + " s} ";
    return out;
}

std::vector<FileGap> json_gaps(const cJSON *list, std::optional<unsigned> channel) {
    std::vector<FileGap> out;
    const cJSON *g = nullptr;
    cJSON_ArrayForEach(g, list) {
        if (channel && number_of(g, "channel") != *channel) continue;
        FileGap gap;
        gap.sample_index = static_cast<uint64_t>(number_of(g, "sample_index"));
        gap.missing_records = static_cast<uint64_t>(number_of(g, "missing_records"));
        gap.cause = text_of(g, "cause");
        gap.estimated = cJSON_IsTrue(member(g, "estimated"));
        gap.seconds = number_of(g, "seconds");
        out.push_back(gap);
    }
    return out;
}

struct RecordRow {
    uint64_t first_sample;
    uint32_t sequence_num;
    uint32_t frame_head0;
};

// One channel of recording.h5 as a reader of the file finds it.
struct Hdf5Channel {
    std::vector<int32_t> samples;
    std::vector<RecordRow> records;
    std::vector<FileGap> gaps;
};

std::optional<Hdf5Channel> read_hdf5(const std::string &path, unsigned channel) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return std::nullopt;
    Hdf5Channel out;
    bool ok = true;
    auto rows_of = [](hid_t set) {
        hsize_t size = 0;
        hid_t space = H5Dget_space(set);
        H5Sget_simple_extent_dims(space, &size, nullptr);
        H5Sclose(space);
        return size;
    };
    char name[32];
    std::snprintf(name, sizeof name, "ch%02u/samples", channel);
    hid_t samples = H5Dopen2(file, name, H5P_DEFAULT);
    ok = ok && samples >= 0;
    if (ok) {
        out.samples.resize(rows_of(samples));
        ok = out.samples.empty() ||
             H5Dread(samples, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.samples.data()) >= 0;
        H5Dclose(samples);
    }
    std::snprintf(name, sizeof name, "ch%02u/records", channel);
    hid_t records = ok ? H5Dopen2(file, name, H5P_DEFAULT) : -1;
    ok = ok && records >= 0;
    if (ok) {
        hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(RecordRow));
        H5Tinsert(type, "first_sample", HOFFSET(RecordRow, first_sample), H5T_NATIVE_UINT64);
        H5Tinsert(type, "sequence_num", HOFFSET(RecordRow, sequence_num), H5T_NATIVE_UINT32);
        H5Tinsert(type, "frame_head0", HOFFSET(RecordRow, frame_head0), H5T_NATIVE_UINT32);
        out.records.resize(rows_of(records));
        ok = out.records.empty() || H5Dread(records, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.records.data()) >= 0;
        H5Tclose(type);
        H5Dclose(records);
    }
    hid_t gaps = ok ? H5Dopen2(file, "gaps", H5P_DEFAULT) : -1;
    ok = ok && gaps >= 0;
    if (ok) {
        struct Row {
            uint32_t channel;
            uint64_t sample_index;
            uint64_t missing_records;
            char cause[16];
            uint8_t estimated;
            double seconds;
        };
        hid_t text = H5Tcopy(H5T_C_S1);
        H5Tset_size(text, sizeof(Row::cause));
        hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Row));
        H5Tinsert(type, "channel", HOFFSET(Row, channel), H5T_NATIVE_UINT32);
        H5Tinsert(type, "sample_index", HOFFSET(Row, sample_index), H5T_NATIVE_UINT64);
        H5Tinsert(type, "missing_records", HOFFSET(Row, missing_records), H5T_NATIVE_UINT64);
        H5Tinsert(type, "cause", HOFFSET(Row, cause), text);
        H5Tinsert(type, "estimated", HOFFSET(Row, estimated), H5T_NATIVE_UINT8);
        H5Tinsert(type, "seconds", HOFFSET(Row, seconds), H5T_NATIVE_DOUBLE);
        std::vector<Row> rows(rows_of(gaps));
        ok = rows.empty() || H5Dread(gaps, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) >= 0;
        for (const Row &r : rows)
            if (r.channel == channel)
                out.gaps.push_back(FileGap{r.sample_index, r.missing_records,
                                           std::string(r.cause, strnlen(r.cause, sizeof r.cause)), r.estimated != 0,
                                           r.seconds});
        H5Tclose(type);
        H5Tclose(text);
        H5Dclose(gaps);
    }
    H5Fclose(file);
    if (!ok) return std::nullopt;
    return out;
}

// The counts of a 24-bit RF64 or W64 recording; nothing when it cannot be read.
std::optional<std::vector<int32_t>> read_sound(const std::string &path) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return std::nullopt;
    std::vector<int> values(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_count_t got = sf_readf_int(file, values.data(), info.frames);
    sf_close(file);
    if (got != info.frames || info.channels != 1) return std::nullopt;
    std::vector<int32_t> out;
    out.reserve(values.size());
    for (int v : values) out.push_back(v >> 8); // 24-bit samples come in the top bits of an int
    return out;
}

int32_t sent_sample(unsigned channel, uint64_t n) {
    daq_sim::SignalParams params;
    uint32_t word = static_cast<uint32_t>(daq_sim::sample_value(channel, n, params)) & 0xFFFFFFu;
    return word & 0x800000u ? static_cast<int32_t>(word) - 0x1000000 : static_cast<int32_t>(word);
}

// A listener on the test's own address that never accepts: a connect to it waits for the device to answer,
// which never happens.
class SilentListener {
  public:
    explicit SilentListener(const std::string &host) {
        for (uint16_t port : {uint16_t(25555), uint16_t(25556)}) {
            socket_failure failure{};
            const test_socket listener = bind_tcp(host, port, true, &failure);
            if (listener == NO_TEST_SOCKET) ok_ = false;
            else listeners_.push_back(listener);
        }
    }
    ~SilentListener() {
        for (test_socket listener : listeners_) close_socket(listener);
    }
    bool ok() const { return ok_; }

  private:
    std::vector<test_socket> listeners_;
    bool ok_ = true;
};

std::vector<std::string> tool_args(const std::string &host, const std::string &out_dir,
                                   const std::vector<std::string> &more) {
    std::vector<std::string> args = {"--host", host, "--channels", "0,4", "--output", out_dir, "--no-progress",
                                     "--rate", "10000", "--format", "h5,rf64,w64"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

ChildProcess::Spec acquire_spec(const SimProcess &sim, const std::vector<std::string> &args) {
    ChildProcess::Spec spec;
    spec.program = DAQ_ACQUIRE_PATH;
    spec.args = args;
    spec.env["DAQ_PASSWORD"] = sim.password();
    return spec;
}

// Every file of a run that reconnected holds each reconnect's gap, run.json lists them, and each connection's
// samples are the simulator's run from its start. Gives the channel's reconnect gaps (as run.json says them).
// at_limit_before_last: the channel may have reached the record limit before the last connection, which then
// gave it no record to carry that connection's gap.
std::vector<FileGap> check_files(const std::string &dir, const cJSON *run, unsigned channel,
                                 bool at_limit_before_last = false) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    const cJSON *reconnects = member(run, "reconnects");
    std::vector<FileGap> listed = json_gaps(member(run, "gaps"), channel);
    std::vector<FileGap> reconnect_gaps;
    for (const FileGap &g : listed)
        if (g.cause == "reconnect") reconnect_gaps.push_back(g);
    // One gap per reconnect that came back, each with that reconnect's estimate and time without data.
    std::vector<const cJSON *> regained;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, reconnects) if (cJSON_IsString(member(entry, "regained_at"))) regained.push_back(entry);
    if (at_limit_before_last && reconnect_gaps.size() + 1 == regained.size()) regained.pop_back();
    EXPECT_EQ(reconnect_gaps.size(), regained.size()) << describe(listed);
    EXPECT_EQ(listed.size(), reconnect_gaps.size()) << "a gap that is not a reconnect's: " << describe(listed);
    for (size_t i = 0; i < std::min(regained.size(), reconnect_gaps.size()); ++i) {
        SCOPED_TRACE("reconnect " + std::to_string(i + 1));
        const FileGap &g = reconnect_gaps[i];
        double seconds = number_of(regained[i], "seconds_without_data");
        EXPECT_TRUE(g.estimated);
        EXPECT_DOUBLE_EQ(g.seconds, seconds);
        EXPECT_GT(seconds, 0);
        EXPECT_EQ(static_cast<double>(g.missing_records), number_of(regained[i], "estimated_missing_records"));
        EXPECT_EQ(text_of(regained[i], "rate_basis"), "declared (--rate)");
        EXPECT_GE(number_of(regained[i], "attempts"), 1);
        // The estimate: what the device made at the declared rate from one power on to the next, less what came.
        // The run's first power on is stamped before it is sent, the later ones once answered: for the first
        // gap that gives a bound, for the later ones the estimate itself.
        const double on = number_of(regained[i], "acquisition_on_unix_time");
        const double before = i == 0 ? number_of(run, "acquisition_on_unix_time")
                                     : number_of(regained[i - 1], "acquisition_on_unix_time");
        const double came = static_cast<double>(i == 0 ? g.sample_index
                                                       : g.sample_index - reconnect_gaps[i - 1].sample_index);
        const double expected = ((on - before) * kRate - came) / kSamplesPerRecord;
        if (i == 0) EXPECT_LE(static_cast<double>(g.missing_records), expected + 1);
        else EXPECT_NEAR(static_cast<double>(g.missing_records), expected, 2);
    }

    auto h5 = read_hdf5(dir + "/recording.h5", channel);
    if (!h5) {
        ADD_FAILURE() << "recording.h5 cannot be read";
        return reconnect_gaps;
    }
    EXPECT_EQ(h5->gaps.size(), listed.size()) << describe(h5->gaps);
    for (size_t i = 0; i < std::min(h5->gaps.size(), listed.size()); ++i)
        EXPECT_TRUE(same_gap(h5->gaps[i], listed[i])) << describe(h5->gaps) << "\nrun.json: " << describe(listed);

    // Each connection's samples are its own simulator run from frame 0: the held sample index goes on without
    // a hole, and the first record after each gap opens a run.
    std::vector<uint64_t> starts = {0};
    for (const FileGap &g : reconnect_gaps) starts.push_back(g.sample_index);
    starts.push_back(h5->samples.size());
    for (size_t piece = 0; piece + 1 < starts.size(); ++piece) {
        EXPECT_LT(starts[piece], starts[piece + 1]) << "a connection without samples";
        for (uint64_t n = starts[piece]; n < starts[piece + 1] && n < h5->samples.size(); ++n)
            if (h5->samples[n] != sent_sample(channel, n - starts[piece])) {
                ADD_FAILURE() << "sample " << n << " (" << n - starts[piece] << " of connection " << piece + 1
                              << ") differs from what was sent";
                break;
            }
    }
    uint64_t next = 0;
    for (const RecordRow &r : h5->records) {
        EXPECT_EQ(r.first_sample, next);
        next = r.first_sample + kSamplesPerRecord;
        bool after_gap = false;
        for (const FileGap &g : reconnect_gaps) after_gap = after_gap || g.sample_index == r.first_sample;
        if (after_gap) {
            EXPECT_EQ(r.frame_head0, 0u) << "at " << r.first_sample;
            EXPECT_TRUE(r.sequence_num == 0xFFFF || r.sequence_num == 0xFFFE) << r.sequence_num;
        }
    }
    EXPECT_EQ(next, h5->samples.size());

    // The sound files hold the same samples, and their sidecars the same gaps.
    char name[64];
    for (const char *ext : {"rf64", "w64"}) {
        SCOPED_TRACE(ext);
        std::snprintf(name, sizeof name, "recording_ch%02u.%s", channel, ext);
        auto sound = read_sound(dir + "/" + name);
        EXPECT_TRUE(sound.has_value()) << name;
        if (sound) EXPECT_TRUE(*sound == h5->samples) << sound->size() << " samples against " << h5->samples.size();
        std::string text = read_whole(dir + "/" + name + ".json");
        Json sidecar(text);
        EXPECT_NE(sidecar.root, nullptr) << text;
        std::vector<FileGap> side = json_gaps(member(sidecar.root, "gaps"), std::nullopt);
        EXPECT_EQ(side.size(), listed.size()) << text;
        for (size_t i = 0; i < std::min(side.size(), listed.size()); ++i)
            EXPECT_TRUE(same_gap(side[i], listed[i])) << text;
    }
    return reconnect_gaps;
}

// run.json's gaps of one channel on the time line: where the first sample after each lies, counting the
// samples missing before it.
uint64_t position_after(const std::vector<FileGap> &gaps, size_t i) {
    uint64_t missing = 0;
    for (size_t k = 0; k <= i; ++k) missing += gaps[k].missing_records * kSamplesPerRecord;
    return gaps[i].sample_index + missing;
}

class AcquireReconnect : public ::testing::Test {
  protected:
    std::string out_dir() const { return dir_.path() + "/out"; }
    ScopedWorkDir dir_;
};

// The device restarts: the first connection ends with it, attempts fail while it is away, and once it is
// back the run goes on to its time limit in the same files.
TEST_F(AcquireReconnect, ADeviceRestartIsBridgedWithTheGapMarkedInEveryFile) {
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--verbose"});
    ASSERT_TRUE(sim->ok()) << sim->log();
    const std::string host = sim->host(), password = sim->password();
    ChildProcess acquire(acquire_spec(*sim, tool_args(host, out_dir(), {"--seconds", "15", "--reconnect"})));
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    ASSERT_TRUE(sim->wait_for_log("data packet 20 sent")) << sim->log();
    sim->process().send_signal(SIGKILL);
    const Clock::time_point killed = Clock::now();
    ASSERT_TRUE(sim->process().wait_exit(milliseconds(10000)).has_value());
    ASSERT_TRUE(acquire.wait_for_err("connection to the device lost: ", milliseconds(30000))) << acquire.err();
    ASSERT_TRUE(acquire.wait_for_err("reconnecting failed: ", milliseconds(30000))) << acquire.err();
    auto restarted = std::make_unique<SimProcess>(host, std::vector<std::string>{}, password);
    ASSERT_TRUE(restarted->ok()) << restarted->log();
    const double away = seconds_since(killed); // at least this long without data
    ASSERT_TRUE(acquire.wait_for_err("connection to the device regained", milliseconds(60000))) << acquire.err();

    std::optional<int> code = acquire.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code.has_value()) << acquire.err();
    EXPECT_EQ(*code, 3) << acquire.err() << acquire.out(); // a run with losses, as for any gap
    EXPECT_NE(acquire.out().find("Connection to the device lost 1 time(s), regained 1 time(s)"), std::string::npos)
        << acquire.out();
    std::string text = read_whole(out_dir() + "/run.json");
    Json run(text);
    ASSERT_NE(run.root, nullptr) << text;
    EXPECT_TRUE(cJSON_IsTrue(member(run.root, "finished"))) << text;
    EXPECT_FALSE(cJSON_IsTrue(member(run.root, "complete"))) << text;
    EXPECT_EQ(text_of(run.root, "stop_reason"), "time limit reached") << text;
    const cJSON *reconnects = member(run.root, "reconnects");
    ASSERT_EQ(cJSON_GetArraySize(reconnects), 1) << text;
    const cJSON *entry = cJSON_GetArrayItem(reconnects, 0);
    // Both connections end with the device; the first the tool notices may be either, or both.
    const std::set<std::string> reasons = {"both connections (data and command) ended", "the data connection ended",
                                           "the command connection ended"};
    EXPECT_EQ(reasons.count(text_of(entry, "reason")), 1u) << text;
    EXPECT_GE(number_of(entry, "attempts"), 2) << text; // one failed while the device was away
    EXPECT_NE(text_of(entry, "last_failure").find("DAQ_ERR_CONNECT"), std::string::npos) << text;
    EXPECT_GE(number_of(entry, "seconds_without_data"), away) << text;

    // Every record the restarted device sent is in the files, after the gap.
    ASSERT_TRUE(restarted->wait_for_log("client disconnected")) << restarted->log();
    std::smatch m;
    std::string log = restarted->log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("run 1 stopped after ([0-9]+) frames"))) << log;
    const uint64_t frames_after = std::stoull(m[1]);
    for (unsigned channel : kChannels) {
        std::vector<FileGap> gaps = check_files(out_dir(), run.root, channel);
        ASSERT_EQ(gaps.size(), 1u);
        auto h5 = read_hdf5(out_dir() + "/recording.h5", channel);
        ASSERT_TRUE(h5.has_value());
        EXPECT_EQ(h5->samples.size() - gaps[0].sample_index, frames_after * kSamplesPerRecord);
        // On the time line the samples after the gap begin past those missing while the device was away.
        EXPECT_GE(static_cast<double>(position_after(gaps, 0) - gaps[0].sample_index),
                  away * kRate - kSamplesPerRecord);
        EXPECT_EQ(position_after(gaps, 0), gaps[0].sample_index + gaps[0].missing_records * kSamplesPerRecord);
    }
    // Each connection switched acquisition on; the last one off.
    std::vector<int> power;
    const cJSON *setting = nullptr;
    cJSON_ArrayForEach(setting, member(run.root, "settings")) if (text_of(setting, "call") == "daq_power_config")
        power.push_back(static_cast<int>(number_of(setting, "daq_status")));
    EXPECT_EQ(power, (std::vector<int>{1, 1, 0})) << text;
}

// The complaint itself: the host stalls (here the tool is stopped, SIGSTOP) until the device drops it for
// the keep-alives it missed. Once it runs again it finds the connection gone and makes it again; the gap
// counts at least the samples from the drop on.
TEST_F(AcquireReconnect, AHostStallPastTheKeepAlivesIsBridged) {
    SimProcess sim({"--keepalive-interval", "200", "--keepalive-misses", "2"});
    ASSERT_TRUE(sim.ok()) << sim.log();
    ChildProcess acquire(acquire_spec(sim, tool_args(sim.host(), out_dir(), {"--records", "4000", "--reconnect"})));
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    ASSERT_TRUE(sim.wait_for_log("run 1 started")) << sim.log();
    acquire.send_signal(SIGSTOP);
    ASSERT_TRUE(sim.wait_for_log("dropping the client: it stopped answering keep-alive probes", milliseconds(30000)))
        << sim.log();
    const Clock::time_point dropped = Clock::now();
    // Not a wait for anything: the outage after the drop is to last a while, and the bound below holds
    // however long it lasted.
    std::this_thread::sleep_for(milliseconds(500));
    const double away = seconds_since(dropped);
    acquire.send_signal(SIGCONT);
    std::optional<int> code = acquire.wait_exit(milliseconds(120000));
    ASSERT_TRUE(code.has_value()) << acquire.err();
    EXPECT_EQ(*code, 3) << acquire.err() << acquire.out();
    std::string text = read_whole(out_dir() + "/run.json");
    Json run(text);
    ASSERT_NE(run.root, nullptr) << text;
    EXPECT_EQ(text_of(run.root, "stop_reason"), "record limit reached") << text;
    ASSERT_GE(cJSON_GetArraySize(member(run.root, "reconnects")), 1) << text;
    for (unsigned channel : kChannels) {
        std::vector<FileGap> gaps = check_files(out_dir(), run.root, channel);
        ASSERT_GE(gaps.size(), 1u);
        EXPECT_GE(static_cast<double>(gaps[0].missing_records * kSamplesPerRecord), away * kRate - kSamplesPerRecord)
            << text;
    }
}

struct DropCase {
    const char *name;
    std::vector<std::string> sim_args;
    const char *reason;
    int records;    // the run's record limit
    int reconnects; // exactly this many, or at least 1 when 0
    int exit_code;
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

class AcquireReconnectDrop : public ::testing::TestWithParam<DropCase> {
  protected:
    std::string out_dir() const { return dir_.path() + "/out"; }
    ScopedWorkDir dir_;
};

// The device stays up but drops one of the connections of every client: the run reconnects each time and
// ends at its record limit, which the files hold exactly.
TEST_P(AcquireReconnectDrop, EachDropIsBridgedAndTheRecordLimitHeld) {
    const DropCase &c = GetParam();
    SimProcess sim(c.sim_args);
    ASSERT_TRUE(sim.ok()) << sim.log();
    ChildProcess acquire(acquire_spec(sim, tool_args(sim.host(), out_dir(),
                                                     {"--records", std::to_string(c.records), "--reconnect",
                                                      "--status-interval", "0.1"})));
    std::optional<int> code = acquire.wait_exit(milliseconds(120000));
    ASSERT_TRUE(code.has_value()) << acquire.err();
    EXPECT_EQ(*code, c.exit_code) << acquire.err() << acquire.out();
    std::string text = read_whole(out_dir() + "/run.json");
    Json run(text);
    ASSERT_NE(run.root, nullptr) << text;
    EXPECT_EQ(text_of(run.root, "stop_reason"), "record limit reached") << text;
    const cJSON *reconnects = member(run.root, "reconnects");
    if (c.reconnects > 0) EXPECT_EQ(cJSON_GetArraySize(reconnects), c.reconnects) << text;
    else EXPECT_GE(cJSON_GetArraySize(reconnects), 1) << text;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, reconnects) {
        EXPECT_EQ(text_of(entry, "reason"), c.reason) << text;
        EXPECT_TRUE(cJSON_IsString(member(entry, "regained_at"))) << text;
    }
    EXPECT_EQ(count_of(acquire.err(), "connection to the device lost: " + std::string(c.reason)),
              static_cast<size_t>(cJSON_GetArraySize(reconnects)))
        << acquire.err();
    // The status lines of a log say how often the connection was made again, once it was.
    size_t reconnected = 0;
    for (const std::string &line : split_lines(acquire.err())) {
        if (line.find("connection to the device regained") != std::string::npos) ++reconnected;
        if (line.find("status: ") == std::string::npos) continue;
        if (reconnected == 0) EXPECT_EQ(line.find("reconnected"), std::string::npos) << line;
        else EXPECT_NE(line.find("reconnected " + std::to_string(reconnected) + "x"), std::string::npos) << line;
    }
    for (unsigned channel : kChannels) {
        // Without a record after the last connection (the limit came first), the channel has no place for
        // its gap; its files hold the limit all the same.
        check_files(out_dir(), run.root, channel, c.reconnects == 0);
        auto h5 = read_hdf5(out_dir() + "/recording.h5", channel);
        ASSERT_TRUE(h5.has_value());
        EXPECT_EQ(h5->samples.size(), static_cast<size_t>(c.records) * kSamplesPerRecord);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, AcquireReconnectDrop,
    ::testing::Values(
        // 30 packets of 16 frames a client, one record of each channel a frame: 480, 480 and 240 records, and
        // a run with losses.
        DropCase{"DataConnection", {"--fault-close-data-after", "30"}, "the data connection ended", 1200, 2, 3},
        // The command connection ends after the power on is answered (login, 12 switches, power on); the data
        // goes on until the tool notices, so how many records each client gives depends on the timing. The
        // last client's command connection has ended too when the record limit comes, so acquisition cannot
        // be switched off: a failure, as without --reconnect.
        DropCase{"CommandConnection", {"--fault-close-command-after", "14"}, "the command connection ended", 200, 0,
                 1}),
    [](const ::testing::TestParamInfo<DropCase> &info) { return std::string(info.param.name); });

enum class Away { nothing, silent };
struct InterruptCase {
    const char *name;
    Away away;
};
void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.name; }

class AcquireReconnectInterrupt : public ::testing::TestWithParam<InterruptCase> {
  protected:
    std::string out_dir() const { return dir_.path() + "/out"; }
    ScopedWorkDir dir_;
};

// Ctrl-C while reconnecting to a device that is gone, or to an address that takes the connection but never
// answers: the run ends at once, with the files closed and run.json final.
TEST_P(AcquireReconnectInterrupt, EndsPromptlyWithRunJsonFinal) {
    const InterruptCase &c = GetParam();
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--verbose"});
    ASSERT_TRUE(sim->ok()) << sim->log();
    const std::string host = sim->host();
    ChildProcess acquire(acquire_spec(*sim, tool_args(host, out_dir(), {"--seconds", "0", "--reconnect"})));
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    ASSERT_TRUE(sim->wait_for_log("data packet 20 sent")) << sim->log();
    sim->process().send_signal(SIGKILL);
    ASSERT_TRUE(sim->process().wait_exit(milliseconds(10000)).has_value());
    std::unique_ptr<SilentListener> silent;
    if (c.away == Away::silent) {
        ASSERT_TRUE(acquire.wait_for_err("reconnecting failed: ", milliseconds(30000))) << acquire.err();
        silent = std::make_unique<SilentListener>(host);
        ASSERT_TRUE(silent->ok());
        ASSERT_TRUE(acquire.wait_for_err("reconnecting (attempt 2)", milliseconds(30000))) << acquire.err();
    } else {
        ASSERT_TRUE(acquire.wait_for_err("reconnecting (attempt 2)", milliseconds(30000))) << acquire.err();
    }
    const Clock::time_point interrupted = Clock::now();
    acquire.send_signal(SIGINT);
    std::optional<int> code = acquire.wait_exit(milliseconds(30000));
    ASSERT_TRUE(code.has_value()) << acquire.err();
    // Nothing waits for the device: the stop takes a second at most for an attempt under way (a bound only
    // against a stop that waits for the device; it never comes near).
    EXPECT_LT(seconds_since(interrupted), 10.0) << acquire.err();
    EXPECT_EQ(*code, 1) << acquire.err() << acquire.out(); // the connection was not made again
    EXPECT_NE(acquire.err().find("and not made again before the run stopped"), std::string::npos) << acquire.err();
    std::string text = read_whole(out_dir() + "/run.json");
    Json run(text);
    ASSERT_NE(run.root, nullptr) << text;
    EXPECT_TRUE(cJSON_IsTrue(member(run.root, "finished"))) << text;
    EXPECT_EQ(text_of(run.root, "stop_reason"), "interrupted") << text;
    const cJSON *reconnects = member(run.root, "reconnects");
    ASSERT_EQ(cJSON_GetArraySize(reconnects), 1) << text;
    const cJSON *entry = cJSON_GetArrayItem(reconnects, 0);
    EXPECT_TRUE(cJSON_IsNull(member(entry, "regained_at"))) << text;
    EXPECT_GE(number_of(entry, "attempts"), 2) << text;
    // The files were closed: they read, and hold what run.json says was saved, without a gap.
    const cJSON *result = nullptr;
    cJSON_ArrayForEach(result, member(run.root, "results")) {
        unsigned channel = static_cast<unsigned>(number_of(result, "channel"));
        auto h5 = read_hdf5(out_dir() + "/recording.h5", channel);
        ASSERT_TRUE(h5.has_value()) << "recording.h5 cannot be read";
        EXPECT_GT(h5->samples.size(), 0u);
        EXPECT_EQ(static_cast<double>(h5->samples.size()), number_of(result, "samples_saved"));
        EXPECT_TRUE(h5->gaps.empty()) << describe(h5->gaps);
        for (uint64_t n = 0; n < h5->samples.size(); ++n)
            if (h5->samples[n] != sent_sample(channel, n)) {
                ADD_FAILURE() << "sample " << n << " differs from what was sent";
                break;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, AcquireReconnectInterrupt,
                         ::testing::Values(InterruptCase{"NoDevice", Away::nothing},
                                           InterruptCase{"DeviceThatNeverAnswers", Away::silent}),
                         [](const ::testing::TestParamInfo<InterruptCase> &info) {
                             return std::string(info.param.name);
                         });

// Without --reconnect a device restart ends the run as it always did.
TEST_F(AcquireReconnect, WithoutTheOptionARestartEndsTheRun) {
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--verbose"});
    ASSERT_TRUE(sim->ok()) << sim->log();
    ChildProcess acquire(acquire_spec(*sim, tool_args(sim->host(), out_dir(), {"--seconds", "30"})));
    ASSERT_TRUE(acquire.wait_for_out("acquiring channels", milliseconds(30000))) << acquire.err();
    ASSERT_TRUE(sim->wait_for_log("data packet 20 sent")) << sim->log();
    sim->process().send_signal(SIGKILL);
    std::optional<int> code = acquire.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code.has_value()) << acquire.err();
    EXPECT_EQ(*code, 1) << acquire.err();
    EXPECT_EQ(acquire.err().find("reconnecting"), std::string::npos) << acquire.err();
    std::string text = read_whole(out_dir() + "/run.json");
    Json run(text);
    ASSERT_NE(run.root, nullptr) << text;
    EXPECT_TRUE(cJSON_IsTrue(member(run.root, "finished"))) << text;
    EXPECT_EQ(member(run.root, "reconnects"), nullptr) << text;
    EXPECT_NE(text_of(run.root, "stop_reason"), "time limit reached") << text;
}

} // namespace
