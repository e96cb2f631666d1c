// The channel queues: FIFO order, the capacity rule with its overflow line,
// the buffer-size ceiling, clearing, the queues across a reconnect, and the
// data side when memory runs out.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition_test_util.h"

namespace {

using acq_test::Connected;
using acq_test::StdoutCapture;

std::string overflow_line(int channel, int count, int capacity) {
    return "channel " + std::to_string(channel) + " buffer full[" + std::to_string(count) + "/" +
           std::to_string(capacity) + "], delete old data.\n";
}

// Reads n records from the channel and returns their numbers (head1).
std::vector<uint32_t> read_numbers(uint32_t channel, uint32_t n, const daq_handle *handle) {
    std::vector<daq_channel_record> out(n ? n : 1);
    EXPECT_EQ(DAQ_OK, daq_get_channel_data(channel, n, out.data(), handle));
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < n; ++i) numbers.push_back(out[i].frame_head1);
    return numbers;
}

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

TEST(BufferSize, CeilingIs500000) {
    struct size_case {
        uint32_t size;
        uint32_t capacity;
    };
    const size_case cases[] = {{500001, 500000}, {0xFFFFFFFF, 500000}, {0x80000000, 500000},
                               {500000, 500000}, {499999, 499999},     {7, 7},
                               {0, 0},           {1, 1}};
    EXPECT_EQ(static_cast<uint32_t>(DAQ_MAX_RECORDS), g_channel_capacity.load());
    for (const size_case &c : cases) {
        daq_set_buffer_size(c.size);
        EXPECT_EQ(c.capacity, g_channel_capacity.load()) << "size " << c.size;
    }
}

TEST(ClearBuffer, WithoutConnectionRefusesTheHandle) {
    daq_handle zero{};
    daq_handle none{NO_SOCKET, NO_SOCKET};
    for (uint32_t channel : {0u, 11u, 12u, 0xFFFFFFFFu}) {
        EXPECT_EQ(DAQ_ERR_HANDLE, daq_clear_buffer(channel, &zero));
        EXPECT_EQ(DAQ_ERR_HANDLE, daq_clear_buffer(channel, &none));
        EXPECT_EQ(DAQ_ERR_HANDLE, daq_clear_buffer(channel, nullptr));
    }
}

class ChannelQueue : public Connected {};

TEST_F(ChannelQueue, NewConnectionHasTwelveEmptyQueues) {
    for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel) {
        EXPECT_NE(nullptr, g_channel_list[channel].sentinel) << channel;
        EXPECT_EQ(0u, queued_records(channel)) << channel;
    }
}

TEST_F(ChannelQueue, RecordsComeOutInAppendOrderPerChannel) {
    enqueue(4, 30, 1);
    enqueue(5, 3, 100);
    enqueue(4, 5, 31);
    EXPECT_EQ(35u, queued_records(4));
    EXPECT_EQ(range(1, 7), read_numbers(4, 7, &handle_));
    EXPECT_EQ(range(8, 20), read_numbers(4, 13, &handle_));
    EXPECT_EQ(range(100, 102), read_numbers(5, 3, &handle_));
    EXPECT_EQ(range(21, 35), read_numbers(4, 15, &handle_));
    EXPECT_EQ(0u, queued_records(4));
    EXPECT_EQ(0u, queued_records(5));
}

TEST_F(ChannelQueue, QueuedRecordIsAnExactCopy) {
    daq_channel_record r = acq_test::make_record(9, 0xFFFE, 16, 0xFFFFF0, 77);
    ASSERT_EQ(1, enqueue_record(9, &r));
    const daq_channel_record expected = r;
    std::memset(&r, 0, sizeof r); // the caller's record is its own
    daq_channel_record out{};
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(9, 1, &out, &handle_));
    EXPECT_TRUE(acq_test::same_record(expected, out));
}

TEST_F(ChannelQueue, OverflowDropsTheOldestAndLogsOnlyForTheLastChannelRead) {
    daq_set_buffer_size(3);
    StdoutCapture log;
    // Before any read, channel 0 counts as the last one read.
    enqueue(0, 5, 1);
    enqueue(7, 5, 1);
    EXPECT_EQ(2u, log.count(overflow_line(0, 4, 3)));
    EXPECT_EQ(0u, log.count("channel 7 buffer full"));
    EXPECT_EQ(2u, log.count("buffer full"));
    EXPECT_EQ(3u, queued_records(0));
    EXPECT_EQ(3u, queued_records(7));
    EXPECT_EQ(range(3, 5), read_numbers(7, 3, &handle_)); // now channel 7 is the last read

    enqueue(7, 4, 10);
    enqueue(0, 2, 10);
    EXPECT_EQ(1u, log.count(overflow_line(7, 4, 3)));
    EXPECT_EQ(2u, log.count(overflow_line(0, 4, 3))); // channel 0 now drops silently
    EXPECT_EQ(3u, log.count("buffer full"));
    EXPECT_EQ(range(11, 13), read_numbers(7, 3, &handle_));
    EXPECT_EQ((std::vector<uint32_t>{5, 10, 11}), read_numbers(0, 3, &handle_));
}

TEST_F(ChannelQueue, ExactlyOneRecordIsDroppedPerAppendAfterCapacityIsLowered) {
    enqueue(2, 6, 1);
    daq_set_buffer_size(3);
    std::vector<daq_channel_record> none(1);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(2, 0, none.data(), &handle_)); // channel 2: last read
    StdoutCapture log;
    enqueue(2, 1, 7);
    EXPECT_EQ(6u, queued_records(2)); // the length stays, it does not shrink to 3
    EXPECT_EQ(1u, log.count(overflow_line(2, 7, 3)));
    enqueue(2, 1, 8);
    EXPECT_EQ(6u, queued_records(2));
    EXPECT_EQ(range(3, 4), read_numbers(2, 2, &handle_));
    enqueue(2, 1, 9); // 4 queued before this one: back down to 4
    EXPECT_EQ(4u, queued_records(2));
    EXPECT_EQ(1u, log.count(overflow_line(2, 5, 3)));
    EXPECT_EQ(range(6, 9), read_numbers(2, 4, &handle_));
    enqueue(2, 4, 20); // from empty: only the capacity stays
    EXPECT_EQ(range(21, 23), read_numbers(2, 3, &handle_));
}

TEST_F(ChannelQueue, CapacityZeroKeepsEveryQueueEmpty) {
    daq_set_buffer_size(0);
    StdoutCapture log;
    enqueue(0, 3, 1);
    enqueue(1, 3, 1);
    EXPECT_EQ(0u, queued_records(0));
    EXPECT_EQ(0u, queued_records(1));
    EXPECT_EQ(3u, log.count(overflow_line(0, 1, 0)));
    EXPECT_EQ(0u, log.count("channel 1 buffer full"));
}

TEST_F(ChannelQueue, ClearEmptiesOneQueueAndLaterRecordsStillCome) {
    EXPECT_EQ(DAQ_OK, daq_clear_buffer(3, &handle_)); // empty queue
    enqueue(3, 5, 1);
    enqueue(4, 2, 50);
    std::vector<daq_channel_record> none(1);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(6, 0, none.data(), &handle_));
    daq_set_buffer_size(10);
    EXPECT_EQ(DAQ_OK, daq_clear_buffer(3, &handle_));
    EXPECT_EQ(0u, queued_records(3));
    EXPECT_EQ(2u, queued_records(4)); // another channel keeps its records
    EXPECT_EQ(6u, g_last_read_channel.load());
    EXPECT_EQ(10u, g_channel_capacity.load());
    enqueue(3, 2, 6);
    EXPECT_EQ(range(6, 7), read_numbers(3, 2, &handle_));
    EXPECT_EQ(range(50, 51), read_numbers(4, 2, &handle_));
    EXPECT_EQ(DAQ_OK, daq_clear_buffer(3, &handle_));
    EXPECT_EQ(DAQ_OK, daq_clear_buffer(11, &handle_));
}

TEST_F(ChannelQueue, ClearJudgesTheHandleBeforeTheChannel) {
    enqueue(0, 3, 1);
    daq_handle wrong_data = handle_;
    wrong_data.data_socket += 1000;
    daq_handle no_data = handle_;
    no_data.data_socket = NO_SOCKET;
    struct refusal {
        const daq_handle *handle;
        uint32_t channel;
        int32_t rc;
    };
    const refusal cases[] = {
        {&wrong_data, 0, DAQ_ERR_HANDLE}, {&wrong_data, 12, DAQ_ERR_HANDLE}, {&no_data, 0, DAQ_ERR_HANDLE},
        {&no_data, 12, DAQ_ERR_HANDLE},   {nullptr, 0, DAQ_ERR_HANDLE},      {&handle_, 12, DAQ_ERR_CHANNEL},
        {&handle_, 13, DAQ_ERR_CHANNEL},  {&handle_, 0xFFFFFFFF, DAQ_ERR_CHANNEL},
    };
    for (const refusal &c : cases) EXPECT_EQ(c.rc, daq_clear_buffer(c.channel, c.handle)) << c.channel;
    EXPECT_EQ(3u, queued_records(0));
}

TEST_F(ChannelQueue, ReconnectEmptiesEveryQueueAndKeepsCapacityAndLastRead) {
    daq_set_buffer_size(4);
    std::vector<daq_channel_record> none(1);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(9, 0, none.data(), &handle_));
    enqueue(0, 3, 1);
    enqueue(5, 2, 1);
    enqueue(9, 4, 1);
    daq_disconnect(&handle_);
    for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel)
        EXPECT_EQ(nullptr, g_channel_list[channel].sentinel) << channel; // every record freed
    EXPECT_EQ(4u, g_channel_capacity.load());
    EXPECT_EQ(9u, g_last_read_channel.load());

    ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
    for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel) EXPECT_EQ(0u, queued_records(channel));
    EXPECT_EQ(4u, g_channel_capacity.load());
    EXPECT_EQ(9u, g_last_read_channel.load());
    StdoutCapture log;
    enqueue(9, 5, 10);
    enqueue(0, 5, 10);
    EXPECT_EQ(1u, log.count(overflow_line(9, 5, 4)));
    EXPECT_EQ(1u, log.count("buffer full"));
    EXPECT_EQ(range(11, 14), read_numbers(9, 4, &handle_));
}

// ---- Memory running out ------------------------------------------------------

int g_node_calls = 0;
int g_fail_node_call = -1;
void *fail_one_node(size_t bytes) {
    if (bytes > sizeof(list_node) && g_node_calls++ == g_fail_node_call) return nullptr;
    return std::malloc(bytes);
}

TEST_F(ChannelQueue, AppendWithoutMemoryLogsAndLeavesTheQueue) {
    enqueue(1, 2, 1);
    StdoutCapture log;
    g_node_calls = 0;
    g_fail_node_call = 0;
    g_list_alloc = fail_one_node;
    const daq_channel_record r = acq_test::make_record(1, 1, 4, 0x10, 3);
    EXPECT_EQ(-1, enqueue_record(1, &r));
    g_list_alloc = std::malloc;
    EXPECT_EQ(1u, log.count("Can not add data to queue.\n"));
    EXPECT_EQ(2u, queued_records(1));
    enqueue(1, 1, 3);
    EXPECT_EQ(range(1, 3), read_numbers(1, 3, &handle_));
}

TEST_F(ChannelQueue, FailedAppendDropsTheRestOfItsFrame) {
    daq_test::frame_words w;
    for (uint32_t b = 0; b < 6; ++b) {
        w.blocks[b][0] = b << 24; // channels 0 to 5
        for (uint32_t j = 0; j < 16; ++j) w.blocks[b][j] |= 0x100 * b + j;
    }
    const daq_test::bytes frame = daq_test::data_frame(w);
    StdoutCapture log;
    g_node_calls = 0;
    g_fail_node_call = 2; // the third record, channel 2
    g_list_alloc = fail_one_node;
    store_frame(frame.data());
    g_list_alloc = std::malloc;
    EXPECT_EQ(1u, log.count("Can not add data to queue.\n"));
    EXPECT_EQ(3, g_node_calls); // nothing tried after the failure
    EXPECT_EQ(1u, queued_records(0));
    EXPECT_EQ(1u, queued_records(1));
    for (uint32_t channel = 2; channel < 6; ++channel) EXPECT_EQ(0u, queued_records(channel)) << channel;
}

// A channel sentinel that cannot be had makes daq_connect fail after undoing
// everything it did; a later connect works.
int g_sentinel_calls = 0;
int g_fail_sentinel_call = -1;
void *fail_one_sentinel(size_t bytes) {
    if (bytes == sizeof(list_node) && g_sentinel_calls++ == g_fail_sentinel_call) return nullptr;
    return std::malloc(bytes);
}

class SentinelFailure : public ::testing::TestWithParam<int> {};

TEST_P(SentinelFailure, ConnectFailsWithThreadErrorAndLeavesNothingOpen) {
    daq_test::FakeDevice device;
    const int fds_before = daq_test::open_fd_count();
    daq_handle handle;
    std::memset(&handle, 0x5A, sizeof handle);
    const daq_handle untouched = handle;

    g_sentinel_calls = 0;
    g_fail_sentinel_call = GetParam();
    g_list_alloc = fail_one_sentinel;
    const int32_t rc = daq_test::connect_to(device, &handle);
    g_list_alloc = std::malloc;

    EXPECT_EQ(DAQ_ERR_THREAD, rc);
    EXPECT_EQ(GetParam() + 1, g_sentinel_calls); // stopped at the failing channel
    EXPECT_EQ(0, std::memcmp(&handle, &untouched, sizeof handle));
    EXPECT_EQ(NO_SOCKET, g_data_socket.load());
    EXPECT_EQ(NO_SOCKET, g_cmd_socket.load());
    for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel)
        EXPECT_EQ(nullptr, g_channel_list[channel].sentinel) << channel;
    EXPECT_EQ(1u, g_cmd_rx_done.load()); // the command receiver has ended
    EXPECT_TRUE(device.wait_data_closed());
    EXPECT_TRUE(device.wait_cmd_closed());
    if (fds_before >= 0) // countable (not under wine)
        EXPECT_TRUE(daq_test::wait_until([&] { return daq_test::open_fd_count() == fds_before; }))
            << daq_test::open_fd_count() << " descriptors open, " << fds_before << " before";
    EXPECT_EQ(DAQ_ERR_HANDLE, daq_get_connect_status(&handle));
    daq_disconnect(&handle); // nothing is open: returns at once

    // Memory back: the next connect builds the whole data side.
    daq_test::ScopedWorkDir dir;
    daq_handle second{};
    ASSERT_EQ(DAQ_OK, daq_test::connect_to(device, &second));
    const daq_channel_record r = acq_test::make_record(11, 1, 3, 0x42, 1);
    ASSERT_EQ(1, enqueue_record(11, &r));
    daq_channel_record out{};
    EXPECT_EQ(DAQ_OK, daq_get_channel_data(11, 1, &out, &second));
    EXPECT_TRUE(acq_test::same_record(r, out));
    daq_disconnect(&second);
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, SentinelFailure, ::testing::Values(0, 5, 11));

} // namespace
