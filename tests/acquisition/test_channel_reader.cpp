// The data export: batches oldest first, the refusals and their order, too
// few records, and a list that runs short of its count.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition_test_util.h"

namespace {

using acq_test::AsyncRead;
using acq_test::Connected;
using acq_test::StdoutCapture;

constexpr uint8_t kPattern = 0xAB;

std::vector<daq_channel_record> patterned(size_t n) {
    std::vector<daq_channel_record> v(n);
    std::memset(v.data(), kPattern, n * sizeof(daq_channel_record));
    return v;
}

bool untouched(const daq_channel_record &r) {
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        if (p[i] != kPattern) return false;
    return true;
}

class ChannelReader : public Connected {
  protected:
    // The record that enqueue(channel, ..., first = number) queued.
    static daq_channel_record record_number(uint32_t channel, uint32_t number) {
        return acq_test::make_record(channel, 1, 1 + number % 16, number << 4, number);
    }
};

TEST(ChannelReaderClosed, WithoutConnectionEveryCallIsRefused) {
    daq_handle zero{};
    daq_handle none{NO_SOCKET, NO_SOCKET};
    std::vector<daq_channel_record> out = patterned(2);
    for (uint32_t channel : {0u, 11u, 12u}) {
        for (uint32_t count : {0u, 1u, 2u}) {
            EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_channel_data(channel, count, out.data(), &zero));
            EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_channel_data(channel, count, out.data(), &none));
            EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_channel_data(channel, count, out.data(), nullptr));
        }
    }
    EXPECT_TRUE(untouched(out[0]) && untouched(out[1]));
    EXPECT_EQ(0u, g_last_read_channel.load());
}

TEST_F(ChannelReader, CountZeroTakesNothingWritesNothingAndNamesTheChannel) {
    enqueue(6, 3, 1);
    EXPECT_EQ(0u, g_last_read_channel.load());
    std::vector<daq_channel_record> out = patterned(1);
    EXPECT_EQ(DAQ_OK, daq_get_channel_data(6, 0, out.data(), &handle_));
    EXPECT_TRUE(untouched(out[0]));
    EXPECT_EQ(6u, g_last_read_channel.load());
    EXPECT_EQ(3u, queued_records(6));
    EXPECT_TRUE(dir_.files().empty()); // an empty batch opens no dump file
    // Also on an empty channel, and without waiting.
    EXPECT_EQ(DAQ_OK, daq_get_channel_data(11, 0, out.data(), &handle_));
    EXPECT_EQ(11u, g_last_read_channel.load());
}

TEST_F(ChannelReader, CountEqualToTheQueueTakesEverythingOldestFirst) {
    enqueue(1, 5, 1);
    std::vector<daq_channel_record> out = patterned(6);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(1, 5, out.data(), &handle_));
    for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(acq_test::same_record(record_number(1, i + 1), out[i])) << i;
    EXPECT_TRUE(untouched(out[5]));
    EXPECT_EQ(0u, queued_records(1));
    EXPECT_EQ(1u, g_last_read_channel.load());
}

TEST_F(ChannelReader, TwoBatchesOfTenOutOfTwenty) {
    enqueue(9, 20, 1);
    for (uint32_t batch = 0; batch < 2; ++batch) {
        std::vector<daq_channel_record> out = patterned(10);
        ASSERT_EQ(DAQ_OK, daq_get_channel_data(9, 10, out.data(), &handle_));
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_TRUE(acq_test::same_record(record_number(9, 10 * batch + i + 1), out[i])) << batch << "/" << i;
        EXPECT_EQ(10u - 10 * batch, queued_records(9));
    }
}

TEST_F(ChannelReader, OneMoreThanQueuedWaitsReturnsNoDataThenTakesOnTheNextCall) {
    enqueue(3, 4, 1);
    {
        AsyncRead reader(3, 5, &handle_);
        ASSERT_TRUE(acq_test::wait_for_waiting_readers(3, 1));
        enqueue(3, 1, 5);
        ASSERT_TRUE(reader.finish());
        EXPECT_EQ(DAQ_ERR_NO_DATA, reader.rc());
        for (const daq_channel_record &r : reader.out()) EXPECT_TRUE(acq_test::same_record(daq_channel_record{}, r));
    }
    EXPECT_EQ(5u, queued_records(3)); // nothing taken by the call that waited
    std::vector<daq_channel_record> out = patterned(5);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(3, 5, out.data(), &handle_));
    for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(acq_test::same_record(record_number(3, i + 1), out[i])) << i;
}

TEST_F(ChannelReader, TooFewAndNothingComingReturnsNoDataAndTakesNothing) {
    enqueue(0, 2, 1);
    std::vector<daq_channel_record> out = patterned(3);
    const auto started = acq_test::clock_type::now();
    EXPECT_EQ(DAQ_ERR_NO_DATA, daq_get_channel_data(0, 3, out.data(), &handle_));
    EXPECT_LT(acq_test::clock_type::now() - started, std::chrono::seconds(5)); // hang guard
    for (const daq_channel_record &r : out) EXPECT_TRUE(untouched(r));
    EXPECT_EQ(2u, queued_records(0));
    EXPECT_EQ(0u, acq_test::waiting_readers(0));
}

TEST_F(ChannelReader, CountAboveTheCapacityIsNeverMet) {
    daq_set_buffer_size(4);
    enqueue(2, 6, 1); // only the last four stay
    std::vector<daq_channel_record> out = patterned(5);
    EXPECT_EQ(DAQ_ERR_NO_DATA, daq_get_channel_data(2, 5, out.data(), &handle_));
    enqueue(2, 1, 7);
    EXPECT_EQ(DAQ_ERR_NO_DATA, daq_get_channel_data(2, 5, out.data(), &handle_));
    for (const daq_channel_record &r : out) EXPECT_TRUE(untouched(r));
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(2, 4, out.data(), &handle_));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(acq_test::same_record(record_number(2, i + 4), out[i])) << i;
}

TEST_F(ChannelReader, RefusalsJudgeTheHandleFirstAndLeaveEverythingAsItWas) {
    enqueue(0, 3, 1);
    std::vector<daq_channel_record> first(1);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(5, 0, first.data(), &handle_)); // channel 5: last read
    daq_handle wrong_data = handle_;
    wrong_data.data_socket ^= 0x40;
    daq_handle no_data = handle_;
    no_data.data_socket = NO_SOCKET;
    daq_handle wrong_cmd_only = handle_; // only the data socket is looked at
    wrong_cmd_only.cmd_socket = NO_SOCKET;
    struct refusal {
        const daq_handle *handle;
        uint32_t channel;
        int32_t rc;
    };
    const refusal cases[] = {
        {&wrong_data, 0, DAQ_ERR_HANDLE},       {&wrong_data, 12, DAQ_ERR_HANDLE},
        {&no_data, 0, DAQ_ERR_HANDLE},          {&no_data, 0xFFFFFFFF, DAQ_ERR_HANDLE},
        {nullptr, 0, DAQ_ERR_HANDLE},           {&handle_, 12, DAQ_ERR_CHANNEL},
        {&handle_, 13, DAQ_ERR_CHANNEL},        {&handle_, 0xFFFFFFFF, DAQ_ERR_CHANNEL},
        {&wrong_cmd_only, 12, DAQ_ERR_CHANNEL},
    };
    for (const refusal &c : cases) {
        for (uint32_t count : {0u, 1u, 3u}) {
            std::vector<daq_channel_record> out = patterned(3);
            EXPECT_EQ(c.rc, daq_get_channel_data(c.channel, count, out.data(), c.handle))
                << "channel " << c.channel << " count " << count;
            for (const daq_channel_record &r : out) EXPECT_TRUE(untouched(r));
            EXPECT_EQ(5u, g_last_read_channel.load());
        }
    }
    EXPECT_EQ(3u, queued_records(0));
    std::vector<daq_channel_record> out(3);
    EXPECT_EQ(DAQ_OK, daq_get_channel_data(0, 3, out.data(), &wrong_cmd_only));
}

TEST_F(ChannelReader, AfterDisconnectCallsAreRefusedAndNothingBreaks) {
    enqueue(4, 3, 1);
    daq_disconnect(&handle_);
    std::vector<daq_channel_record> out = patterned(3);
    EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_channel_data(4, 3, out.data(), &handle_));
    EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_channel_data(4, 0, out.data(), &handle_));
    EXPECT_EQ(DAQ_ERR_HANDLE, daq_clear_buffer(4, &handle_));
    for (const daq_channel_record &r : out) EXPECT_TRUE(untouched(r));
    // A new connection starts with empty queues.
    ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
    EXPECT_EQ(0u, queued_records(4));
    enqueue(4, 1, 9);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(4, 1, out.data(), &handle_));
    EXPECT_TRUE(acq_test::same_record(record_number(4, 9), out[0]));
}

TEST_F(ChannelReader, NullArrayTakesNothing) {
    enqueue(7, 2, 1);
    EXPECT_NE(DAQ_OK, daq_get_channel_data(7, 1, nullptr, &handle_));
    EXPECT_EQ(2u, queued_records(7));
    EXPECT_EQ(DAQ_OK, daq_get_channel_data(7, 0, nullptr, &handle_));
}

// A list holding fewer records than its count says: the missing slots are
// logged and left as they were, and only the records taken are dumped.
TEST_F(ChannelReader, ListShortOfItsCountLogsEachMissingSlot) {
    enqueue(8, 2, 1);
    lock_enter(&g_channel_lock[8]);
    g_channel_count[8] += 2;
    lock_leave(&g_channel_lock[8]);
    StdoutCapture log;
    std::vector<daq_channel_record> out = patterned(4);
    EXPECT_EQ(DAQ_OK, daq_get_channel_data(8, 4, out.data(), &handle_));
    EXPECT_TRUE(acq_test::same_record(record_number(8, 1), out[0]));
    EXPECT_TRUE(acq_test::same_record(record_number(8, 2), out[1]));
    EXPECT_TRUE(untouched(out[2]));
    EXPECT_TRUE(untouched(out[3]));
    EXPECT_EQ(2u, log.count("get_list_data_head error.\n"));
    lock_enter(&g_channel_lock[8]);
    EXPECT_EQ(2u, g_channel_count[8]);
    g_channel_count[8] = 0; // back in step with the list
    lock_leave(&g_channel_lock[8]);
    const std::vector<std::string> files = dir_.files();
    ASSERT_EQ(1u, files.size());
    // Record 1 has 2 samples, record 2 has 3: 5 lines.
    EXPECT_EQ("000010\n000011\n000020\n000021\n000022\n", dir_.read_file(files[0]));
}

} // namespace
