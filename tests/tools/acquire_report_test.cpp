// daq-acquire's pure parts: signed samples, channel lists, command-line
// values, statistics with loss detection, the failure sentences, the summary,
// the dump file names and run.json's text.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/acquire_report.h"
#include "daq_sdk_ext.h"
#include "cli_values.h"
#include "host_address.h"
#include "run/readers.h"
#include "run/run_record.h"
#include "run/run_report.h"
#include "run/sizes.h"
#include "run/stop_rules.h"
#include "sinks/dump_file_names.h"
#include "failure_texts.h"
#include "json_text.h"
#include "time_stamps.h"

namespace {

using namespace daq_acquire;
using daq_tools::FileEntry;
using daq_tools::Target;
using daq_tools::command_failure;
using daq_tools::connect_failure;
using daq_tools::json_string;
using daq_tools::read_failure;
using daq_tools::utc_iso8601;

// Builds one library record by hand. The braces zero each field that is not set below, and the
// samples go into the record's own fixed array, so a list must fit that array; the tests here pass
// one or two values. head0 carries the frame counter that the gap tests vary, and sequence matters
// just where a test passes it.
daq_channel_record record(uint32_t channel, uint32_t head0, std::vector<uint32_t> samples, uint32_t sequence = 1) {
    daq_channel_record r{};
    r.sequence_num = sequence;
    r.channel_num = channel;
    r.sample_count = static_cast<uint32_t>(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) r.samples[i] = samples[i];
    r.frame_head0 = head0;
    return r;
}

TEST(AcquireReport, Signed24) {
    // The low 24 bits decide the result and bit 23 is the sign. 0x15000005 loses its top byte and
    // gives 5. 0xFF800000 leaves 0x800000, which is 8388608 - 16777216 = -8388608, the same as
    // without the top byte.
    const std::pair<uint32_t, int32_t> cases[] = {
        {0x000000, 0},        {0x000001, 1},         {0x7FFFFF, 8388607}, {0x800000, -8388608},
        {0xFFFFFF, -1},       {0xFF800000, -8388608}, {0x15000005, 5},    {0xFFFFFE, -2},
    };
    for (auto [in, out] : cases) EXPECT_EQ(signed24(in), out) << std::hex << in;
}

// What a reader waits for: its batch, never more than half the queue, so
// that a small queue is never waited on until full (the packet arriving
// meanwhile would drop records).
TEST(AcquireReport, AReaderWaitsForAtMostHalfItsQueue) {
    struct wait_case {
        uint32_t want, capacity, waits_for;
    };
    // The expected value is the smaller of want and capacity / 2, raised to at least 1. For 1000
    // and 3 the half rounds down to 1; for capacities 1 and 0 the half is 0, and a wait for 0
    // records would not wait, so 1 is expected.
    const wait_case cases[] = {
        {16, 16, 8}, {1000, 16, 8}, {4, 16, 4}, {1000, 32, 16}, {1000, 500000, 1000},
        {1, 1, 1},   {5, 1, 1},     {5, 0, 1},  {1000, 3, 1},
    };
    for (const wait_case &c : cases)
        EXPECT_EQ(c.waits_for, daq_acquire::reader_wait_count(c.want, c.capacity))
            << "want " << c.want << " capacity " << c.capacity;
}

TEST(AcquireReport, ChannelLists) {
    struct Case {
        const char *text;
        std::vector<unsigned> channels;
        const char *error; // nullptr: valid
    };
    // The result is sorted and holds a channel once: 6-8,2,7 gives 2,6,7,8 although 7 is named
    // twice. Blanks around a number or a hyphen are dropped, but a blank inside one is an error.
    // "-1" is taken as a range whose left end is empty, hence the empty quotes in its sentence,
    // and "007" is refused although its value would be a valid channel.
    const Case cases[] = {
        {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, nullptr},
        {"0", {0}, nullptr},
        {"11,0,5", {0, 5, 11}, nullptr},
        {"ALL", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, nullptr},
        {" All ", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, nullptr},
        {" 1, 2", {1, 2}, nullptr},
        {"3 - 5 ,7", {3, 4, 5, 7}, nullptr},
        {"1 2", {}, "'1 2' is not a channel number"},
        {"6-8,2,7", {2, 6, 7, 8}, nullptr},
        {"0-11", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, nullptr},
        {"12", {}, "channel 12 does not exist (channels are 0 to 11)"},
        {"3-1", {}, "range '3-1' runs backwards"},
        {"", {}, "'' is not a channel number"},
        {"1,,2", {}, "'' is not a channel number"},
        {"x", {}, "'x' is not a channel number"},
        {"-1", {}, "'' is not a channel number"},
        {"007", {}, "'007' is not a channel number"},
    };
    for (const Case &c : cases) {
        std::string error;
        auto got = parse_channel_list(c.text, error);
        if (c.error == nullptr) {
            // A fatal check, because the next line dereferences the optional and must not run when
            // the list was refused.
            ASSERT_TRUE(got.has_value()) << c.text << ": " << error;
            EXPECT_EQ(*got, c.channels) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
            // The whole sentence is compared, not a part of it, so a changed wording in the parser
            // must be changed in the table too.
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
    EXPECT_EQ(format_channel_list({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), "0-11");
    // Neighbouring channels collapse into a range, so 6, 7 and 8 print as 6-8, while 0, 3 and 11
    // have no neighbour and stand alone.
    EXPECT_EQ(format_channel_list({0, 3, 6, 7, 8, 11}), "0,3,6-8,11");
}

TEST(AcquireReport, CommandLineValuesGivePlainSentences) {
    using namespace daq_tools;
    // The problem functions return the sentence to print, and an empty string means that the value
    // is good.
    EXPECT_EQ(decimal_problem("abc", 0, 1e300, "seconds"), "'abc' is not a number of seconds (0 or more, for example 2.5)");
    EXPECT_EQ(decimal_problem(" 2.5 ", 0, 1e300, "seconds"), "");
    // 1e400 is beyond the range of a double, and inf and nan are words that the standard
    // conversions accept as numbers. All of them must be refused here, or a time limit could be
    // one that no elapsed time ever reaches.
    for (const char *bad : {"1e400", "inf", "nan", "-1", "1.2.3", ""})
        EXPECT_NE(decimal_problem(bad, 0, 1e300, "seconds"), "") << bad;
    EXPECT_EQ(integer_problem("70000", 1, 65535), "'70000' is not a whole number from 1 to 65535");
    // Twenty-three digits do not fit in 64 bits. The text must be refused with the same sentence
    // as any other value out of range, not wrapped or cut to a number that happens to lie between
    // 1 and 65535.
    EXPECT_EQ(integer_problem("99999999999999999999999", 1, 65535),
              "'99999999999999999999999' is not a whole number from 1 to 65535");
    // With an upper bound this large the sentence says "0 or more" instead of naming a limit that
    // would mean nothing to the user.
    EXPECT_EQ(integer_problem("abc", 0, INT64_MAX / 2), "'abc' is not a whole number 0 or more");
    EXPECT_EQ(parse_integer(" -7 ", -10, 10), -7);
    EXPECT_EQ(parse_switch(" ON "), 1);
    EXPECT_EQ(parse_switch("Off"), 0);
    // No value at all, which a caller must keep apart from the 0 that "Off" gives.
    EXPECT_FALSE(parse_switch("2").has_value());
}

TEST(AcquireReport, HostNamesResolveToIPv4) {
    std::string address, reason;
    ASSERT_TRUE(daq_tools::resolve_ipv4("localhost", address, reason)) << reason;
    // rfind with position 0 looks at the start of the text alone, so this is a prefix test. Any
    // address in 127.x.x.x passes, since the machine's own host table decides which one localhost
    // has.
    EXPECT_EQ(address.rfind("127.", 0), 0u) << address;
    ASSERT_TRUE(daq_tools::resolve_ipv4("127.0.0.9", address, reason)) << reason;
    EXPECT_EQ(address, "127.0.0.9");
    EXPECT_FALSE(daq_tools::resolve_ipv4("", address, reason));
}

TEST(AcquireReport, RunJsonEscapesTextAndSaysWhetherTheRunFinished) {
    RunRecord r;
    r.user = "lab \"a\"\n";
    r.start_time = 1700000000;
    // The record is written out before the run has ended: both flags are still false, and the end
    // time, which was not set, must appear as null rather than as a date in 1970.
    std::string provisional = run_json(r);
    EXPECT_NE(provisional.find("\"complete\": false"), std::string::npos) << provisional;
    EXPECT_NE(provisional.find("\"finished\": false"), std::string::npos) << provisional;
    EXPECT_NE(provisional.find("\"end_time\": null"), std::string::npos) << provisional;
    // In the file the text reads "lab \"a\"\n" with the backslashes in it: the quotes and the line
    // feed of the user name are escaped, so that they neither end the JSON string early nor break
    // its line.
    EXPECT_NE(provisional.find("\"user\": \"lab \\\"a\\\"\\n\""), std::string::npos) << provisional;
    EXPECT_NE(provisional.find("\"start_time\": \"2023-11-14T22:13:20Z\""), std::string::npos) << provisional;
    r.finished = r.complete = true;
    EXPECT_NE(run_json(r).find("\"complete\": true"), std::string::npos);
    // A control character without a short escape of its own takes the four-digit form.
    EXPECT_EQ(json_string(std::string("\x01")), "\"\\u0001\"");
    EXPECT_EQ(utc_iso8601(0), "1970-01-01T00:00:00Z");
    // 951782400 is 11016 whole days after 1970. The year 2000 divides by 400 and so is a leap
    // year, which a rule that looks at centuries alone would get wrong by a day.
    EXPECT_EQ(utc_iso8601(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(utc_iso8601(1798064221), "2026-12-23T22:17:01Z");
}

TEST(AcquireReport, StatisticsOfSignedSamples) {
    ChannelStats s;
    s.set_channel(2);
    // -3, 1, 5 and -1 as 24-bit words.
    s.add(record(2, 0, {0xFFFFFD, 0x000001}));
    s.add(record(2, 1, {0x000005, 0xFFFFFF}));
    EXPECT_EQ(s.records(), 2u);
    EXPECT_EQ(s.samples(), 4u);
    EXPECT_EQ(s.min(), -3);
    EXPECT_EQ(s.max(), 5);
    // The sum is -3 + 1 + 5 - 1 = 2 over 4 samples, so the mean is 0.5. The squares add up to 36,
    // so the RMS is sqrt(36 / 4) = 3. Both span the two records, which shows that the figures
    // accumulate.
    EXPECT_DOUBLE_EQ(s.mean(), 0.5);
    EXPECT_DOUBLE_EQ(s.rms(), std::sqrt((9.0 + 1 + 25 + 1) / 4));
    EXPECT_EQ(s.gaps(), 0u);
    EXPECT_EQ(s.foreign(), 0u);
    // The statistics were set to channel 2, so a record of channel 3 is counted as foreign.
    s.add(record(3, 2, {0x000000}));
    EXPECT_EQ(s.foreign(), 1u);
}

// The statistics of records read one at a time, with the gaps and step from
// the library's facts of the record stream, as a reader keeps them.
struct StreamStats {
    ChannelStats stats;
    // The stream is a C handle, so the free function is given as the deleter. The handle lives as
    // long as this struct because it remembers the frames seen so far; a new stream for each
    // record could find no gap.
    std::unique_ptr<daq_record_stream, void (*)(daq_record_stream *)> stream{daq_record_stream_new(),
                                                                             daq_record_stream_free};
    // Returns void because the fatal assertion needs that. When it fails it leaves this method
    // alone, before the record reaches the statistics, and the calling test goes on.
    void add(const daq_channel_record &r) {
        daq_stream_facts facts{};
        ASSERT_EQ(daq_record_stream_add(stream.get(), &r, 1, 0.0, nullptr, 0, &facts), DAQ_OK);
        stats.add(r);
        // The gaps and the step come from the stream's facts, not from the record just added, so
        // they must be handed over after each record for gaps() and step() to be current.
        stats.set_stream_facts(facts);
    }
    uint64_t gaps() const { return stats.gaps(); }
    uint32_t step() const { return stats.step(); }
};

TEST(AcquireReport, GapsInTheFrameCounterCountMissingRecords) {
    StreamStats s;
    // A channel in every second frame: step 2.
    for (uint32_t f : {1u, 3u, 5u, 11u, 13u}) s.add(record(0, f, {1}));
    EXPECT_EQ(s.gaps(), 2u); // frames 7 and 9
    EXPECT_EQ(s.step(), 2u);
    // The counter wraps at 28 bits without a loss.
    StreamStats w;
    // The distance is taken modulo 2^28: 0x0FFFFFFF + 2 is 0x10000001, which leaves 1 in 28 bits.
    // That is one normal step of 2, so nothing is missing.
    for (uint32_t f : {0x0FFFFFFDu, 0x0FFFFFFFu, 0x00000001u}) w.add(record(0, f, {1}));
    EXPECT_EQ(w.gaps(), 0u);
    // A new run restarts the counter: no loss is counted across it.
    StreamStats r;
    r.add(record(0, 0, {1}, 0xFFFF));
    r.add(record(0, 1, {1}, 0xFFFF));
    // The sequence number goes from 0xFFFF to 0 here while the frame counter goes on from 1 to 2,
    // which must not count as a loss.
    r.add(record(0, 2, {1}, 0));
    // Now the counter itself falls from 2 back to 0 along with a new sequence number. Taken as a
    // wrap, the distance would be 2^28 - 2 frames and would be reported as a huge loss.
    r.add(record(0, 0, {1}, 0xFFFE));
    r.add(record(0, 1, {1}, 0xFFFE));
    EXPECT_EQ(r.gaps(), 0u);
}

TEST(AcquireReport, FailureSentencesNameTheStatusAndWhatToCheck) {
    // The last field is text that says where the password comes from. The login sentence repeats
    // it, so that the user learns what to check without the password itself being printed.
    Target t{"127.0.0.9", 25556, "daq", "the password in DAQ_PASSWORD"};
    // Each sentence is paired with the parts it must contain, so the words between them may change
    // freely. Status -42 has no name, and its number must still reach the user.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {connect_failure(DAQ_ERR_CONNECT, t),
         {"127.0.0.9 (data port 25556, command port 25555)", "DAQ_ERR_CONNECT", "daq-sim running"}},
        {connect_failure(DAQ_ERR_LOGIN, t), {"user 'daq'", "DAQ_ERR_LOGIN", "the password in DAQ_PASSWORD"}},
        {connect_failure(DAQ_ERR_LINK, t), {"DAQ_ERR_LINK", "no other client"}},
        {connect_failure(DAQ_ERR_THREAD, t), {"DAQ_ERR_THREAD", "ulimit"}},
        {connect_failure(DAQ_ERR_BUSY, t), {"DAQ_ERR_BUSY"}},
        {connect_failure(-42, t), {"status -42"}},
        {command_failure("switching channel 3 on", DAQ_ERR_COMMAND, t),
         {"switching channel 3 on", "DAQ_ERR_COMMAND", "code 400"}},
        {command_failure("starting acquisition", DAQ_ERR_LINK, t), {"DAQ_ERR_LINK", "command connection is broken"}},
        {command_failure("starting acquisition", DAQ_ERR_HANDLE, t), {"DAQ_ERR_HANDLE", "has ended"}},
        {read_failure(4, DAQ_ERR_HANDLE, t), {"127.0.0.9:25556", "DAQ_ERR_HANDLE reading channel 4"}},
        {read_failure(4, DAQ_ERR_NO_DATA, t), {"channel 4", "DAQ_ERR_NO_DATA", "enabled"}},
    };
    for (const auto &[sentence, parts] : cases) {
        for (const std::string &p : parts) EXPECT_NE(sentence.find(p), std::string::npos) << sentence;
        EXPECT_TRUE(sentence.back() == '.' || sentence.back() == '?') << sentence;
    }
}

TEST(AcquireReport, SummaryTable) {
    ChannelSummary a;
    a.channel = 0;
    a.stats.add(record(0, 0, {0xFFFFFD, 0x000001}));
    a.saved_records = 1;
    a.saved_samples = 2;
    a.dropped = 3;
    a.gaps = 4;
    // The last line adds this to the dropped records: 3 + 5 = 8 records not saved. The 4 gaps stay
    // a figure of their own and are not part of that sum.
    a.unsaved_records = 5;
    a.dump_files = {"data_ch0_100.txt"};
    ChannelSummary b;
    b.channel = 11;
    // Channel 11 has no samples, so its minimum, maximum, mean and RMS print as a dash; a 0 there
    // would look like a measured value.
    b.stats.set_channel(11);
    // Saved counts, not read counts; the losses add up in the last line.
    const std::string rows =
        "channel  records    samples      min      max       mean       rms dropped  gaps";
    // Channel 0 holds -3 and 1, so its mean is -1 and its RMS is sqrt(10 / 2), printed as 2.2. The
    // rate is 2 saved samples over 2.0 s, or 1 per second.
    EXPECT_EQ(format_summary({a, b}, 2.0),
              rows + "  dump file\n"
              "      0        1          2       -3        1       -1.0       2.2       3     4  data_ch0_100.txt\n"
              "     11        0          0        -        -          -         -       0     0  -\n"
              "  total        1          2   in 2.0 s, 1 samples/s saved\n"
              "  lost: 3 records dropped by the library, 4 gaps, 8 records not saved\n");
    // The time without a connection (--reconnect) is a loss of its own, under the others.
    ChannelSummary away = b;
    // The missing records of the channels are added up in one line: 7 here and 5 in the other
    // summary make the 12 expected below.
    away.reconnect_missing = 7;
    ChannelSummary away_too = a;
    away_too.reconnect_missing = 5;
    const std::string with_reconnects = format_summary({away_too, away}, 2.0);
    EXPECT_NE(with_reconnects.find("  lost: 3 records dropped by the library, 4 gaps, 8 records not saved\n"
                                   "        about 12 records missing while the connection was lost\n"),
              std::string::npos)
        << with_reconnects;
    // Without such a loss the line is left out altogether, not printed with a 0.
    EXPECT_EQ(format_summary({a, b}, 2.0).find("connection"), std::string::npos);
    // An 80-column terminal: every line fits, the file column gives way to run.json.
    std::string narrow = format_summary({a, b}, 2.0, 80, "/runs/1/run.json");
    for (const std::string &line : {rows, std::string("dump files: see /runs/1/run.json")})
        EXPECT_NE(narrow.find(line + "\n"), std::string::npos) << narrow;
    EXPECT_EQ(narrow.find("data_ch0_100.txt"), std::string::npos) << narrow;
    size_t start = 0;
    // The loop counts on each line, the last one included, ending in a line feed. Without it, find
    // would return npos and start would wrap round to 0.
    while (start < narrow.size()) {
        size_t end = narrow.find('\n', start);
        EXPECT_LE(end - start, 80u) << narrow.substr(start, end - start);
        start = end + 1;
    }
    // Narrower still: cut, never wrapped.
    std::string tiny = format_summary({a, b}, 2.0, 30);
    // The header is cut after exactly 30 characters, so the three blanks that follow "samples"
    // belong to the expected text.
    EXPECT_NE(tiny.find("channel  records    samples   \n"), std::string::npos) << tiny;
}

// Samples -3 and 1 (mean -1, RMS sqrt 5) in units: value = counts * scale + offset, a negative scale swapping
// the ends; a channel without units keeps counts and says so in the unit column.
TEST(AcquireReport, SummaryInTheSetupsUnits) {
    struct Case {
        double scale, offset;
        ChannelValues expected;
    };
    // With scale 2 and offset 10 the samples -3 and 1 become 4 and 12, so the mean is 8 and the
    // RMS is sqrt(80), about 8.94. Scaling the RMS of the counts and adding the offset would give
    // 14.47, so the offset has to enter before the squares. With scale -1 the ends trade places,
    // but the RMS stays positive.
    const Case cases[] = {
        {0.5, 0, {-1.5, 0.5, -0.5, 0.5 * std::sqrt(5.0)}},
        {2, 10, {4, 12, 8, std::sqrt((16.0 + 144.0) / 2)}},
        {-1, 0, {-1, 3, 1, std::sqrt(5.0)}},
    };
    for (const Case &c : cases) {
        ChannelSummary a;
        a.stats.add(record(0, 0, {0xFFFFFD, 0x000001}));
        a.unit = "g";
        a.scale = c.scale;
        a.offset = c.offset;
        ChannelValues v = channel_values(a);
        EXPECT_NEAR(v.min, c.expected.min, 1e-12) << c.scale;
        EXPECT_NEAR(v.max, c.expected.max, 1e-12) << c.scale;
        EXPECT_NEAR(v.mean, c.expected.mean, 1e-12) << c.scale;
        EXPECT_NEAR(v.rms, c.expected.rms, 1e-12) << c.scale;
    }
    ChannelSummary a, b;
    a.stats.add(record(0, 0, {0xFFFFFD, 0x000001}));
    a.saved_records = 1;
    a.saved_samples = 2;
    a.unit = "m/s^2";
    a.scale = 0.5;
    b.channel = 3;
    b.stats.set_channel(3);
    // This record was read but not saved. The row therefore shows 0 records and 0 samples next to
    // a minimum and maximum of 2: the statistics cover what was read, the count columns what was
    // saved.
    b.stats.add(record(3, 0, {0x000002}));
    std::string table = format_summary({a, b}, 1.0);
    EXPECT_NE(table.find("channel  records    samples        min        max       mean        rms unit     dropped  gaps"),
              std::string::npos) << table;
    EXPECT_NE(table.find("      0        1          2       -1.5        0.5       -0.5      1.118 m/s^2          0     0"),
              std::string::npos) << table;
    EXPECT_NE(table.find("      3        0          0          2          2          2          2 counts"),
              std::string::npos) << table;
}

TEST(AcquireReport, DumpFilesOfAChannel) {
    std::vector<FileEntry> listing = {
        {"data_ch1_1700000000.txt", 70},   {"data_ch1_1700000000_1.txt", 7}, {"data_ch1_1700000000_2.txt", 0},
        {"data_ch10_1700000000.txt", 70},  {"data_ch1_1600000000.txt", 70},  {"data_ch1_x.txt", 70},
        {"data_ch1_1700000001.txt", 14},   {"data_ch1_1700000000.txt.bak", 5}, {"daq_sdk.log", 100},
    };
    // Left out are channel 10, whose name begins like that of channel 1, the file with an earlier
    // time than the run's start, the empty _2 file, and the names with no number or with an extra
    // ending. A later time stays in, and a numbered continuation follows the file it continues.
    EXPECT_EQ(dump_files_of(1, listing, 1700000000),
              (std::vector<std::string>{"data_ch1_1700000000.txt", "data_ch1_1700000000_1.txt",
                                        "data_ch1_1700000001.txt"}));
    EXPECT_EQ(dump_files_of(10, listing, 1700000000), (std::vector<std::string>{"data_ch10_1700000000.txt"}));
    EXPECT_TRUE(dump_files_of(2, listing, 0).empty());
}

} // namespace

TEST(AcquireStopRules, SizesAsTypedAndTheDefaultFloor) {
    struct Case {
        const char *text;
        std::optional<uint64_t> bytes;
    };
    // The total matters for percentages alone: 2% of it is 4000000000 bytes. The letters are
    // decimal, so 500M is 500000000 and not a multiple of 1024.
    const uint64_t total = 200000000000ull; // 200 GB
    for (const Case &c : {Case{"500M", 500000000ull}, Case{"2g", 2000000000ull}, Case{" 1.5GB ", 1500000000ull},
                          Case{"4096", 4096}, Case{"2%", 4000000000ull}, Case{"0", 0}, Case{"abc", std::nullopt},
                          Case{"5 parsecs", std::nullopt}, Case{"101%", std::nullopt}, Case{"-1G", std::nullopt},
                          Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(daq_acquire::parse_size(c.text, total, error), c.bytes);
        // A value and an error exclude each other. This also covers "0", which is a valid size and
        // must not be mistaken for no result.
        EXPECT_EQ(error.empty(), c.bytes.has_value()) << error;
    }
    // 1 GB, or 2 % of a small file system.
    EXPECT_EQ(daq_acquire::default_min_free(total), 1000000000ull);
    EXPECT_EQ(daq_acquire::default_min_free(10000000000ull), 200000000ull);
    EXPECT_EQ(daq_acquire::format_bytes(1500000000ull), "1.5 GB");
    EXPECT_EQ(daq_acquire::format_bytes(999), "999 bytes");
}

TEST(AcquireStopRules, TheFirstRuleThatAnswersGivesTheCause) {
    daq_acquire::Options opt;
    opt.seconds = 10;
    auto rules = daq_acquire::make_stop_rules(opt, 1000000, "/data/run1");
    // The view keeps a pointer to these counters, and the copies made below share it, so they must
    // outlive every check.
    daq_stats stats{};
    stats.data_connected = 1;
    daq_acquire::RunView calm;
    calm.elapsed = 1;
    calm.stats = &stats;
    calm.free_bytes = 5000000;
    // The base view must trip no rule; otherwise the cases below could not show that their one
    // change caused the stop.
    EXPECT_FALSE(daq_acquire::check_stop_rules(rules, calm));
    struct Case {
        const char *name;
        std::function<void(daq_acquire::RunView &)> change;
        const char *reason;
        bool storage;
    };
    // The limits are tested at their edges: an elapsed time equal to the 10 s limit stops the run,
    // and so does free space one byte below the floor of 1000000. With a failed write and an
    // interrupt together the interrupt is named, and the stop is not put down to storage.
    const Case cases[] = {
        {"time", [](daq_acquire::RunView &v) { v.elapsed = 10; }, "time limit reached", false},
        {"free space", [](daq_acquire::RunView &v) { v.free_bytes = 999999; }, "free space below --min-free", true},
        {"write", [](daq_acquire::RunView &v) { v.write_failed = true; }, "write failed", true},
        {"interrupt before a write failure",
         [](daq_acquire::RunView &v) {
             v.write_failed = true;
             v.interrupts = 1;
         },
         "interrupted", false},
        {"connection", [](daq_acquire::RunView &v) { v.connected = false; }, "data connection ended", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so no change carries over into the next case.
        daq_acquire::RunView view = calm;
        c.change(view);
        auto cause = daq_acquire::check_stop_rules(rules, view);
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->reason, c.reason);
        EXPECT_EQ(cause->storage, c.storage);
        // A sentence about a failure comes with the storage causes and with no other; a time
        // limit, an interrupt or an ended connection leaves it empty.
        EXPECT_EQ(cause->failure.empty(), !c.storage) << cause->failure;
    }
    // Going on after a failed write, and no free-space floor: neither stops.
    opt.continue_on_write_error = true;
    // The rules are built again from the changed options. A floor of 0 cannot be undercut, so even
    // 0 free bytes do not stop the run.
    auto lenient = daq_acquire::make_stop_rules(opt, 0, "/data/run1");
    daq_acquire::RunView view = calm;
    view.write_failed = true;
    view.free_bytes = 0;
    EXPECT_FALSE(daq_acquire::check_stop_rules(lenient, view));
}

namespace {

using namespace daq_acquire;

// Records the library took in but no file got: those still queued at the close (a device that goes on
// sending after power off), and those a read took out of the queue and never handed back (stuck in its
// dump-file write). Both are counted, in the summary's losses and in run.json.
TEST(AcquireReport, RecordsTheFilesNeverGotAreCountedFromTheLibrarysCounters) {
    struct Case {
        const char *name;
        uint64_t queued, read, dropped;
        uint64_t left_in_queue, not_saved;
    };
    // What is left in the queue is queued - read - dropped: 20 - 10 - 2 = 8. With no sink to save
    // anything, the 10 records read and the 2 dropped are lost as well, so 20 are not saved. In
    // the third case the queue is empty, yet the 5 records read never reached the readers' own
    // counts and must still show up as lost.
    const Case cases[] = {
        {"eight still queued at the close", 8, 0, 0, 8, 8},
        {"eight more queued than read or dropped", 20, 10, 2, 8, 20},
        {"five taken by a read that never returned", 5, 5, 0, 0, 5},
        {"nothing left", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SinkList sinks;
        Readers readers({0, 4}, 16, 64, 0, sinks); // never started: it took nothing
        daq_stats stats{};
        stats.size = sizeof stats;
        // The counters are set for channel 4 alone, which is second in the reader list. They must
        // land in the second summary and leave the first at 0, so they are looked up by channel
        // number and not by position in the list.
        stats.channel[4].records_queued = c.queued;
        stats.channel[4].records_read = c.read;
        stats.channel[4].records_dropped = c.dropped;
        std::vector<ChannelSummary> summary = summarize_channels(readers, sinks, nullptr, &stats);
        ASSERT_EQ(summary.size(), 2u);
        EXPECT_EQ(summary[0].left_in_queue, 0u);
        EXPECT_EQ(records_not_saved(summary[0]), 0u);
        EXPECT_EQ(summary[1].left_in_queue, c.left_in_queue);
        EXPECT_EQ(records_not_saved(summary[1]), c.not_saved);
        RunRecord record;
        record.channels = {0, 4};
        record.results = summary;
        std::string text = run_json(record);
        EXPECT_NE(text.find("\"records_left_in_queue\": " + std::to_string(c.left_in_queue)), std::string::npos)
            << text;
    }
}

} // namespace
