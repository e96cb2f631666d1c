// daq_get_stats: its arguments, every counter against a stream or a command
// sequence whose effect is known, and their life from one daq_connect to the
// next.

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../acquisition/acquisition_test_util.h"
#include "command/command.h"
#include "daq_sdk_ext.h"

namespace {

using acq_test::Connected;
using acq_test::StdoutCapture;
using daq_test::bytes;
using std::chrono::milliseconds;

daq_stats current_stats() {
    daq_stats stats{};
    stats.size = sizeof stats;
    EXPECT_EQ(DAQ_OK, daq_get_stats(&stats));
    return stats;
}

bool all_zero(const daq_channel_stats &c) {
    const daq_channel_stats zero{};
    return std::memcmp(&c, &zero, sizeof c) == 0;
}

TEST(StatsClosed, ArgumentsAndZerosBeforeAnyConnection) {
    EXPECT_EQ(DAQ_ERR_ARGUMENT, daq_get_stats(nullptr));
    daq_stats stats;
    for (uint32_t size : {0u, 1u, 7u}) {
        std::memset(&stats, 0xAB, sizeof stats);
        stats.size = size;
        EXPECT_EQ(DAQ_ERR_ARGUMENT, daq_get_stats(&stats)) << size;
    }
    // A caller that knows only the first 8 bytes gets those and no more.
    std::memset(&stats, 0xAB, sizeof stats);
    stats.size = 8;
    ASSERT_EQ(DAQ_OK, daq_get_stats(&stats));
    EXPECT_EQ(8u, stats.size);
    EXPECT_EQ(0u, stats.data_connected);
    const auto *bytes_after = reinterpret_cast<const uint8_t *>(&stats) + 8;
    for (size_t i = 0; i < sizeof stats - 8; ++i) ASSERT_EQ(0xAB, bytes_after[i]) << "byte " << 8 + i;
    // A caller with a larger struct learns how much was filled.
    std::vector<uint8_t> larger(sizeof(daq_stats) + 16, 0xCD);
    auto *grown = reinterpret_cast<daq_stats *>(larger.data());
    grown->size = static_cast<uint32_t>(larger.size());
    ASSERT_EQ(DAQ_OK, daq_get_stats(grown));
    EXPECT_EQ(sizeof(daq_stats), grown->size);
    for (size_t i = sizeof(daq_stats); i < larger.size(); ++i) EXPECT_EQ(0xCD, larger[i]);

    const daq_stats full = current_stats();
    EXPECT_EQ(sizeof(daq_stats), full.size);
    daq_stats zero{};
    zero.size = sizeof zero;
    EXPECT_EQ(0, std::memcmp(&zero, &full, sizeof zero)) << "a counter is not zero before any connection";
}

uint32_t channel_code(uint32_t channel) { return channel < 6 ? channel << 24 : 0x10000000u | (channel - 6) << 24; }

// A frame with one block of sixteen samples of the channel, then blocks that
// name no channel.
bytes one_block_frame(uint32_t channel) {
    daq_test::frame_words w;
    for (uint32_t j = 0; j < 16; ++j) w.blocks[0][j] = j;
    w.blocks[0][0] |= channel_code(channel);
    for (int b = 1; b < 6; ++b) w.blocks[b][0] = 0x07000000;
    return daq_test::data_frame(w);
}

class Stats : public Connected {};

TEST_F(Stats, ReceiverCountersFollowTheStream) {
    StdoutCapture log;
    const bytes wrong_marker = {0xAF, 0xBF, 0xCF, 0xDE, 1, 0, 0};
    const bytes stream = daq_test::concat({
        daq_test::data_packet(1, {one_block_frame(2), one_block_frame(2)}),
        wrong_marker,
        daq_test::packet_header_bytes(4, 0),                 // a kind without meaning here
        daq_test::data_packet(3, {one_block_frame(2)}),      // a run starts
        daq_test::data_packet(2, {}),                        // no frames
        daq_test::data_packet(1, {one_block_frame(11)}),
    });
    ASSERT_TRUE(device_.send_data(stream));
    ASSERT_TRUE(daq_test::wait_until([] { return current_stats().data_packets == 4 && queued_records(11) == 1; }));
    const daq_stats stats = current_stats();
    EXPECT_EQ(1u, stats.data_connected);
    EXPECT_EQ(stream.size(), stats.data_bytes);
    EXPECT_EQ(4u, stats.data_packets);
    EXPECT_EQ(4u, stats.data_frames);
    EXPECT_EQ(1u, stats.runs);
    EXPECT_EQ(7u, stats.bytes_skipped);
    EXPECT_EQ(1u, stats.packets_skipped);
    EXPECT_EQ(3u, stats.channel[2].records_queued);
    EXPECT_EQ(3u, stats.channel[2].queued);
    EXPECT_EQ(1u, stats.channel[11].records_queued);
    for (uint32_t channel : {0u, 1u, 3u, 10u}) EXPECT_TRUE(all_zero(stats.channel[channel])) << channel;
}

TEST_F(Stats, ChannelCountersCountDropsReadsPeakAndDumpSamples) {
    StdoutCapture log; // overflow lines
    daq_set_buffer_size(3);
    enqueue(4, 5, 1); // records 1..5 with 1 + n % 16 samples; 1 and 2 are dropped
    daq_set_buffer_size(DAQ_MAX_RECORDS);
    daq_stats stats = current_stats();
    EXPECT_EQ(5u, stats.channel[4].records_queued);
    EXPECT_EQ(2u, stats.channel[4].records_dropped);
    EXPECT_EQ(3u, stats.channel[4].queued);
    EXPECT_EQ(3u, stats.channel[4].queued_peak);
    EXPECT_EQ(0u, stats.channel[4].records_read);

    std::vector<daq_channel_record> out(4);
    uint32_t taken = 0;
    ASSERT_EQ(DAQ_OK, daq_read_channel(4, 1, 2, 0, out.data(), &taken, &handle_));
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(4, 1, out.data() + 2, &handle_));
    stats = current_stats();
    EXPECT_EQ(3u, stats.channel[4].records_read);
    EXPECT_EQ(0u, stats.channel[4].queued);
    EXPECT_EQ(3u, stats.channel[4].queued_peak);
    EXPECT_EQ(4u + 5u + 6u, stats.channel[4].dump_samples); // records 3, 4 and 5
    EXPECT_EQ(0u, stats.channel[4].dump_errors);
    EXPECT_EQ(0u, stats.channel[4].records_lost);
    enqueue(4, 4, 6);
    EXPECT_EQ(4u, current_stats().channel[4].queued_peak);
}

TEST_F(Stats, RecordsThatCouldNotBeStoredAreCountedLost) {
    StdoutCapture log;
    // A fresh queue has no spare node, so every append needs memory.
    g_list_alloc = [](size_t) -> void * { return nullptr; };
    const daq_channel_record r = acq_test::make_record(7, 1, 3, 0);
    EXPECT_EQ(-1, enqueue_record(7, &r));
    // A frame whose first append fails drops its later blocks with it.
    daq_test::frame_words w;
    for (uint32_t b = 0; b < 6; ++b) w.blocks[b][0] = channel_code(b);
    const bytes frame = daq_test::data_frame(w);
    store_frame(frame.data());
    g_list_alloc = std::malloc;
    const daq_stats stats = current_stats();
    EXPECT_EQ(1u, stats.channel[7].records_lost);
    for (uint32_t channel = 0; channel < 6; ++channel) {
        EXPECT_EQ(1u, stats.channel[channel].records_lost) << channel;
        EXPECT_EQ(0u, stats.channel[channel].records_queued) << channel;
    }
    EXPECT_EQ(2u, log.count("Can not add data to queue.\n")); // only the failed appends log
}

TEST_F(Stats, BatchesThatMissTheirDumpFileAreCounted) {
    StdoutCapture log;
    const std::string gone = dir_.path() + "/gone";
    ASSERT_EQ(0, daq_test::make_directory(gone));
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(gone.c_str()));
    ASSERT_EQ(0, daq_test::remove_directory(gone));
    enqueue(9, 4, 1);
    std::vector<daq_channel_record> out(4);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(9, 2, out.data(), &handle_));
    uint32_t taken = 0;
    ASSERT_EQ(DAQ_OK, daq_read_channel(9, 1, 2, 0, out.data(), &taken, &handle_));
    daq_stats stats = current_stats();
    EXPECT_EQ(2u, stats.channel[9].dump_errors);
    EXPECT_EQ(0u, stats.channel[9].dump_samples);
    EXPECT_EQ(4u, stats.channel[9].records_read);
    EXPECT_TRUE(log.contains("Can not open file "));
    ASSERT_EQ(DAQ_OK, daq_set_dump_directory(nullptr));
    enqueue(9, 1, 5); // 6 samples
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(9, 1, out.data(), &handle_));
    stats = current_stats();
    EXPECT_EQ(2u, stats.channel[9].dump_errors);
    EXPECT_EQ(6u, stats.channel[9].dump_samples);
}

TEST_F(Stats, CommandCountersAndKeepAliveAnswers) {
    StdoutCapture log;
    device_.reply_code(5, 400);  // daq_power_config refused
    device_.reply_silent(11);    // daq_io_set never answered
    EXPECT_EQ(DAQ_OK, daq_sample_config(1, 1, &handle_));
    EXPECT_EQ(DAQ_ERR_COMMAND, daq_power_config(1, &handle_));
    EXPECT_EQ(DAQ_ERR_COMMAND, daq_io_set(1, 1, &handle_));
    daq_handle wrong = handle_;
    wrong.cmd_socket ^= 0x40;
    EXPECT_EQ(DAQ_ERR_HANDLE, daq_sample_config(1, 1, &wrong)); // not sent, not counted
    ASSERT_TRUE(device_.send_cmd(daq_test::keep_alive_probe(0xFF)));
    ASSERT_TRUE(device_.send_cmd(daq_test::keep_alive_probe(0xFF)));
    ASSERT_TRUE(device_.send_cmd(daq_test::keep_alive_probe(0x01))); // asks for no answer
    ASSERT_TRUE(device_.wait_keep_alive_answers(2));
    ASSERT_TRUE(daq_test::wait_until([] { return current_stats().keepalives_answered == 2; }));
    const daq_stats stats = current_stats();
    EXPECT_EQ(3u, stats.commands_sent); // the login is not counted
    EXPECT_EQ(1u, stats.commands_refused);
    EXPECT_EQ(1u, stats.commands_unanswered);
    EXPECT_EQ(2u, stats.keepalives_answered);
    EXPECT_EQ(3u, device_.requests().size() - 1); // as the device saw them, after the login
}

// What a clear throws away, a request the send guard refuses and a dump file
// whose close fails each show in a counter.
TEST_F(Stats, ClearsRefusedSendsAndFailedClosesAreCounted) {
    StdoutCapture log;
    enqueue(3, 5, 1);
    std::vector<daq_channel_record> out(2);
    ASSERT_EQ(DAQ_OK, daq_get_channel_data(3, 2, out.data(), &handle_));
    ASSERT_EQ(DAQ_OK, daq_clear_buffer(3, &handle_));
    enqueue(3, 1, 6);
    ASSERT_EQ(DAQ_OK, daq_clear_buffer(4, &handle_)); // nothing to throw away
    daq_stats stats = current_stats();
    const daq_channel_stats &c = stats.channel[3];
    EXPECT_EQ(3u, stats.records_cleared[3]);
    EXPECT_EQ(0u, stats.records_cleared[4]);
    EXPECT_EQ(c.records_queued, c.records_read + c.records_dropped + stats.records_cleared[3] + c.queued);
    EXPECT_EQ(6u, c.records_queued);
    EXPECT_EQ(1u, c.queued);

    // The handle passed the export's test but no longer names the connection
    // when its turn to send comes.
    daq_handle stale = handle_;
    stale.cmd_socket ^= 0x40;
    EXPECT_EQ(DAQ_ERR_HANDLE, run_command(stale, "{}", 5));
    stats = current_stats();
    EXPECT_EQ(0u, stats.commands_sent);
    EXPECT_EQ(1u, stats.commands_unanswered);

    g_dump_close = [](std::FILE *stream) {
        std::fclose(stream);
        return EOF;
    };
    daq_set_dump_enabled(0); // closes the channel's open file
    g_dump_close = std::fclose;
    daq_set_dump_enabled(1);
    EXPECT_EQ(1u, current_stats().channel[3].dump_errors);
    EXPECT_EQ(0u, current_stats().channel[4].dump_errors);
    EXPECT_TRUE(log.contains("Can not write file "));
}

// Either connection's end shows on its own: the device that closes only the
// command connection leaves the data connection live, and the reverse.
TEST_F(Stats, EachConnectionsEndShowsOnItsOwn) {
    daq_stats stats = current_stats();
    EXPECT_EQ(1u, stats.data_connected);
    EXPECT_EQ(1u, stats.command_connected);
    device_.close_cmd();
    ASSERT_TRUE(daq_test::wait_until([] { return current_stats().command_connected == 0; }));
    EXPECT_EQ(1u, current_stats().data_connected);
    daq_disconnect(&handle_);
    stats = current_stats();
    EXPECT_EQ(0u, stats.command_connected);
    EXPECT_EQ(0u, stats.data_connected);

    ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
    ASSERT_TRUE(device_.wait_data_connected());
    EXPECT_EQ(1u, current_stats().command_connected);
    device_.close_data();
    ASSERT_TRUE(daq_test::wait_until([] { return current_stats().data_connected == 0; }));
    EXPECT_EQ(1u, current_stats().command_connected);
}

TEST_F(Stats, KeptAfterTheEndAndResetByTheNextConnect) {
    std::this_thread::sleep_for(milliseconds(150));
    const uint64_t idle_before_any_packet = current_stats().data_idle_ms;
    EXPECT_GE(idle_before_any_packet, 150u);
    const int64_t sent_at = monotonic_ms();
    ASSERT_TRUE(device_.send_data(daq_test::data_packet(1, {one_block_frame(0)})));
    ASSERT_TRUE(daq_test::wait_until([] { return current_stats().data_packets == 1; }));
    // The idle time now counts from the packet, which arrived after it was sent,
    // however long the machine took to get here.
    const uint64_t idle_after_packet = current_stats().data_idle_ms;
    EXPECT_LE(idle_after_packet, static_cast<uint64_t>(monotonic_ms() - sent_at));
    enqueue(0, 2, 1);

    device_.close_data(); // the device ends the data connection: the counters stay
    ASSERT_TRUE(daq_test::wait_until([] { return current_stats().data_connected == 0; }));
    daq_stats stats = current_stats();
    EXPECT_EQ(1u, stats.data_packets);
    EXPECT_EQ(3u, stats.channel[0].records_queued);
    daq_disconnect(&handle_);
    stats = current_stats();
    EXPECT_EQ(0u, stats.data_connected);
    EXPECT_EQ(1u, stats.data_packets);
    EXPECT_EQ(3u, stats.channel[0].records_queued);
    EXPECT_EQ(0u, stats.channel[0].queued); // the queues went with the connection

    ASSERT_EQ(DAQ_OK, daq_test::connect_to(device_, &handle_));
    stats = current_stats();
    EXPECT_EQ(1u, stats.data_connected);
    EXPECT_EQ(0u, stats.data_packets);
    EXPECT_EQ(0u, stats.data_bytes);
    EXPECT_LT(stats.data_idle_ms, idle_before_any_packet);
    for (const daq_channel_stats &c : stats.channel) EXPECT_TRUE(all_zero(c));
}

} // namespace
