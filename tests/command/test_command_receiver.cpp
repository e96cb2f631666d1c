// The command receiver against the fake device: keep-alive probes, stray
// and unknown packets, oversized replies, and its end.
#include <gtest/gtest.h>

#include "command/command.h"
#include "connection/connection.h"
#include "fake_device.h"

using namespace daq_test;

namespace {

void set_all_slots(int32_t code) {
    for (auto &slot : g_reply_code) slot.store(code);
}

// A reply text of exactly n bytes: {"code":C,"type":T,"pad":"ppp..."}.
std::string padded_reply(int code, int type, size_t n) {
    std::string text = "{\"code\":" + std::to_string(code) + ",\"type\":" + std::to_string(type) + ",\"pad\":\"";
    text += std::string(n - text.size() - 2, 'p');
    return text + "\"}";
}

class ReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(connect_to(device, &h), DAQ_OK);
        ASSERT_TRUE(device.wait_requests(1));
        login_bytes = device.cmd_bytes().size();
        set_all_slots(77);
        g_io_value.store(0);
    }
    void TearDown() override { daq_disconnect(&h); }

    // Sends a reply the receiver files in slot 13 and waits until it is filed:
    // everything sent before it has been dealt with by then.
    bool fence(int32_t code) {
        return device.send_cmd(reply_packet("{\"code\":" + std::to_string(code) + ",\"type\":13}")) &&
               wait_until([code] { return g_reply_code[13].load() == code; });
    }
    // Command bytes received after the login request.
    bytes after_login() const {
        bytes all = device.cmd_bytes();
        return bytes(all.begin() + static_cast<long>(login_bytes), all.end());
    }

    FakeDevice device;
    daq_handle h{};
    size_t login_bytes = 0;
};

} // namespace

TEST_F(ReceiverTest, KeepAliveProbeWithFFIsAnsweredExactly) {
    StdoutCapture log;
    ASSERT_TRUE(device.send_cmd(keep_alive_probe(0xFF)));
    ASSERT_TRUE(device.wait_keep_alive_answers(1));
    ASSERT_TRUE(fence(1));
    EXPECT_EQ(log.text(), "HPS keep alive ack.\n");
    EXPECT_EQ(hex(after_login()), "fe 00 01 ff");
    EXPECT_EQ(device.keep_alive_answers(), 1);
}

TEST_F(ReceiverTest, OtherProbeBytesGetNoAnswer) {
    StdoutCapture log;
    for (uint8_t b : {0x00, 0x01, 0xFE, 0x7F})
        ASSERT_TRUE(device.send_cmd(keep_alive_probe(b)));
    ASSERT_TRUE(fence(1));
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(after_login().empty());
    // Then one that asks for an answer: exactly one answer in all.
    StdoutCapture second;
    ASSERT_TRUE(device.send_cmd(keep_alive_probe(0xFF)));
    ASSERT_TRUE(fence(2));
    ASSERT_TRUE(device.wait_keep_alive_answers(1));
    EXPECT_EQ(second.text(), "HPS keep alive ack.\n");
    EXPECT_EQ(hex(after_login()), "fe 00 01 ff");
}

TEST_F(ReceiverTest, ProbeLengthFieldIsIgnored) {
    // Length fields of 5, 0 and 0xFFFF: only one probe byte follows each, and
    // the next packet starts right after it.
    ASSERT_TRUE(device.send_cmd(concat({keep_alive_probe(0xFF, 5), reply_packet("{\"code\":321,\"type\":9}"),
                                        keep_alive_probe(0xFF, 0), keep_alive_probe(0xFF, 0xFFFF),
                                        reply_packet("{\"code\":322,\"type\":10}")})));
    ASSERT_TRUE(fence(1));
    ASSERT_TRUE(device.wait_keep_alive_answers(3));
    EXPECT_EQ(g_reply_code[9].load(), 321);
    EXPECT_EQ(g_reply_code[10].load(), 322);
    EXPECT_EQ(hex(after_login()), "fe 00 01 ff fe 00 01 ff fe 00 01 ff");
    EXPECT_EQ(device.stray_cmd_bytes(), 0u);
}

TEST_F(ReceiverTest, KeepAliveAnswersInterleaveWithRequests) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(device.send_cmd(keep_alive_probe(0xFF)));
    EXPECT_EQ(daq_power_config(1, &h), DAQ_OK);
    ASSERT_TRUE(device.wait_keep_alive_answers(5));
    EXPECT_EQ(device.requests().size(), 2u);
    EXPECT_EQ(device.stray_cmd_bytes(), 0u);
}

TEST_F(ReceiverTest, UnknownKindLeavesItsPayloadInTheStream) {
    // The announced payload of a kind-7 header is itself a whole reply
    // packet: since the payload is not read, that reply gets filed.
    const bytes inner = reply_packet("{\"code\":555,\"type\":9}");
    ASSERT_TRUE(device.send_cmd(concat({packet_header_bytes(0x07, static_cast<uint16_t>(inner.size())), inner})));
    // Data kinds mean nothing on the command connection either.
    ASSERT_TRUE(device.send_cmd(concat({packet_header_bytes(0x01, 1), reply_packet("{\"code\":556,\"type\":10}")})));
    ASSERT_TRUE(fence(1));
    EXPECT_EQ(g_reply_code[9].load(), 555);
    EXPECT_EQ(g_reply_code[10].load(), 556);
    EXPECT_TRUE(after_login().empty());
}

TEST_F(ReceiverTest, WrongMarkersAreDroppedSevenBytesAtATime) {
    // Three stray bytes put the first reply off the 7-byte grid, so it is read
    // as stray bytes too; four more bring the grid back for the second.
    const bytes misplaced = reply_packet("{\"code\":444,\"type\":8}"); // 28 bytes
    ASSERT_EQ(misplaced.size(), 28u);
    ASSERT_TRUE(device.send_cmd(concat({bytes(3, 0x00), misplaced, bytes(4, 0x00),
                                        reply_packet("{\"code\":333,\"type\":9}")})));
    ASSERT_TRUE(fence(1));
    EXPECT_EQ(g_reply_code[9].load(), 333);
    EXPECT_EQ(g_reply_code[8].load(), 77);
    // A marker off by one byte costs exactly its 7 bytes.
    ASSERT_TRUE(device.send_cmd(concat({{0xAF, 0xBF, 0xCF, 0xDE, 0xFC, 0x00, 0x00},
                                        reply_packet("{\"code\":334,\"type\":9}")})));
    ASSERT_TRUE(fence(2));
    EXPECT_EQ(g_reply_code[9].load(), 334);
    EXPECT_EQ(daq_get_connect_status(&h), DAQ_OK);
    EXPECT_EQ(daq_power_config(1, &h), DAQ_OK);
}

TEST_F(ReceiverTest, RepliesUpTo255BytesAreParsedWhole) {
    const std::string text = padded_reply(222, 7, 255);
    ASSERT_EQ(text.size(), 255u);
    ASSERT_TRUE(device.send_cmd(reply_packet(text)));
    ASSERT_TRUE(fence(1));
    EXPECT_EQ(g_reply_code[7].load(), 222);
}

TEST_F(ReceiverTest, OversizedRepliesAreNotFiledAndTheStreamStaysInStep) {
    for (size_t length : {size_t{300}, size_t{512}, size_t{65535}}) {
        SCOPED_TRACE(length);
        set_all_slots(77);
        ASSERT_TRUE(device.send_cmd(concat({reply_packet(padded_reply(444, 8, length)),
                                            reply_packet("{\"code\":333,\"type\":9}")})));
        ASSERT_TRUE(wait_until([] { return g_reply_code[9].load() == 333; }));
        EXPECT_EQ(g_reply_code[8].load(), 77);
    }
    EXPECT_EQ(daq_power_config(1, &h), DAQ_OK);
}

TEST_F(ReceiverTest, EmptyAndUnparsableRepliesChangeNothing) {
    g_io_value.store(5);
    ASSERT_TRUE(device.send_cmd(concat({reply_packet(""), reply_packet("{\"code\":200,\"type\":9,\"value\":1"),
                                        reply_packet("[200,9]"), reply_packet("\"code\""),
                                        reply_packet("{\"type\":9,\"value\":2}")})));
    ASSERT_TRUE(fence(1));
    EXPECT_EQ(g_reply_code[9].load(), 77);
    EXPECT_EQ(g_io_value.load(), 5);
}

TEST_F(ReceiverTest, ReplyCutShortEndsTheReceiver) {
    StdoutCapture log;
    bytes cut = packet_header_bytes(0xFC, 50);
    cut.resize(cut.size() + 10, ' ');
    ASSERT_TRUE(device.send_cmd(cut));
    device.close_cmd();
    ASSERT_TRUE(wait_until([] { return g_cmd_rx_done.load() == 1; }));
    EXPECT_EQ(log.text(), "recv package error.\nhps command recv func close \n");
    EXPECT_EQ(g_cmd_socket.load(), NO_SOCKET);
    EXPECT_EQ(daq_power_config(1, &h), DAQ_ERR_HANDLE);
    EXPECT_EQ(daq_get_connect_status(&h), DAQ_OK); // the data side is untouched
}

TEST_F(ReceiverTest, HeaderCutShortEndsTheReceiverQuietly) {
    StdoutCapture log;
    ASSERT_TRUE(device.send_cmd({0xAF, 0xBF, 0xCF, 0xDF, 0xFC}));
    device.close_cmd();
    ASSERT_TRUE(wait_until([] { return g_cmd_rx_done.load() == 1; }));
    EXPECT_EQ(log.text(), "hps command recv func close \n");
    EXPECT_EQ(daq_power_config(1, &h), DAQ_ERR_HANDLE);
}

TEST_F(ReceiverTest, DisconnectEndsTheReceiverWithItsClosingLine) {
    StdoutCapture log;
    daq_disconnect(&h);
    EXPECT_EQ(g_cmd_rx_done.load(), 1u);
    const std::string text = log.text();
    const std::string line = "hps command recv func close \n";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text; // once
    EXPECT_TRUE(device.wait_cmd_closed());
}
