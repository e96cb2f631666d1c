// TCP primitives: opening, exact reads, sends to a gone peer.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#endif

#include "fake_device.h"
#include "test_socket.h"
#include "transport/transport.h"

using namespace daq_test;

namespace {

// A loopback connection: ours() comes from tcp_open and is handed to the
// code under test, the peer is a plain socket of the test.
struct SocketPair {
    socket_value ours_ = NO_SOCKET;
    test_socket peer = NO_TEST_SOCKET;
    SocketPair() {
        for (uint32_t attempt = 0; attempt < 16 && ours_ == NO_SOCKET; ++attempt) {
            socket_failure failure;
            const std::string host = unique_loopback_address(attempt);
            const test_socket listener = bind_tcp(host, 0, true, &failure);
            if (listener == NO_TEST_SOCKET) continue;
            ours_ = tcp_open(host.c_str(), bound_port(listener));
            if (ours_ != NO_SOCKET) peer = accept_tcp(listener);
            close_socket(listener);
        }
        EXPECT_NE(ours_, NO_SOCKET);
        EXPECT_NE(peer, NO_TEST_SOCKET);
    }
    ~SocketPair() {
        if (ours_ != NO_SOCKET) tcp_close(ours_);
        if (peer != NO_TEST_SOCKET) close_socket(peer);
    }
    socket_value ours() const { return ours_; }
    void write_peer(const bytes &data) const { ASSERT_TRUE(send_all(peer, data.data(), data.size())); }
    void close_peer() {
        close_socket(peer);
        peer = NO_TEST_SOCKET;
    }
};

std::string captured_open(const std::string &host, int32_t port, socket_value *out) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    *out = tcp_open(host.c_str(), port);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(RecvExact, AssemblesSplitReads) {
    SocketPair pair;
    pair.write_peer({0xAF});
    uint8_t buffer[7] = {};
    int result = 0;
    std::thread reader([&] { result = recv_exact(pair.ours(), buffer, 7); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the reader has the first byte by now
    pair.write_peer({0xBF, 0xCF, 0xDF, 0xFC, 0x00, 0x15});
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(hex(bytes(buffer, buffer + 7)), "af bf cf df fc 00 15");
}

TEST(RecvExact, FailsWhenThePeerClosesEarlyAndKeepsWhatCame) {
    SocketPair pair;
    pair.write_peer({0x11, 0x22, 0x33});
    pair.close_peer();
    uint8_t buffer[7] = {};
    EXPECT_EQ(recv_exact(pair.ours(), buffer, 7), -1);
    EXPECT_EQ(hex(bytes(buffer, buffer + 7)), "11 22 33 00 00 00 00");
}

TEST(RecvExact, FailsOnAClosedStreamWithNothingToRead) {
    SocketPair pair;
    pair.close_peer();
    uint8_t byte = 0;
    EXPECT_EQ(recv_exact(pair.ours(), &byte, 1), -1);
}

TEST(RecvExact, ZeroOrNegativeCountSucceedsWithoutReading) {
    SocketPair pair;
    pair.write_peer({0x5A});
    uint8_t buffer[2] = {0xEE, 0xEE};
    EXPECT_EQ(recv_exact(pair.ours(), buffer, 0), 1);
    EXPECT_EQ(recv_exact(pair.ours(), buffer, -5), 1);
    EXPECT_EQ(buffer[0], 0xEE);
    // The byte is still in the stream.
    uint8_t left = 0;
    ASSERT_TRUE(wait_until([&] { return tcp_wait_readable(pair.ours(), 0) == 1; }));
    EXPECT_EQ(recv_exact(pair.ours(), &left, 1), 1);
    EXPECT_EQ(left, 0x5A);
}

TEST(RecvExact, ReadsAcrossManySmallWrites) {
    SocketPair pair;
    bytes expected;
    for (int i = 0; i < 1000; ++i) expected.push_back(static_cast<uint8_t>(i * 7));
    std::vector<uint8_t> buffer(expected.size());
    int result = 0;
    std::thread reader([&] { result = recv_exact(pair.ours(), buffer.data(), static_cast<int32_t>(buffer.size())); });
    for (size_t i = 0; i < expected.size(); i += 100) pair.write_peer(bytes(expected.begin() + i, expected.begin() + i + 100));
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(buffer, expected);
}

TEST(TcpOpen, ConnectsAndCloses) {
    FakeDevice device;
    const int before = open_fd_count();
    socket_value s = NO_SOCKET;
    EXPECT_EQ(captured_open(device.host(), device.data_port(), &s), "");
    ASSERT_NE(s, NO_SOCKET);
    ASSERT_TRUE(device.wait_data_connected());
    EXPECT_OPEN_FDS(before + 2); // ours and the fake device's end
    // It asked for the large receive buffer (Linux reports double the request).
    EXPECT_GE(receive_buffer_size(s), RECEIVE_BUFFER_SIZE);
    EXPECT_EQ(tcp_close(s), 0);
    EXPECT_TRUE(device.wait_data_closed());
    EXPECT_EQ(device.data_peer_closes(), 1);
    EXPECT_OPEN_FDS(before);
}

TEST(TcpOpen, PortUsesOnlyItsLow16Bits) {
    FakeDevice device;
    socket_value s = tcp_open(device.host().c_str(), 65536 + device.data_port());
    ASSERT_NE(s, NO_SOCKET);
    EXPECT_TRUE(device.wait_data_connected());
    EXPECT_EQ(device.data_accepts(), 1);
    tcp_close(s);
    // The command port reached through a wrapped value as well.
    s = tcp_open(device.host().c_str(), 3 * 65536 + DAQ_CMD_PORT);
    ASSERT_NE(s, NO_SOCKET);
    EXPECT_TRUE(device.wait_cmd_connected());
    tcp_close(s);
}

TEST(TcpOpen, FailuresLogConnectErrorAndLeaveNothingOpen) {
    FakeDevice refusing(FakeDeviceOptions{false, false});
    const std::string hosts_and_ports[][2] = {
        {"localhost", std::to_string(refusing.data_port())},
        {"device.example", "25555"},
        {"", "25555"},
        {"127.0.0.256", "25555"},
        {"1.2.3", "25555"},
        {refusing.host(), std::to_string(refusing.data_port())}, // refused port
        {refusing.host(), "25555"},
    };
    const int before = open_fd_count();
    for (const auto &hp : hosts_and_ports) {
        SCOPED_TRACE(hp[0] + ":" + hp[1]);
        socket_value s = 0;
        EXPECT_EQ(captured_open(hp[0], std::stoi(hp[1]), &s), "Connect error!\n");
        EXPECT_EQ(s, NO_SOCKET);
        EXPECT_OPEN_FDS(before);
    }
}

TEST(TcpOpen, NullHostIsAConnectError) {
    const int before = open_fd_count();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const socket_value s = tcp_open(nullptr, 25555);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connect error!\n");
    EXPECT_EQ(s, NO_SOCKET);
    EXPECT_OPEN_FDS(before);
}

TEST(TcpSend, SendToAClosedPeerFailsWithoutEndingTheProcess) {
    // The default action of SIGPIPE, where there is one, would end the process here.
    const ScopedDefaultBrokenPipeAction broken_pipe_ends_the_process;

    FakeDevice device;
    const socket_value s = tcp_open(device.host().c_str(), device.data_port());
    ASSERT_NE(s, NO_SOCKET);
    ASSERT_TRUE(device.wait_data_connected());
    const uint8_t payload[4] = {1, 2, 3, 4};
    EXPECT_EQ(tcp_send(s, payload, 4), 4);
    ASSERT_TRUE(wait_until([&] { return device.data_bytes().size() == 4; }));
    device.close_data();
    int32_t result = 0;
    ASSERT_TRUE(wait_until([&] {
        result = tcp_send(s, payload, 4);
        return result < 0;
    }));
    EXPECT_LT(result, 0);
    EXPECT_LT(tcp_send(s, payload, 4), 0); // and keeps failing
    EXPECT_EQ(hex(device.data_bytes()), "01 02 03 04");
    tcp_close(s);
}

TEST(TcpSend, ReturnsTheCountTaken) {
    SocketPair pair;
    const uint8_t payload[3] = {9, 8, 7};
    EXPECT_EQ(tcp_send(pair.ours(), payload, 3), 3);
    EXPECT_EQ(tcp_send(pair.ours(), payload, 0), 0);
    EXPECT_LT(tcp_send(pair.ours(), payload, -1), 0);
    uint8_t got[3] = {};
    ASSERT_TRUE(wait_until([&] { return wait_readable(pair.peer, NO_TEST_SOCKET, 0) == 1; }));
    ASSERT_EQ(receive_some(pair.peer, got, 3), 3);
    EXPECT_EQ(hex(bytes(got, got + 3)), "09 08 07");
}

TEST(TcpWait, ReadableTimeoutAndShutdown) {
    SocketPair pair;
    EXPECT_EQ(tcp_wait_readable(pair.ours(), 1000), 0);
    pair.write_peer({1});
    EXPECT_EQ(tcp_wait_readable(pair.ours(), 1000000), 1);
    uint8_t b;
    ASSERT_EQ(recv_exact(pair.ours(), &b, 1), 1);
    // A reader blocked in recv_exact is released by a read shutdown.
    int result = 0;
    std::thread reader([&] { result = recv_exact(pair.ours(), &b, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    tcp_shutdown_read(pair.ours());
    reader.join();
    EXPECT_EQ(result, -1);
}

#ifndef _WIN32
// A moved socket keeps its connection under a value no earlier call gave
// out; once the descriptor limit is reached the values start again low.
TEST(TcpMoveToUnique, ValuesDoNotRepeatUntilTheLimitIsReached) {
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    struct rlimit low = previous;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(tcp_move_to_unique(NO_SOCKET), NO_SOCKET);

    std::set<socket_value> given;
    socket_value last = NO_SOCKET;
    bool wrapped = false;
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(round);
        SocketPair pair;
        const socket_value moved = tcp_move_to_unique(pair.ours());
        ASSERT_NE(moved, NO_SOCKET);
        if (moved != pair.ours()) {
            EXPECT_EQ(::fcntl(static_cast<int>(pair.ours()), F_GETFD), -1); // the old value is closed
            pair.ours_ = moved;
        }
        EXPECT_LT(moved, 64u);
        EXPECT_EQ(::fcntl(static_cast<int>(pair.ours()), F_GETFD), FD_CLOEXEC);
        pair.write_peer({0x5A});
        uint8_t b = 0;
        ASSERT_EQ(recv_exact(moved, &b, 1), 1); // the same connection
        EXPECT_EQ(b, 0x5A);
        if (last != NO_SOCKET && moved < last) wrapped = true;
        if (!wrapped) EXPECT_TRUE(given.insert(moved).second) << moved;
        EXPECT_NE(moved, last);
        last = moved;
    }
    EXPECT_TRUE(wrapped);
    ::setrlimit(RLIMIT_NOFILE, &previous);
}
#else
TEST(TcpMoveToUnique, ValuesDoNotRepeatUntilTheLimitIsReached) {
    GTEST_SKIP() << "descriptor limits and close-on-exec flags are POSIX only; "
                    "TcpMoveToUnique.MovedValuesNameTheSameConnectionAndDoNotRepeat covers Windows";
}
#endif

// Every connection gets a value of its own and keeps its connection under it.
TEST(TcpMoveToUnique, MovedValuesNameTheSameConnectionAndDoNotRepeat) {
    std::set<socket_value> given;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        SocketPair pair;
        const socket_value moved = tcp_move_to_unique(pair.ours());
        ASSERT_NE(moved, NO_SOCKET);
        pair.ours_ = moved;
        EXPECT_TRUE(given.insert(moved).second) << moved;
        pair.write_peer({0x5A});
        uint8_t b = 0;
        ASSERT_EQ(recv_exact(moved, &b, 1), 1); // the same connection
        EXPECT_EQ(b, 0x5A);
        const uint8_t back[1] = {0xA5};
        EXPECT_EQ(tcp_send(moved, back, 1), 1);
    }
}

// A peer that reads nothing: the send ends at its time limit with the count
// that went out, and a write shutdown ends a waiting send at once.
TEST(TcpSendWithin, EndsAtItsLimitAndOnWriteShutdown) {
    // A loopback TCP connection whose far end never reads.
    socket_failure failure;
    const std::string host = unique_loopback_address();
    const test_socket listener = bind_tcp(host, 0, true, &failure);
    ASSERT_NE(listener, NO_TEST_SOCKET) << last_socket_error();
    const socket_value ours = tcp_open(host.c_str(), bound_port(listener));
    ASSERT_NE(ours, NO_SOCKET);
    const test_socket far_end = accept_tcp(listener);
    ASSERT_NE(far_end, NO_TEST_SOCKET);

    std::vector<uint8_t> block(65536, 0x33);
    int32_t sent = 0;
    for (int i = 0; i < 1000; ++i) {
        sent = tcp_send_within(ours, block.data(), static_cast<int32_t>(block.size()), 50);
        if (sent < static_cast<int32_t>(block.size())) break;
    }
    ASSERT_LT(sent, static_cast<int32_t>(block.size())); // the buffers are full
    const uint8_t answer[4] = {0xFE, 0x00, 0x01, 0xFF};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_send_within(ours, answer, 4, 100), 0);
    EXPECT_GE(seconds_since(start), 0.09);

    // A block far larger than any socket buffer can still be on its way when
    // the shutdown comes, even where buffers drain or grow meanwhile (wine):
    // the send ends then, short of the block and long before its limit.
    const std::vector<uint8_t> huge(64u << 20, 0x44);
    int32_t blocked = -1;
    start = std::chrono::steady_clock::now();
    std::thread sender([&] { blocked = tcp_send_within(ours, huge.data(), static_cast<int32_t>(huge.size()), 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tcp_shutdown_write(ours);
    sender.join();
    const double waited = seconds_since(start);
    EXPECT_GE(blocked, 0);
    EXPECT_LT(blocked, static_cast<int32_t>(huge.size()));
    EXPECT_LT(waited, 5.0); // hang guard only: the limit was 10 s
    EXPECT_EQ(tcp_send_within(ours, answer, 4, 100), 0); // and every later send
    tcp_close(ours);
    close_socket(far_end);
    close_socket(listener);
}
