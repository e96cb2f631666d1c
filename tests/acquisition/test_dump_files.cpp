// Dump files: the text format, the file name, the run-change rule, empty
// batches, a failed open, names already taken, write failures (a batch that
// does not fit is cut out again), flushing per batch, and the file kept
// across a reconnect.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition_test_util.h"

namespace {

using acq_test::Connected;
using acq_test::StdoutCapture;
using daq_test::ScopedWorkDir;

// Feeds record batches to the formatter, to dump_records and to the exported read call, then
// compares file names, text, log lines and counters with values built from the same batches.
// parse_name takes a file name apart and contents gathers the texts of a directory, so that tests
// need not know the exact time in a name. The failure tests replace process-wide state for a
// while: the working directory, the file size limit and the hooks g_dump_alloc and
// g_dump_cut_back. These must be put back in the same test, since later dumps in the process would
// meet them too.
int32_t now_seconds() { return static_cast<int32_t>(std::time(nullptr)); }

using daq_test::text_of;

void dump(uint32_t channel, const std::vector<daq_channel_record> &records) {
    dump_records(channel, static_cast<uint32_t>(records.size()), records.data());
}

// The defaults describe a name that is no dump file: matches stays false and channel stays -1,
// which equals no real channel.
struct dump_name {
    bool matches = false;
    int channel = -1;
    int32_t time = 0;
    std::string rest; // what follows the time, before ".txt"
};

// Splits "data_ch4_1700_1.txt" into channel 4, time 1700 and rest "_1". The digits are taken
// greedily, so rest begins at the first character after the time that is not a digit, and is empty
// for a plain name.
dump_name parse_name(const std::string &name) {
    static const std::regex pattern("^data_ch([0-9]+)_([0-9]+)(.*)\\.txt$");
    std::smatch m;
    dump_name parsed;
    if (!std::regex_match(name, m, pattern)) return parsed;
    parsed.matches = true;
    parsed.channel = std::stoi(m[1]);
    parsed.time = static_cast<int32_t>(std::stol(m[2]));
    parsed.rest = m[3];
    return parsed;
}

// Sorted by text, not by name, because names depend on the clock. A caller must sort its expected
// texts as well, and learns which texts exist but not which file holds which.
std::vector<std::string> contents(const ScopedWorkDir &dir) {
    std::vector<std::string> all;
    for (const std::string &name : dir.files()) all.push_back(dir.read_text(name));
    std::sort(all.begin(), all.end());
    return all;
}

daq_stats current_stats() {
    daq_stats stats{};
    // The size field is filled in before the call, and the other fields start at zero.
    stats.size = sizeof stats;
    // ASSERT_EQ works only in functions returning void, so a failed call is recorded here and the
    // stats are returned all the same.
    EXPECT_EQ(DAQ_OK, daq_get_stats(&stats));
    return stats;
}

// ---- Text ------------------------------------------------------------------------

TEST(DumpText, SixLowercaseHexDigitsPerSample) {
    struct text_case {
        uint32_t sample;
        const char *line;
    };
    // Covers leading zeros, both ends of the 24-bit range, the step from 0x7FFFFF to 0x800000 and
    // letters in lower case.
    const text_case cases[] = {
        {0xFFFFFF, "ffffff\n"}, {0x000001, "000001\n"}, {0x000000, "000000\n"}, {0xABCDEF, "abcdef\n"},
        {0x0A0B0C, "0a0b0c\n"}, {0x123456, "123456\n"}, {0x7FFFFF, "7fffff\n"}, {0x800000, "800000\n"},
        {0x09FA10, "09fa10\n"}, {0xFF000001, "000001\n"}, // bits above 23 are not written
    };
    for (const text_case &c : cases) {
        daq_channel_record r{};
        r.sample_count = 1;
        r.samples[0] = c.sample;
        // One character longer than a full record's text and filled with zeros, so EXPECT_STREQ
        // finds a terminator whether or not the formatter writes one.
        char out[DUMP_LINE_LENGTH * DAQ_SAMPLES_PER_RECORD + 1] = {};
        // Seven characters: six digits and the line feed.
        EXPECT_EQ(7u, format_dump_text(out, &r, 1));
        EXPECT_STREQ(c.line, out) << std::hex << c.sample;
    }
}

TEST(DumpText, OnlyTheFirstSampleCountSlotsAreWrittenPackedInOrder) {
    std::vector<daq_channel_record> records(3);
    // Fills all 16 slots of each record, also those past sample_count, so a slot written by
    // mistake would show up as a known value. Slot 10 of the second record holds 0x20000A.
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t i = 0; i < 16; ++i) records[r].samples[i] = 0x100000 * (r + 1) + i;
    records[0].sample_count = 2;
    records[1].sample_count = 16;
    records[2].sample_count = 1;
    // Room for three full records, filled with '#' so that the first character past the text can
    // be checked.
    std::vector<char> out(DUMP_LINE_LENGTH * DAQ_SAMPLES_PER_RECORD * 3, '#');
    const size_t written = format_dump_text(out.data(), records.data(), 3);
    // 2 + 16 + 1 = 19 lines of 7 characters.
    ASSERT_EQ(7u * 19, written);
    std::string expected = "100000\n100001\n";
    for (int i = 0; i < 16; ++i) expected += std::string("20000") + "0123456789abcdef"[i] + "\n";
    expected += "300000\n";
    EXPECT_EQ(expected, std::string(out.data(), written));
    // Still the fill character: the formatter adds no terminator after the text.
    EXPECT_EQ('#', out[written]);
}

// ---- Files ------------------------------------------------------------------------

TEST(DumpFiles, FirstBatchOpensAFileNamedFromChannelAndTime) {
    ScopedWorkDir dir;
    // 16 + 5 = 21 samples. The first record starts eight below the 24-bit limit, so its text runs
    // up to ffffff and goes on at 000000.
    const std::vector<daq_channel_record> batch = {acq_test::make_record(3, 1, 16, 0xFFFFF8),
                                                   acq_test::make_record(3, 1, 5, 0x000001)};
    const int32_t before = now_seconds();
    dump(3, batch);
    const int32_t after = now_seconds();
    const std::vector<std::string> files = dir.files();
    ASSERT_EQ(1u, files.size());
    const dump_name name = parse_name(files[0]);
    ASSERT_TRUE(name.matches) << files[0];
    EXPECT_EQ(3, name.channel);
    EXPECT_GE(name.time, before);
    EXPECT_LE(name.time, after);
    // No file of that name was there before, so nothing is added after the time.
    EXPECT_EQ("", name.rest);
    const std::string text = dir.read_text(files[0]);
    // 21 lines of 7 characters; dir.read_text must therefore give a line end as one character.
    EXPECT_EQ(147u, text.size());
    EXPECT_EQ(21, std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ("fffff8\nfffff9\nfffffa\nfffffb\nfffffc\nfffffd\nfffffe\nffffff\n"
              "000000\n000001\n000002\n000003\n000004\n000005\n000006\n000007\n"
              "000001\n000002\n000003\n000004\n000005\n",
              text);
}

TEST(DumpFiles, EmptyBatchOpensNothing) {
    ScopedWorkDir dir;
    const daq_channel_record r = acq_test::make_record(0, 0xFFFF, 3, 1);
    dump_records(0, 0, &r);
    // With a count of 0 the record pointer is not needed and may be null.
    dump_records(0, 0, nullptr);
    EXPECT_TRUE(dir.files().empty());
    // The same channel opens its file with the first batch that holds a record, so the empty ones
    // left nothing behind.
    dump(0, {r});
    EXPECT_EQ(1u, dir.files().size());
}

TEST(DumpFiles, BatchesAppendToOneFileAndReachItAtTheEndOfEachBatch) {
    ScopedWorkDir dir;
    std::string expected;
    for (uint32_t batch = 0; batch < 5; ++batch) {
        // Three samples and one sample, so the file grows by 28 characters per batch. The sequence
        // value changes from batch to batch, but these are ordinary values and begin no new file.
        const std::vector<daq_channel_record> records = {acq_test::make_record(7, batch, 3, 0x10 * batch),
                                                         acq_test::make_record(7, batch, 1, 0xABC000 + batch)};
        dump(7, records);
        expected += text_of(records);
        // Read from the disk while the library keeps the stream open.
        const std::vector<std::string> files = dir.files();
        ASSERT_EQ(1u, files.size());
        EXPECT_EQ(expected, dir.read_text(files[0])) << "after batch " << batch;
    }
}

TEST(DumpFiles, ChannelsHaveFilesOfTheirOwn) {
    ScopedWorkDir dir;
    dump(0, {acq_test::make_record(0, 1, 2, 0x000100)});
    dump(11, {acq_test::make_record(11, 1, 1, 0x000B00)});
    // Comes after a batch of channel 11 and must still go on in channel 0's file, as the third
    // line of its text.
    dump(0, {acq_test::make_record(0, 1, 1, 0x000102)});
    const std::vector<std::string> files = dir.files();
    ASSERT_EQ(2u, files.size());
    for (const std::string &file : files) {
        const dump_name name = parse_name(file);
        ASSERT_TRUE(name.matches) << file;
        EXPECT_EQ(name.channel == 0 ? "000100\n000101\n000102\n" : "000b00\n", dir.read_text(file)) << file;
    }
}

// ---- Run changes ------------------------------------------------------------------------

struct run_case {
    // Also becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char *name;
    std::vector<std::vector<uint32_t>> batches; // sequence values of each batch's records
    std::vector<std::string> logs;              // run-change lines, in order
    std::vector<std::vector<size_t>> files;     // each file's text, as the batches it holds
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream &operator<<(std::ostream &out, const run_case &c) { return out << c.name; }

class RunChange : public ::testing::TestWithParam<run_case> {};

TEST_P(RunChange, NewFileBeginsWhereAMarkerIsFollowedByAnotherValue) {
    const run_case &c = GetParam();
    ScopedWorkDir dir;
    StdoutCapture log;
    std::vector<std::string> batch_text;
    for (size_t b = 0; b < c.batches.size(); ++b) {
        std::vector<daq_channel_record> records;
        // The first value is built from the batch and record numbers and the sample count cycles
        // through 1, 2, 3, so the batches of a case differ in text. Record 2 of batch 1 has three
        // samples from 0x010200.
        for (size_t i = 0; i < c.batches[b].size(); ++i)
            records.push_back(acq_test::make_record(5, c.batches[b][i], 1 + i % 3,
                                                    static_cast<uint32_t>(b << 16 | i << 8)));
        dump(5, records);
        batch_text.push_back(text_of(records));
    }
    std::string expected_log;
    for (const std::string &line : c.logs) expected_log += line;
    EXPECT_EQ(expected_log, log.text());

    std::vector<std::string> expected_files;
    // {{0}, {1}} means two files of one batch each, {{0, 1}} one file holding both in that order.
    for (const std::vector<size_t> &file : c.files) {
        std::string text;
        for (size_t b : file) text += batch_text[b];
        expected_files.push_back(text);
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(expected_files, contents(dir));
    for (const std::string &file : dir.files()) {
        const dump_name name = parse_name(file);
        EXPECT_TRUE(name.matches && name.channel == 5) << file;
    }
}

// 0xFFFE and 0xFFFF are the markers; a change is a marker followed in the same batch by any other
// value, the other marker included. Repeating a marker is no change, and 0xFFFD is an ordinary
// value. The batch goes whole into the new file, so two changes in one batch log two lines but
// begin one file. A change in a channel's first batch is logged too, yet leaves a single file.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunChange,
    ::testing::Values(
        run_case{"MarkerThen0", {{5}, {0xFFFF, 0xFFFF, 0}}, {"current_sequence_num= 65535,sequence_num=0\n"}, {{0}, {1}}},
        run_case{"MarkerThenOtherMarker",
                 {{1}, {0xFFFE, 0xFFFF}},
                 {"current_sequence_num= 65534,sequence_num=65535\n"},
                 {{0}, {1}}},
        run_case{"MarkerEndsOneBatchOtherValueBeginsTheNext", {{1, 0xFFFF}, {0, 2}}, {}, {{0, 1}}},
        run_case{"OrdinaryValuesNever", {{5, 5, 6}, {6, 7}, {0xFFFD, 0}}, {}, {{0, 1, 2}}},
        run_case{"SameMarkerTwice", {{0xFFFF, 0xFFFF}, {0xFFFE, 0xFFFE}}, {}, {{0, 1}}},
        run_case{"TwoChangesInOneBatch",
                 {{3}, {0xFFFF, 0, 0xFFFE, 1}},
                 {"current_sequence_num= 65535,sequence_num=0\n", "current_sequence_num= 65534,sequence_num=1\n"},
                 {{0}, {1}}},
        run_case{"ChangeInTheFirstBatch",
                 {{0xFFFF, 7}, {8}},
                 {"current_sequence_num= 65535,sequence_num=7\n"},
                 {{0, 1}}}),
    [](const ::testing::TestParamInfo<run_case> &info) { return std::string(info.param.name); });

// Several files begun within one second each keep their own text.
TEST(DumpFiles, FilesBegunInTheSameSecondAllKeepTheirText) {
    ScopedWorkDir dir;
    std::vector<std::string> expected;
    for (uint32_t b = 0; b < 5; ++b) {
        // Each batch holds a marker followed by b + 1, so each one is a run change and, after the
        // first, replaces the open file. The values start at 0x100 * b, which keeps the five texts
        // apart.
        const std::vector<daq_channel_record> records = {acq_test::make_record(2, 0xFFFF, 2, 0x100 * b),
                                                         acq_test::make_record(2, b + 1, 3, 0x100 * b + 0x10)};
        dump(2, records);
        expected.push_back(text_of(records));
    }
    std::sort(expected.begin(), expected.end());
    // Five separate texts: a file opened over an earlier one of the same second would leave fewer
    // files or lose a text.
    EXPECT_EQ(expected, contents(dir));
    for (const std::string &file : dir.files()) {
        const dump_name name = parse_name(file);
        EXPECT_TRUE(name.matches && name.channel == 2) << file;
    }
}

TEST(DumpFiles, ExistingFileOfTheSameNameIsNeverEmptied) {
    ScopedWorkDir dir;
    const int32_t now = now_seconds();
    std::vector<std::string> planted;
    // Seven names, from one second back to five ahead, so the plain name is taken even if the
    // clock moves on before the dump.
    for (int32_t t = now - 1; t <= now + 5; ++t) {
        planted.push_back("data_ch4_" + std::to_string(t) + ".txt");
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the dump looks for a free name.
        std::ofstream(planted.back()) << "keep\n";
    }
    const std::vector<daq_channel_record> batch = {acq_test::make_record(4, 1, 4, 0x444440)};
    dump(4, batch);
    for (const std::string &name : planted) EXPECT_EQ("keep\n", dir.read_text(name)) << name;
    std::vector<std::string> fresh;
    // The batch must have gone to a name that was not planted, which is why rest is not expected
    // to be empty here.
    for (const std::string &file : dir.files())
        if (std::find(planted.begin(), planted.end(), file) == planted.end()) fresh.push_back(file);
    ASSERT_EQ(1u, fresh.size());
    const dump_name name = parse_name(fresh[0]);
    EXPECT_TRUE(name.matches) << fresh[0];
    EXPECT_EQ(4, name.channel);
    EXPECT_EQ(text_of(batch), dir.read_text(fresh[0]));
}

// ---- Failures ------------------------------------------------------------------------

TEST(DumpFiles, FailedOpenLogsWritesNothingAndTheNextBatchTriesAgain) {
    ScopedWorkDir dir;
    // A working directory that no longer exists cannot take a new file, also for root.
    const std::string gone = dir.path() + "/gone";
    ASSERT_EQ(0, daq_test::make_directory(gone));
    // The process stands inside the directory while it is removed. POSIX systems allow that, and a
    // relative name can then no longer be created.
    ASSERT_EQ(0, daq_test::change_directory(gone));
    if (daq_test::remove_directory(gone) != 0) {
        // Returns to a directory that exists before the test is left, so later code does not run
        // from the subdirectory.
        daq_test::change_directory(dir.path());
        GTEST_SKIP() << "this platform cannot remove the working directory of a process";
    }
    StdoutCapture log;
    const int32_t before = now_seconds();
    dump(1, {acq_test::make_record(1, 1, 3, 0x10)});
    dump(1, {acq_test::make_record(1, 2, 3, 0x20)});
    const int32_t after = now_seconds();
    const std::string text = log.text();
    // With no dump directory set the message holds the bare file name, without a path. The second
    // group is the time, checked against the clock below.
    static const std::regex line("Can not open file (data_ch1_([0-9]+)\\.txt)\n");
    size_t lines = 0, matched = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        ++lines;
        matched += static_cast<size_t>(it->length());
        const int32_t t = static_cast<int32_t>(std::stol((*it)[2]));
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    EXPECT_EQ(2u, lines) << text; // one per batch: each tries again
    EXPECT_EQ(text.size(), matched) << text; // nothing else logged

    // The working directory is valid again, and the next batch opens its file without any other
    // call.
    ASSERT_EQ(0, daq_test::change_directory(dir.path()));
    const std::vector<daq_channel_record> third = {acq_test::make_record(1, 3, 2, 0x30)};
    dump(1, third);
    const std::vector<std::string> files = dir.files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(text_of(third), dir.read_text(files[0])); // the failed batches are not written later
}

// Without memory for a batch's text buffer the batch is still written whole,
// in pieces, and a later batch with memory again goes on in the same file.
TEST(DumpFiles, BatchWithoutATextBufferIsWrittenInPieces) {
    ScopedWorkDir dir;
    std::vector<daq_channel_record> first, second;
    // Records of 1 to 16 samples in turn, so their text lengths differ and a piece cannot be
    // placed by assuming full records. Together they give 1668 lines, or 11676 characters.
    for (uint32_t i = 0; i < 200; ++i)
        first.push_back(acq_test::make_record(7, 3, 1 + i % 16, i << 8));
    for (uint32_t i = 0; i < 5; ++i)
        second.push_back(acq_test::make_record(7, 3, 16, 0xF00000 + (i << 4)));
    StdoutCapture log;
    // Each request for a text buffer now fails, as it would when memory runs out.
    g_dump_alloc = [](size_t) -> void * { return nullptr; };
    dump(7, first);
    g_dump_alloc = std::malloc;
    dump(7, second);
    // Writing in pieces is not a failure, so nothing is logged.
    EXPECT_EQ("", log.text());
    // One file with both texts in order: the change from pieces to a whole buffer neither begins a
    // new file nor leaves a gap.
    EXPECT_EQ(std::vector<std::string>{text_of(first) + text_of(second)}, contents(dir));
}

#ifndef _WIN32
TEST(DumpFiles, WriteFailureIsLoggedOncePerChannel) {
    ScopedWorkDir dir;
    StdoutCapture log;
    std::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    rlimit small = saved;
    // Lowers the soft limit alone; the hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 100;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const std::vector<daq_channel_record> batch = {acq_test::make_record(6, 1, 16, 0), acq_test::make_record(6, 1, 5, 0)};
    dump(6, batch); // 147 characters: more than the file may hold
    dump(6, batch);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved));
    const std::vector<std::string> files = dir.files();
    ASSERT_EQ(1u, files.size());
    // Both batches fail on the same channel, but the message appears once.
    EXPECT_EQ("Can not write file " + files[0] + "\n", log.text());
}
#else
TEST(DumpFiles, WriteFailureIsLoggedOncePerChannel) {
    GTEST_SKIP() << "needs a file size limit (setrlimit RLIMIT_FSIZE), which Windows lacks";
}
#endif

#ifndef _WIN32
// A batch whose text does not fit is taken out of the file again: the file
// then holds the whole batches before it, a later batch that fits goes on
// right after them, and the counters agree with the file. Both with and
// without a text buffer for the batch (the batch then goes out in pieces, of
// which the first ones fit).
class BatchThatDoesNotFit : public ::testing::TestWithParam<bool> {};

TEST_P(BatchThatDoesNotFit, IsCutOutOfTheFileAndLaterBatchesGoOn) {
    const bool text_buffer = GetParam();
    ScopedWorkDir dir;
    StdoutCapture log;
    // Records of 16 samples with values running on from one to the next, 112 characters each.
    const auto batch_of = [](uint32_t records, uint32_t first_value) {
        std::vector<daq_channel_record> batch;
        for (uint32_t i = 0; i < records; ++i) batch.push_back(acq_test::make_record(8, 1, 16, first_value + 16 * i));
        return batch;
    };
    const std::vector<daq_channel_record> first = {acq_test::make_record(8, 1, 16, 0x100000),
                                                   acq_test::make_record(8, 1, 5, 0x200000)}; // 147 characters
    // In pieces, the first 64 records make 7168 characters and bring the file to 7315, under the
    // limit of 10000. The second piece would reach 14483 and fails, so text already written has to
    // be taken out again.
    const std::vector<daq_channel_record> too_big = batch_of(200, 0x300000); // 22400: 64-record pieces fit
    const std::vector<daq_channel_record> fits = batch_of(1, 0x400000);      // 112
    // 11200 characters, more than the limit by itself, so it fails wherever it starts.
    const std::vector<daq_channel_record> too_big_again = batch_of(100, 0x500000);
    std::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    rlimit limit = saved;
    limit.rlim_cur = 10000;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
    if (!text_buffer) g_dump_alloc = [](size_t) -> void * { return nullptr; };
    std::vector<std::string> file_after;
    for (const std::vector<daq_channel_record> *batch : {&first, &too_big, &fits, &too_big_again}) {
        dump(8, *batch);
        const std::vector<std::string> files = dir.files();
        // With any other number of files a short note takes the place of the text, so the
        // comparisons below fail and show the count.
        file_after.push_back(files.size() == 1 ? dir.read_text(files[0]) : "files: " + std::to_string(files.size()));
    }
    // The hook and the limit are put back before the checks, so a failed check cannot leave them
    // in force.
    g_dump_alloc = std::malloc;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved));

    EXPECT_EQ(text_of(first), file_after[0]);
    EXPECT_EQ(text_of(first), file_after[1]);
    EXPECT_EQ(text_of(first) + text_of(fits), file_after[2]);
    EXPECT_EQ(text_of(first) + text_of(fits), file_after[3]);
    const daq_stats stats = current_stats();
    // first has 21 samples and fits has 16; samples of the two batches that were cut out are not
    // counted.
    EXPECT_EQ(21u + 16u, stats.channel[8].dump_samples);
    // 147 + 112 = 259 characters, or 37 lines of 7.
    EXPECT_EQ(file_after[3].size() / DUMP_LINE_LENGTH, stats.channel[8].dump_samples);
    // Each batch that fails is counted, though the log below has one line for both.
    EXPECT_EQ(2u, stats.channel[8].dump_errors);
    const std::vector<std::string> files = dir.files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("Can not write file " + files[0] + "\n", log.text()); // once, not per failed batch

    // Without the limit the stream takes batches again, after the others.
    dump(8, too_big);
    EXPECT_EQ(text_of(first) + text_of(fits) + text_of(too_big), dir.read_text(files[0]));
}

// Bool() runs the test with false and with true; the names tell the run without a text buffer from
// the one with it.
INSTANTIATE_TEST_SUITE_P(TextBuffer, BatchThatDoesNotFit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Whole" : "InPieces");
                         });
#else
TEST(BatchThatDoesNotFit, IsCutOutOfTheFileAndLaterBatchesGoOn) {
    GTEST_SKIP() << "needs a file size limit (setrlimit RLIMIT_FSIZE), which Windows lacks";
}
#endif

// A file that cannot be cut back keeps what reached it and is closed; the
// next batch begins a new file instead of writing on after a cut-off line.
#ifndef _WIN32
TEST(DumpFiles, FileThatCannotBeCutBackIsLeftAndTheNextBatchBeginsANewFile) {
    ScopedWorkDir dir;
    StdoutCapture log;
    const std::vector<daq_channel_record> first = {acq_test::make_record(9, 1, 16, 0x10)};   // 112 characters
    const std::vector<daq_channel_record> too_big = {acq_test::make_record(9, 1, 16, 0x20),
                                                     acq_test::make_record(9, 1, 16, 0x30)};  // 224
    const std::vector<daq_channel_record> later = {acq_test::make_record(9, 1, 3, 0x40)};
    // Dumped before the limit is set, so the file exists, its name is known and it holds 112
    // characters.
    dump(9, first);
    const std::vector<std::string> before = dir.files();
    ASSERT_EQ(1u, before.size());
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    rlimit limit = saved;
    // Leaves room for 200 - 112 = 88 characters of too_big: twelve whole lines and four characters
    // of the thirteenth.
    limit.rlim_cur = 200;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
    // Stands in for a file that cannot be shortened: the dump code is told that the cut failed,
    // and the partial text stays.
    g_dump_cut_back = [](std::FILE *, const std::fpos_t *) { return false; };
    dump(9, too_big);
    g_dump_cut_back = file_cut_back;
    // Raised again before the next batch, so that the new file begins because the old one was
    // given up and not because of the limit.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved));
    dump(9, later);

    // The old file ends in the middle of a line, and nothing of later follows it.
    EXPECT_EQ(text_of(first) + text_of(too_big).substr(0, 200 - 112), dir.read_text(before[0]));
    std::vector<std::string> fresh;
    for (const std::string &file : dir.files())
        if (file != before[0]) fresh.push_back(file);
    ASSERT_EQ(1u, fresh.size());
    EXPECT_TRUE(parse_name(fresh[0]).matches) << fresh[0];
    EXPECT_EQ(text_of(later), dir.read_text(fresh[0]));
    const daq_stats stats = current_stats();
    // Samples of first and later. The twelve whole lines of too_big that reached the old file are
    // not counted.
    EXPECT_EQ(16u + 3u, stats.channel[9].dump_samples);
    EXPECT_EQ(1u, stats.channel[9].dump_errors);
    EXPECT_EQ("Can not write file " + before[0] + "\n", log.text());
}
#else
TEST(DumpFiles, FileThatCannotBeCutBackIsLeftAndTheNextBatchBeginsANewFile) {
    GTEST_SKIP() << "needs a file size limit (setrlimit RLIMIT_FSIZE), which Windows lacks";
}
#endif

// ---- Through the export ------------------------------------------------------------------

class DumpThroughExport : public Connected {};

TEST_F(DumpThroughExport, ReconnectGoesOnWritingTheSameFile) {
    // Describes one frame; the packet made from it is sent twice, so both connections deliver the
    // same samples.
    daq_test::frame_words w;
    for (uint32_t j = 0; j < 16; ++j) w.blocks[0][j] = 0xC00000 + j;
    for (int b = 1; b < 6; ++b) w.blocks[b][0] = 0x07000000;
    const daq_test::bytes packet = daq_test::data_packet(1, {daq_test::data_frame(w)});

    ASSERT_TRUE(device_.send_data(packet));
    // Waits until the record is queued for channel 0, because the data arrives on a connection and
    // not within send_data.
    ASSERT_TRUE(acq_test::wait_for_queued(0, 1));
    daq_channel_record out{};
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(0, 1, &out, &handle_));
    std::string expected = text_of({out});
    ASSERT_EQ(1u, dir_.files().size());
    const std::string file = dir_.files()[0];
    EXPECT_EQ(expected, dir_.read_text(file));

    daq_disconnect(&handle_);
    // Uses the same handle variable again. The file belongs to the channel and not to the
    // connection, so disconnecting must not close it for good.
    ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
    ASSERT_TRUE(device_.wait_data_connected());
    ASSERT_TRUE(device_.send_data(packet));
    ASSERT_TRUE(acq_test::wait_for_queued(0, 1));
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(0, 1, &out, &handle_));
    expected += text_of({out});
    // Still the one name: a reconnect is no run change.
    EXPECT_EQ((std::vector<std::string>{file}), dir_.files());
    EXPECT_EQ(expected, dir_.read_text(file));
    // Two records of 16 samples, 7 characters each. Without this check two empty records would
    // match an empty file.
    EXPECT_EQ(32u * 7, expected.size());
}

TEST_F(DumpThroughExport, EveryBatchHandedOutReachesTheFile) {
    enqueue(10, 12, 1);
    std::string expected;
    // 5 + 0 + 7 takes exactly the 12 queued records; the empty request in the middle must neither
    // write nor begin a file.
    for (uint32_t count : {5u, 0u, 7u}) {
        // Keeps one element for a count of 0, so that the call still gets a pointer to a real
        // record.
        std::vector<daq_channel_record> out(count ? count : 1);
        ASSERT_EQ(DAQ_OK, daq_get_channel_data(10, count, out.data(), &handle_));
        // Drops that spare element again, so it adds nothing to the expected text.
        out.resize(count);
        expected += text_of(out);
    }
    const std::vector<std::string> files = dir_.files();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(10, parse_name(files[0]).channel);
    EXPECT_EQ(expected, dir_.read_text(files[0]));
}

} // namespace
