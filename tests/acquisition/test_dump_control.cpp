// Dump control: the dump directory (refusals, where new files go, files
// already open, a directory that vanished) and switching dumping off and on.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition_test_util.h"
#include "daq_sdk_ext.h"

namespace {

using acq_test::make_record;
using acq_test::StdoutCapture;
using daq_test::ScopedWorkDir;
using daq_test::text_of;

// Drives dump_records and the two dump settings against real directories, then lists and reads
// back what reached the disk. Batches go in through dump with records from make_record, and the
// text expected in a file is text_of the same records. Files are found by listing a directory,
// since their names carry the time they were begun. The settings act when a channel begins a file,
// so the tests depend on the order of setting and dumping and on which channels already have a
// file open.
void dump(uint32_t channel, const std::vector<daq_channel_record> &records) {
    dump_records(channel, static_cast<uint32_t>(records.size()), records.data());
}

// Names of the regular files in directory, sorted.
std::vector<std::string> files_in(const std::string &directory) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a directory that cannot be opened gives the end iterator, so a
    // missing directory reads as an empty list instead of throwing.
    for (const auto &entry : std::filesystem::directory_iterator(directory, error))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets two listings be compared as vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// Read as text: on Windows the dump files' CR LF line ends read back as "\n".
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The optional second number admits names such as data_ch3_1700_2.txt beside data_ch3_1700.txt.
// The underscore after the channel keeps channel 1 from matching a name of channel 11.
bool is_dump_name(const std::string &name, int channel) {
    const std::regex pattern("^data_ch" + std::to_string(channel) + "_[0-9]+(_[0-9]+)?\\.txt$");
    return std::regex_match(name, pattern);
}

// The one file of directory, checked to be named for channel; "" when not exactly one.
std::string only_dump_file(const std::string &directory, int channel) {
    const std::vector<std::string> names = files_in(directory);
    EXPECT_EQ(1u, names.size()) << directory;
    // EXPECT_EQ records a failure but goes on, so this return keeps names[0] from being read in an
    // empty list.
    if (names.size() != 1) return "";
    EXPECT_TRUE(is_dump_name(names[0], channel)) << names[0];
    return names[0];
}

// A working directory with two subdirectories to dump into.
class DumpDirectory : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on both
    // directories being there.
    void SetUp() override {
        ASSERT_EQ(0, daq_test::make_directory(first_));
        ASSERT_EQ(0, daq_test::make_directory(second_));
    }
    // Must stay declared before first_ and second_: members are initialized in declaration order
    // and both call dir_.path().
    ScopedWorkDir dir_;
    const std::string first_ = dir_.path() + "/first";
    const std::string second_ = dir_.path() + "/second";
};

TEST_F(DumpDirectory, NewFilesGoThereNamedAsBefore) {
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(first_.c_str()));
    const int32_t before = static_cast<int32_t>(std::time(nullptr));
    const std::vector<daq_channel_record> batch = {make_record(3, 1, 16, 0xABC000), make_record(3, 1, 2, 7)};
    dump(3, batch);
    const int32_t after = static_cast<int32_t>(std::time(nullptr));
    const std::string name = only_dump_file(first_, 3);
    // stol stops at the first character that is not a digit, so neither ".txt" nor a second number
    // disturbs the time. The clock is read before and after the dump, so the bounds hold even when
    // the second changes in between.
    const int32_t stamp = static_cast<int32_t>(std::stol(name.substr(std::string("data_ch3_").size())));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(text_of(batch), read_file(first_ + "/" + name));
    EXPECT_TRUE(dir_.files().empty());
}

TEST_F(DumpDirectory, UnusablePathsAreRefusedAndChangeNothing) {
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(first_.c_str()));
    std::ofstream("plain.txt") << "x";
    // In order: a missing name, a missing parent, a regular file, a path that runs through a file,
    // and the empty path. The relative ones are looked up in the working directory, where
    // plain.txt was just written.
    std::vector<std::string> refused = {"missing", dir_.path() + "/missing/deeper", "plain.txt", "plain.txt/sub", ""};
    if (daq_test::make_symlink("missing", "dangling")) refused.push_back("dangling"); // no links on Windows
    for (const std::string &path : refused) EXPECT_EQ(DAQ_ERR_ARGUMENT, daq_set_dump_directory(path.c_str())) << path;
    // Channel 4 begins its file after the refusals, so finding it in first_ shows that the earlier
    // setting is still in force.
    dump(4, {make_record(4, 1, 1, 4)});
    only_dump_file(first_, 4);
    EXPECT_EQ(std::vector<std::string>{"plain.txt"}, dir_.files());
}

TEST_F(DumpDirectory, RelativePathNamesTheDirectoryAsOfTheCall) {
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory("first"));
    ASSERT_EQ(0, daq_test::change_directory(second_));
    ASSERT_EQ(0, daq_test::make_directory("first")); // a same-named directory where the process is now
    dump(2, {make_record(2, 1, 3, 2)});
    only_dump_file(first_, 2);
    // A path looked up only when the file is opened would have found this second directory and put
    // the file here without an error.
    EXPECT_TRUE(files_in(second_ + "/first").empty());
}

TEST_F(DumpDirectory, OpenFilesStayOpenUntilTheirNextFileBegins) {
    const std::vector<daq_channel_record> a = {make_record(0, 1, 2, 0x100)};
    // Ends on the marker 0xFFFF with nothing after it, which begins no new file. The marker and
    // the differing value must lie in one batch, so c carries 0xFFFF again before its 0.
    const std::vector<daq_channel_record> b = {make_record(0, 0xFFFF, 1, 0x200)};
    const std::vector<daq_channel_record> c = {make_record(0, 0xFFFF, 1, 0x300), make_record(0, 0, 2, 0x310)};
    dump(0, a);
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(first_.c_str()));
    dump(0, b);
    const std::string old_file = only_dump_file(dir_.path(), 0);
    EXPECT_EQ(text_of(a) + text_of(b), dir_.read_text(old_file));
    EXPECT_TRUE(files_in(first_).empty());
    StdoutCapture log;
    dump(0, c); // a run change: the next file begins in the new directory
    EXPECT_EQ("current_sequence_num= 65535,sequence_num=0\n", log.text());
    // The whole of c is in the new file, including the marker record that comes before the change.
    EXPECT_EQ(text_of(c), read_file(first_ + "/" + only_dump_file(first_, 0)));
    EXPECT_EQ(text_of(a) + text_of(b), dir_.read_text(old_file));
}

TEST_F(DumpDirectory, NullGoesBackToTheWorkingDirectory) {
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(first_.c_str()));
    // Three channels are needed because an open file stays where it was begun: a second batch for
    // channel 5 would go on in first_ whatever the setting.
    dump(5, {make_record(5, 1, 1, 5)});
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(second_.c_str()));
    dump(6, {make_record(6, 1, 1, 6)});
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(nullptr));
    dump(7, {make_record(7, 1, 1, 7)});
    only_dump_file(first_, 5);
    only_dump_file(second_, 6);
    only_dump_file(dir_.path(), 7);
}

// A directory removed after it was set: every batch logs the failed open with
// the file's whole path and is not written; once the directory is back the
// next batch goes there.
TEST_F(DumpDirectory, VanishedDirectoryFailsEachOpenUntilItIsBack) {
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(first_.c_str()));
    ASSERT_EQ(0, daq_test::remove_directory(first_));
    // Setting the same path again is refused now, yet the setting made before stays: the batches
    // below still try to open files in first_.
    EXPECT_EQ(DAQ_ERR_ARGUMENT, daq_set_dump_directory(first_.c_str()));
    StdoutCapture log;
    dump(1, {make_record(1, 1, 3, 0x10)});
    dump(1, {make_record(1, 2, 3, 0x20)});
    // Separators compared as '/': on Windows the library keeps the directory
    // in its absolute form, with backslashes, and joins with one.
    std::string text = log.text(), directory = first_;
    std::replace(text.begin(), text.end(), '\\', '/');
    std::replace(directory.begin(), directory.end(), '\\', '/');
    // Puts a backslash before each regex metacharacter, as the path is used inside a pattern:
    // "/tmp/a.b" becomes "/tmp/a\.b", whose dot matches just a dot.
    const std::string literal_dir = std::regex_replace(directory, std::regex(R"([.^$|()\[\]{}*+?])"), R"(\$&)");
    const std::regex line("Can not open file " + literal_dir + "/data_ch1_[0-9]+\\.txt\n");
    size_t lines = 0, matched = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        ++lines;
        matched += static_cast<size_t>(it->length());
    }
    EXPECT_EQ(2u, lines) << text;
    // The matched lengths add up to the whole log only if nothing but the expected lines was
    // printed.
    EXPECT_EQ(text.size(), matched) << text;
    // A failed open does not fall back to the working directory.
    EXPECT_TRUE(dir_.files().empty());

    ASSERT_EQ(0, daq_test::make_directory(first_));
    const std::vector<daq_channel_record> third = {make_record(1, 3, 2, 0x30)};
    dump(1, third);
    EXPECT_EQ(text_of(third), read_file(first_ + "/" + only_dump_file(first_, 1)));
}

// ---- Switching dumping off and on ------------------------------------------------

TEST(DumpEnabled, OffClosesTheFilesAndWritesNothingUntilOnAgain) {
    ScopedWorkDir dir;
    const std::vector<daq_channel_record> a = {make_record(2, 1, 4, 0x20)};
    const std::vector<daq_channel_record> b = {make_record(9, 1, 4, 0x90)};
    dump(2, a);
    dump(9, b);
    const std::vector<std::string> before = dir.files();
    ASSERT_EQ(2u, before.size());
    // Counted while the files of channels 2 and 9 are both open, hence the 2 subtracted below.
    const int open_before = daq_test::open_fd_count();

    daq_set_dump_enabled(0);
    EXPECT_OPEN_FDS(open_before - 2);
    {
        StdoutCapture log;
        dump(2, {make_record(2, 1, 4, 0x21)});
        dump(2, {make_record(2, 0xFFFF, 1, 0x22), make_record(2, 0, 1, 0x23)}); // a run change: nothing either
        dump(3, {make_record(3, 1, 4, 0x30)});
        EXPECT_EQ("", log.text());
    }
    EXPECT_EQ(before, dir.files());
    EXPECT_OPEN_FDS(open_before - 2);

    daq_set_dump_enabled(1);
    // An ordinary sequence value, so no run change is involved: channel 2 gets a new file because
    // switching off closed the old one.
    const std::vector<daq_channel_record> c = {make_record(2, 1, 3, 0x24)};
    dump(2, c);
    std::vector<std::string> fresh;
    // The new file may begin in the same second as the old one of channel 2, so it is found as the
    // name that was not there before, not by its time.
    for (const std::string &name : dir.files())
        if (std::find(before.begin(), before.end(), name) == before.end()) fresh.push_back(name);
    ASSERT_EQ(1u, fresh.size());
    EXPECT_TRUE(is_dump_name(fresh[0], 2)) << fresh[0];
    EXPECT_EQ(text_of(c), dir.read_text(fresh[0]));
    for (const std::string &name : before)
        EXPECT_EQ(text_of(is_dump_name(name, 2) ? a : b), dir.read_text(name)) << name;
}

TEST(DumpEnabled, RepeatedCallsChangeNothingMore) {
    ScopedWorkDir dir;
    const std::vector<daq_channel_record> a = {make_record(4, 1, 2, 0x40)};
    const std::vector<daq_channel_record> b = {make_record(4, 1, 2, 0x41)};
    dump(4, a);
    daq_set_dump_enabled(1); // already on: the open file goes on
    dump(4, b);
    EXPECT_EQ(text_of(a) + text_of(b), dir.read_text(only_dump_file(dir.path(), 4)));
    daq_set_dump_enabled(0);
    daq_set_dump_enabled(0);
    dump(4, b);
    // Counts the file from before the switch; the batch dumped while off added none.
    EXPECT_EQ(1u, dir.files().size());
}

// ---- Through the exports, connected -------------------------------------------------

class DumpControlConnected : public acq_test::Connected {};

TEST_F(DumpControlConnected, BatchesHandedOutFollowTheSettings) {
    const std::string target = dir_.path() + "/target";
    ASSERT_EQ(0, daq_test::make_directory(target));
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(target.c_str()));
    enqueue(8, 6);
    std::vector<daq_channel_record> out(3);
    // Takes three of the six queued records; the call after switching off takes the other three,
    // so more[2] is the sixth and carries 6.
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(8, 3, out.data(), &handle_));
    const std::string name = only_dump_file(target, 8);
    EXPECT_EQ(text_of(out), read_file(target + "/" + name));

    daq_set_dump_enabled(0);
    std::vector<daq_channel_record> more(3);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(8, 3, more.data(), &handle_));
    EXPECT_EQ(6u, more[2].frame_head1); // the records still reach the caller
    // Unchanged text shows that the second batch was handed out without being written.
    EXPECT_EQ(text_of(out), read_file(target + "/" + name));
    EXPECT_EQ(std::vector<std::string>{name}, files_in(target));
    EXPECT_TRUE(dir_.files().empty());
}

} // namespace
