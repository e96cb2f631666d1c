// The HDF5 recordings' guardian: clearing a superblock's write flags (held
// against HDF5 itself, which checks the checksum we write), and the guardian
// process, killed with its tool or told to finish.
#include "sinks/hdf5_guardian.h"

#include <gtest/gtest.h>

#include <hdf5.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "test_env.h"

using namespace daq_acquire;

namespace {

std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// How a file is left by the process that wrote it.
enum class Left { swmr_open, open_for_writing, closed, closed_old_format };

// Writes a file of one dataset "x" holding 0 .. 99 and flushes it, leaving it open as left says (closed
// only for the closed kinds); whether every call succeeded.
bool write_file(const std::string &path, Left left, hsize_t user_block = 0) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (left != Left::closed_old_format) H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110);
    hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    if (user_block) H5Pset_userblock(fcpl, user_block);
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
    hsize_t dims = 100, max_dims = H5S_UNLIMITED, chunk = 16;
    hid_t space = H5Screate_simple(1, &dims, &max_dims);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, &chunk);
    hid_t dataset = H5Dcreate2(file, "x", H5T_STD_I32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    std::vector<int> values(100);
    for (int i = 0; i < 100; ++i) values[i] = i;
    bool ok = file >= 0 && dataset >= 0 && (left != Left::swmr_open || H5Fstart_swmr_write(file) >= 0) &&
              H5Dwrite(dataset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0 &&
              H5Fflush(file, H5F_SCOPE_GLOBAL) >= 0;
    if (left == Left::closed || left == Left::closed_old_format)
        ok = ok && H5Dclose(dataset) >= 0 && H5Fclose(file) >= 0;
    return ok;
}

// The file written by a child process that then ends without closing it (as a killed writer does) or after
// closing it.
void make_file(const std::string &path, Left left, hsize_t user_block = 0) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(write_file(path, left, user_block) ? 0 : 1); // no close, no exit handlers
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not write " << path;
}

// Whether plain HDF5 (no single-writer mode) opens the file and finds 0 .. 99 in "x".
bool opens_plainly(const std::string &path) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return false;
    hid_t dataset = H5Dopen2(file, "x", H5P_DEFAULT);
    std::vector<int> values(100, -1);
    bool ok = dataset >= 0 && H5Dread(dataset, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0;
    for (int i = 0; ok && i < 100; ++i) ok = values[i] == i;
    if (dataset >= 0) H5Dclose(dataset);
    H5Fclose(file);
    return ok;
}

struct ClearCase {
    const char *name;
    Left left;
    hsize_t user_block;
    bool flags_before; // what hdf5_write_flags_set says of the file as left
};
void PrintTo(const ClearCase &c, std::ostream *os) { *os << c.name; }

const ClearCase kClearCases[] = {
    {"LeftInSingleWriterMode", Left::swmr_open, 0, true},
    {"LeftOpenForWriting", Left::open_for_writing, 0, true},
    {"AfterAUserBlock", Left::swmr_open, 512, true},
    {"ClosedCleanly", Left::closed, 0, false},
    {"OldFormatWithoutFlags", Left::closed_old_format, 0, false},
};

class ClearWriteFlags : public ::testing::TestWithParam<ClearCase> {
  protected:
    daq_test::ScopedWorkDir dir_;
};

TEST_P(ClearWriteFlags, AFileLeftWrittenOpensPlainlyAfterwardsAndOthersStayAsTheyAre) {
    const ClearCase &c = GetParam();
    const std::string path = dir_.path() + "/file.h5";
    make_file(path, c.left, c.user_block);
    EXPECT_EQ(hdf5_write_flags_set(path), c.flags_before);
    EXPECT_EQ(opens_plainly(path), !c.flags_before);
    const std::string before = read_bytes(path);
    std::string error;
    ASSERT_TRUE(clear_hdf5_write_flags(path, error)) << error;
    EXPECT_FALSE(hdf5_write_flags_set(path));
    EXPECT_TRUE(opens_plainly(path));
    const std::string after = read_bytes(path);
    ASSERT_EQ(after.size(), before.size());
    // Only the flags byte and the checksum change, and only where flags were set.
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
    if (c.flags_before) {
        EXPECT_GE(changed, 1u);
        EXPECT_LE(changed, 5u);
    } else {
        EXPECT_EQ(changed, 0u);
    }
    ASSERT_TRUE(clear_hdf5_write_flags(path, error)) << error;
    EXPECT_EQ(read_bytes(path), after) << "a second clearing changed the file";
}

INSTANTIATE_TEST_SUITE_P(Files, ClearWriteFlags, ::testing::ValuesIn(kClearCases),
                         [](const ::testing::TestParamInfo<ClearCase> &info) { return std::string(info.param.name); });

TEST(ClearWriteFlags, RefusesWhatItDoesNotRecogniseAndLeavesItAlone) {
    daq_test::ScopedWorkDir dir;
    const std::string text = dir.path() + "/notes.h5";
    write_bytes(text, "not an HDF5 file at all, just some text that is long enough to be read\n");
    const std::string damaged = dir.path() + "/damaged.h5";
    make_file(damaged, Left::swmr_open);
    std::string bytes = read_bytes(damaged);
    bytes[30] ^= 0x01; // an address of the superblock: its checksum no longer matches
    write_bytes(damaged, bytes);
    for (const std::string &path : {text, damaged, dir.path() + "/missing.h5"}) {
        const std::string before = read_bytes(path);
        std::string error;
        EXPECT_FALSE(clear_hdf5_write_flags(path, error)) << path;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_EQ(read_bytes(path), before) << path;
    }
}

// A tool in a child process: it starts the guardian, writes files and tells it of them, then is killed (or
// finishes the guardian itself). The test process becomes the guardian's parent once the tool is gone
// (a subreaper), so that it can wait for the guardian's end.
class Guardian : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // Runs work() in a child after it started the guardian; the child then waits for the test's word and is
    // killed by SIGKILL (or returns what work() said when `killed` is false).
    void run_tool(const std::function<int()> &work, bool killed) {
        int report[2], go[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(go), 0);
        tool_ = ::fork();
        ASSERT_GE(tool_, 0);
        if (tool_ == 0) {
            ::close(report[0]);
            ::close(go[1]);
            pid_t guardian = start_hdf5_guardian();
            int code = guardian > 0 ? work() : 2;
            ssize_t written = ::write(report[1], &guardian, sizeof guardian);
            char word;
            ssize_t heard = ::read(go[0], &word, 1);
            if (killed) ::raise(SIGKILL);
            ::_exit(written == sizeof guardian && heard == 1 ? code : 3);
        }
        ::close(report[1]);
        ::close(go[0]);
        ASSERT_EQ(::read(report[0], &guardian_, sizeof guardian_), static_cast<ssize_t>(sizeof guardian_));
        ::close(report[0]);
        go_ = go[1];
    }

    // Lets the tool end; its exit status.
    int end_tool() {
        EXPECT_EQ(::write(go_, "g", 1), 1);
        ::close(go_);
        int status = 0;
        EXPECT_EQ(::waitpid(tool_, &status, 0), tool_);
        return status;
    }

    // Waits (bounded) for the guardian to end; whether it ended with 0.
    bool guardian_ends_cleanly() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t done = ::waitpid(guardian_, &status, WNOHANG);
            if (done == guardian_) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (done < 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(guardian_, SIGKILL);
        return false;
    }

    daq_test::ScopedWorkDir dir_;
    pid_t tool_ = -1, guardian_ = -1;
    int go_ = -1;
};

// A single-writer file as the recording writer leaves it while writing, told to the guardian.
int write_watched(const std::string &path) {
    if (!write_file(path, Left::swmr_open)) return 4;
    hdf5_guardian_watch(path);
    return 0;
}

TEST_F(Guardian, AfterTheToolIsKilledItsOpenFilesOpenPlainlyAndUnfinishedCreationsAreGone) {
    const std::string open = dir_.path() + "/open.h5", released = dir_.path() + "/released.h5",
                      creating = dir_.path() + "/creating.h5.new";
    run_tool(
        [&] {
            if (write_watched(open) != 0 || write_watched(released) != 0) return 4;
            hdf5_guardian_release(released); // as its writer does once it has closed it
            hdf5_guardian_creating(creating);
            write_bytes(creating, "half made");
            return 0;
        },
        true);
    // While the tool runs: in a session of its own, holding nothing of the tool's but its socket, its
    // standard streams on /dev/null (so that a reader of the tool's output is not kept waiting by it).
    EXPECT_EQ(::getsid(guardian_), guardian_);
    std::set<std::string> descriptors;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(guardian_) + "/fd")) {
        std::error_code ignored;
        std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        descriptors.insert(entry.path().filename().string() + (target == "/dev/null" ? "=null" : ""));
    }
    EXPECT_EQ(descriptors, (std::set<std::string>{"0=null", "1=null", "2=null", "3"}));
    ASSERT_TRUE(hdf5_write_flags_set(open));
    int status = end_tool();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(guardian_ends_cleanly());
    EXPECT_TRUE(opens_plainly(open));
    EXPECT_FALSE(std::filesystem::exists(creating));
    EXPECT_TRUE(hdf5_write_flags_set(released)) << "a released file was touched";
}

TEST_F(Guardian, AToolThatFinishesItFindsItsFilesClearedOnceTheCallReturns) {
    const std::string open = dir_.path() + "/open.h5";
    run_tool(
        [&] {
            if (write_watched(open) != 0) return 4;
            finish_hdf5_guardian();
            return hdf5_write_flags_set(open) ? 6 : 0;
        },
        false);
    int status = end_tool();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Ended, and waited for by the tool.
    EXPECT_EQ(::kill(guardian_, 0), -1);
    EXPECT_TRUE(opens_plainly(open));
}

} // namespace
