// daq-acquire's pure parts: signed samples, channel lists, statistics with
// loss detection, the failure sentences, the summary and the dump file names.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "acquire_report.h"

namespace {

using namespace daq_acquire;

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
    const std::pair<uint32_t, int32_t> cases[] = {
        {0x000000, 0},        {0x000001, 1},         {0x7FFFFF, 8388607}, {0x800000, -8388608},
        {0xFFFFFF, -1},       {0xFF800000, -8388608}, {0x15000005, 5},    {0xFFFFFE, -2},
    };
    for (auto [in, out] : cases) EXPECT_EQ(signed24(in), out) << std::hex << in;
}

TEST(AcquireReport, ChannelLists) {
    struct Case {
        const char *text;
        std::vector<unsigned> channels;
        const char *error; // nullptr: valid
    };
    const Case cases[] = {
        {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, nullptr},
        {"0", {0}, nullptr},
        {"11,0,5", {0, 5, 11}, nullptr},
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
            ASSERT_TRUE(got.has_value()) << c.text << ": " << error;
            EXPECT_EQ(*got, c.channels) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
    EXPECT_EQ(format_channel_list({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), "0-11");
    EXPECT_EQ(format_channel_list({0, 3, 6, 7, 8, 11}), "0,3,6-8,11");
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
    EXPECT_DOUBLE_EQ(s.mean(), 0.5);
    EXPECT_DOUBLE_EQ(s.rms(), std::sqrt((9.0 + 1 + 25 + 1) / 4));
    EXPECT_EQ(s.lost(), 0u);
    EXPECT_EQ(s.foreign(), 0u);
    s.add(record(3, 2, {0x000000}));
    EXPECT_EQ(s.foreign(), 1u);
}

TEST(AcquireReport, GapsInTheFrameCounterCountAsLostRecords) {
    ChannelStats s;
    // A channel in every second frame: step 2.
    for (uint32_t f : {1u, 3u, 5u, 11u, 13u}) s.add(record(0, f, {1}));
    EXPECT_EQ(s.lost(), 2u); // frames 7 and 9
    // The counter wraps at 28 bits without a loss.
    ChannelStats w;
    for (uint32_t f : {0x0FFFFFFDu, 0x0FFFFFFFu, 0x00000001u}) w.add(record(0, f, {1}));
    EXPECT_EQ(w.lost(), 0u);
    // A new run restarts the counter: no loss is counted across it.
    ChannelStats r;
    r.add(record(0, 0, {1}, 0xFFFF));
    r.add(record(0, 1, {1}, 0xFFFF));
    r.add(record(0, 2, {1}, 0));
    r.add(record(0, 0, {1}, 0xFFFE));
    r.add(record(0, 1, {1}, 0xFFFE));
    EXPECT_EQ(r.lost(), 0u);
}

TEST(AcquireReport, FailureSentencesNameTheStatusAndWhatToCheck) {
    Target t{"127.0.0.9", 25556, "daq", "the password in DAQ_PASSWORD"};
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
    a.dump_files = {"data_ch0_100.txt"};
    ChannelSummary b;
    b.channel = 11;
    b.stats.set_channel(11);
    std::string table = format_summary({a, b}, 2.0);
    EXPECT_EQ(table,
              "channel   records     samples       min       max        mean         rms   lost  dump file\n"
              "      0         1           2        -3         1        -1.0         2.2      0  data_ch0_100.txt\n"
              "     11         0           0         -         -           -           -      0  -\n"
              "  total         1           2   in 2.0 s, 1 samples/s, 0 records lost\n");
}

TEST(AcquireReport, DumpFilesOfAChannel) {
    std::vector<FileEntry> listing = {
        {"data_ch1_1700000000.txt", 70},   {"data_ch1_1700000000_1.txt", 7}, {"data_ch1_1700000000_2.txt", 0},
        {"data_ch10_1700000000.txt", 70},  {"data_ch1_1600000000.txt", 70},  {"data_ch1_x.txt", 70},
        {"data_ch1_1700000001.txt", 14},   {"data_ch1_1700000000.txt.bak", 5}, {"daq_sdk.log", 100},
    };
    EXPECT_EQ(dump_files_of(1, listing, 1700000000),
              (std::vector<std::string>{"data_ch1_1700000000.txt", "data_ch1_1700000000_1.txt",
                                        "data_ch1_1700000001.txt"}));
    EXPECT_EQ(dump_files_of(10, listing, 1700000000), (std::vector<std::string>{"data_ch10_1700000000.txt"}));
    EXPECT_TRUE(dump_files_of(2, listing, 0).empty());
}

} // namespace
