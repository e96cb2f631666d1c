// Disconnect racing the receivers (receivers blocked inside a packet,
// connections taken down within the receivers' start delay), and callers
// racing each other in connect, disconnect and the configuration calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "connection/connection.h"
#include "fake_device.h"

using namespace daq_test;
using std::chrono::steady_clock;

TEST(DisconnectRace, ReceiversBlockedInsidePacketsAreReleased) {
    FakeDevice device;
    const int before = open_fd_count();
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    ASSERT_TRUE(device.wait_data_connected());
    std::this_thread::sleep_for(milliseconds(250)); // past the receivers' start delay
    // A data packet of two frames of which only 100 bytes come, and a reply of
    // 50 bytes of which only 10 come; the device then stays silent.
    bytes data = packet_header_bytes(1, 2);
    data.resize(data.size() + 100, 0x11);
    ASSERT_TRUE(device.send_data(data));
    bytes reply = packet_header_bytes(0xFC, 50);
    reply.resize(reply.size() + 10, ' ');
    ASSERT_TRUE(device.send_cmd(reply));
    std::this_thread::sleep_for(milliseconds(100)); // both receivers are in their reads by now

    StdoutCapture log;
    const auto start = steady_clock::now();
    daq_disconnect(&h);
    EXPECT_LT(seconds_since(start), 3.0); // hang guard only
    const std::string text = log.text();
    EXPECT_NE(text.find("hps command recv func close \n"), std::string::npos) << text;
    EXPECT_NE(text.find("hps data recv func close\n"), std::string::npos) << text;
    for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel) EXPECT_EQ(queued_records(channel), 0u);
    ASSERT_TRUE(device.wait_cmd_closed());
    ASSERT_TRUE(device.wait_data_closed());
    EXPECT_OPEN_FDS(before);
}

TEST(DisconnectRace, WithinTheReceiversStartDelay) {
    FakeDevice device;
    const int before = open_fd_count();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        daq_handle h{};
        ASSERT_EQ(connect_to(device, &h), DAQ_OK);
        const auto start = steady_clock::now();
        daq_disconnect(&h);
        EXPECT_LT(seconds_since(start), 3.0); // hang guard only
        EXPECT_EQ(g_cmd_rx_done.load(), 1u);
        EXPECT_EQ(g_data_rx_done.load(), 1u);
        EXPECT_EQ(daq_get_connect_status(&h), DAQ_ERR_HANDLE);
    }
    ASSERT_TRUE(wait_until([&] { return device.cmd_accepts() == 5 && !device.cmd_connected() && !device.data_connected(); }));
    EXPECT_OPEN_FDS(before);
    EXPECT_EQ(device.requests().size(), 5u);
}

TEST(DisconnectRace, DeviceClosesWhileDisconnectRuns) {
    FakeDevice device;
    const int before = open_fd_count();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        daq_handle h{};
        ASSERT_EQ(connect_to(device, &h), DAQ_OK);
        std::this_thread::sleep_for(milliseconds(210 + 20 * round));
        std::thread closer([&] {
            device.close_cmd();
            device.close_data();
        });
        daq_disconnect(&h);
        closer.join();
        EXPECT_EQ(daq_get_connect_status(&h), DAQ_ERR_HANDLE);
    }
    ASSERT_TRUE(wait_until([&] { return !device.cmd_connected() && !device.data_connected(); }));
    EXPECT_OPEN_FDS(before);
}

TEST(DisconnectRace, KeepAliveProbesDuringDisconnect) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    std::atomic<bool> stop{false};
    std::thread prober([&] {
        while (!stop.load() && device.send_cmd(keep_alive_probe(0xFF))) std::this_thread::sleep_for(milliseconds(1));
    });
    ASSERT_TRUE(device.wait_keep_alive_answers(3));
    daq_disconnect(&h);
    stop.store(true);
    prober.join();
    EXPECT_TRUE(device.wait_cmd_closed());
    EXPECT_EQ(device.stray_cmd_bytes(), 0u); // answers were never torn apart
}

// Several threads connect and disconnect at once: one connect at a time
// wins, the others are refused with DAQ_ERR_BUSY, and nothing is freed twice
// or left open.
TEST(ConnectRace, ThreadsConnectingAndDisconnectingAtOnce) {
    FakeDevice device;
    const int before = open_fd_count();
    std::atomic<int> connected{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                daq_handle h{};
                const int32_t status = daq_connect(device.host().c_str(), device.data_port(), "user", "pass", &h);
                if (status == DAQ_OK) {
                    ++connected;
                    const int32_t power = daq_power_config(1, &h);
                    if (power != DAQ_OK && power != DAQ_ERR_HANDLE) ++unexpected;
                    daq_disconnect(&h);
                } else if (status != DAQ_ERR_BUSY) {
                    ++unexpected;
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_GE(connected.load(), 1);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(g_data_socket.load(), NO_SOCKET);
    EXPECT_EQ(g_cmd_socket.load(), NO_SOCKET);
    ASSERT_TRUE(wait_until([&] { return !device.cmd_connected() && !device.data_connected(); }));
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(device.cmd_accepts(), connected.load());
}

// Two threads disconnect one connection: the second waits for the first and
// then finds nothing to do.
TEST(ConnectRace, TwoDisconnectsOfOneConnection) {
    FakeDevice device;
    const int before = open_fd_count();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        daq_handle h{};
        ASSERT_EQ(connect_to(device, &h), DAQ_OK);
        std::thread first([&] { daq_disconnect(&h); });
        std::thread second([&] { daq_disconnect(&h); });
        first.join();
        second.join();
        EXPECT_EQ(daq_get_connect_status(&h), DAQ_ERR_HANDLE);
        ASSERT_TRUE(wait_until([&] { return !device.cmd_connected() && !device.data_connected(); }));
        EXPECT_EQ(open_fd_count(), before);
    }
}

// Configuration calls racing daq_disconnect end with a status of the
// documented set and never write on a closed socket.
TEST(ConnectRace, CommandsRacingDisconnect) {
    FakeDevice device;
    const int before = open_fd_count();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        daq_handle h{};
        ASSERT_EQ(connect_to(device, &h), DAQ_OK);
        std::atomic<int> unexpected{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t)
            callers.emplace_back([&] {
                int32_t status = DAQ_OK;
                while (status == DAQ_OK || status == DAQ_ERR_COMMAND) {
                    status = daq_io_set(1, 1, &h);
                    if (status != DAQ_OK && status != DAQ_ERR_COMMAND && status != DAQ_ERR_HANDLE &&
                        status != DAQ_ERR_LINK)
                        ++unexpected;
                }
            });
        std::this_thread::sleep_for(milliseconds(30 * round + 10));
        daq_disconnect(&h);
        for (auto &t : callers) t.join();
        EXPECT_EQ(unexpected.load(), 0);
        ASSERT_TRUE(wait_until([&] { return !device.cmd_connected() && !device.data_connected(); }));
        EXPECT_EQ(open_fd_count(), before);
    }
}
