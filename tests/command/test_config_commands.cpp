// The configuration exports: exact request bytes for each, handle and
// channel refusals, and the port value of daq_io_get.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#ifndef _WIN32
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "command/command.h"
#include "connection/connection.h"
#include "fake_device.h"

using namespace daq_test;

namespace {

using call = std::function<int32_t(const daq_handle *)>;

struct WireCase {
    const char *what;
    call run;
    int type;
    std::string params;
};

bytes frame_for(int type, const std::string &params) {
    const std::string envelope = "{\"type\":" + std::to_string(type) + ",\"params\":" + params + "}";
    bytes out = {0xFB, static_cast<uint8_t>(envelope.size() >> 8), static_cast<uint8_t>(envelope.size() & 0xFF)};
    out.insert(out.end(), envelope.begin(), envelope.end());
    return out;
}

int32_t io_get_into(int32_t port, const daq_handle *h) {
    int32_t value = 0;
    return daq_io_get(port, &value, h);
}

const std::vector<WireCase> &wire_cases() {
    static const std::vector<WireCase> cases = {
        {"basic 8/0", [](const daq_handle *h) { return daq_basic_config(8, 0, h); }, 2, "{\"buffer\":1.000000,\"mode\":0}"},
        {"basic 100/2", [](const daq_handle *h) { return daq_basic_config(100, 2, h); }, 2, "{\"buffer\":12.500000,\"mode\":2}"},
        {"basic -3/-1", [](const daq_handle *h) { return daq_basic_config(-3, -1, h); }, 2, "{\"buffer\":-0.375000,\"mode\":-1}"},
        {"buffer 8", [](const daq_handle *h) { return daq_buffer_config(8, h); }, 3, "{\"buffer\":1.000000}"},
        {"buffer 1", [](const daq_handle *h) { return daq_buffer_config(1, h); }, 3, "{\"buffer\":0.125000}"},
        {"buffer 100", [](const daq_handle *h) { return daq_buffer_config(100, h); }, 3, "{\"buffer\":12.500000}"},
        {"buffer -3", [](const daq_handle *h) { return daq_buffer_config(-3, h); }, 3, "{\"buffer\":-0.375000}"},
        {"buffer 0", [](const daq_handle *h) { return daq_buffer_config(0, h); }, 3, "{\"buffer\":0.000000}"},
        {"buffer max", [](const daq_handle *h) { return daq_buffer_config(2147483647, h); }, 3, "{\"buffer\":268435455.875000}"},
        {"buffer min", [](const daq_handle *h) { return daq_buffer_config(-2147483647 - 1, h); }, 3, "{\"buffer\":-268435456.000000}"},
        {"sample 3/1", [](const daq_handle *h) { return daq_sample_config(3, 1, h); }, 4, "{\"channel_num\":3,\"mode\":1}"},
        {"sample 0/0", [](const daq_handle *h) { return daq_sample_config(0, 0, h); }, 4, "{\"channel_num\":0,\"mode\":0}"},
        {"sample 11/-7", [](const daq_handle *h) { return daq_sample_config(11, -7, h); }, 4, "{\"channel_num\":11,\"mode\":-7}"},
        {"power 1", [](const daq_handle *h) { return daq_power_config(1, h); }, 5, "{\"daq_status\":1}"},
        {"power min", [](const daq_handle *h) { return daq_power_config(-2147483647 - 1, h); }, 5, "{\"daq_status\":-2147483648}"},
        {"enable 2/1", [](const daq_handle *h) { return daq_channel_enable_config(2, 1, h); }, 6, "{\"channel_num\":2,\"switch\":1}"},
        {"enable 11/0", [](const daq_handle *h) { return daq_channel_enable_config(11, 0, h); }, 6, "{\"channel_num\":11,\"switch\":0}"},
        {"iepe 5/1/0", [](const daq_handle *h) { return daq_iepe_coupling_config(5, 1, 0, h); }, 7,
         "{\"channel_num\":5,\"iepe\":1,\"coupling\":0,\"voltage_current\":0}"},
        {"iepe 5/1/1", [](const daq_handle *h) { return daq_iepe_coupling_config(5, 1, 1, h); }, 7,
         "{\"channel_num\":5,\"iepe\":1,\"coupling\":1,\"voltage_current\":0}"},
        {"iepe 5/1/2", [](const daq_handle *h) { return daq_iepe_coupling_config(5, 1, 2, h); }, 7,
         "{\"channel_num\":5,\"iepe\":1,\"coupling\":0,\"voltage_current\":1}"},
        {"iepe 11/0/3", [](const daq_handle *h) { return daq_iepe_coupling_config(11, 0, 3, h); }, 7,
         "{\"channel_num\":11,\"iepe\":0,\"coupling\":1,\"voltage_current\":1}"},
        {"iepe longest", [](const daq_handle *h) { return daq_iepe_coupling_config(10, -2147483647 - 1, 3, h); }, 7,
         "{\"channel_num\":10,\"iepe\":-2147483648,\"coupling\":1,\"voltage_current\":1}"},
        {"voltage_current 4/1", [](const daq_handle *h) { return daq_collect_voltage_current_config(4, 1, h); }, 8,
         "{\"channel_num\":4,\"voltage_current\":1}"},
        {"mode 1/2", [](const daq_handle *h) { return daq_mode_config(1, 2, h); }, 9, "{\"sample_A\":1,\"sample_B\":2}"},
        {"mode -5/2147483647", [](const daq_handle *h) { return daq_mode_config(-5, 2147483647, h); }, 9,
         "{\"sample_A\":-5,\"sample_B\":2147483647}"},
        {"io_config 1/1", [](const daq_handle *h) { return daq_io_config(1, 1, h); }, 10, "{\"io_port\":0,\"io_value\":1}"},
        {"io_config 0/0", [](const daq_handle *h) { return daq_io_config(0, 0, h); }, 10, "{\"io_port\":-1,\"io_value\":0}"},
        {"io_set 1/1", [](const daq_handle *h) { return daq_io_set(1, 1, h); }, 11, "{\"io_port\":0,\"io_value\":1}"},
        {"io_set 0/3", [](const daq_handle *h) { return daq_io_set(0, 3, h); }, 11, "{\"io_port\":-1,\"io_value\":3}"},
        {"io_set 8/-1", [](const daq_handle *h) { return daq_io_set(8, -1, h); }, 11, "{\"io_port\":7,\"io_value\":-1}"},
        {"io_get 1", [](const daq_handle *h) { return io_get_into(1, h); }, 12, "{\"io_port\":0}"},
        {"io_get 0", [](const daq_handle *h) { return io_get_into(0, h); }, 12, "{\"io_port\":-1}"},
        {"io_get min", [](const daq_handle *h) { return io_get_into(-2147483647 - 1, h); }, 12, "{\"io_port\":2147483647}"},
        {"trigger_fpga 1", [](const daq_handle *h) { return daq_trigger_fpga(1, h); }, 13, "{\"trigger_value\":1}"},
        {"trigger_fpga -9", [](const daq_handle *h) { return daq_trigger_fpga(-9, h); }, 13, "{\"trigger_value\":-9}"},
        {"trigger_io 2/1", [](const daq_handle *h) { return daq_trigger_io_set(2, 1, h); }, 14,
         "{\"trigger_io\":1, \"active_value\":1}"},
        {"trigger_io 0/0", [](const daq_handle *h) { return daq_trigger_io_set(0, 0, h); }, 14,
         "{\"trigger_io\":-1, \"active_value\":0}"},
    };
    return cases;
}

// One call of every export, for the refusal tests.
const std::vector<std::pair<const char *, call>> &every_export() {
    static const std::vector<std::pair<const char *, call>> calls = {
        {"basic", [](const daq_handle *h) { return daq_basic_config(8, 0, h); }},
        {"buffer", [](const daq_handle *h) { return daq_buffer_config(8, h); }},
        {"sample", [](const daq_handle *h) { return daq_sample_config(3, 1, h); }},
        {"power", [](const daq_handle *h) { return daq_power_config(1, h); }},
        {"enable", [](const daq_handle *h) { return daq_channel_enable_config(2, 1, h); }},
        {"iepe", [](const daq_handle *h) { return daq_iepe_coupling_config(5, 1, 2, h); }},
        {"voltage_current", [](const daq_handle *h) { return daq_collect_voltage_current_config(4, 1, h); }},
        {"mode", [](const daq_handle *h) { return daq_mode_config(1, 2, h); }},
        {"io_config", [](const daq_handle *h) { return daq_io_config(1, 1, h); }},
        {"io_set", [](const daq_handle *h) { return daq_io_set(1, 1, h); }},
        {"io_get", [](const daq_handle *h) { return io_get_into(1, h); }},
        {"trigger_fpga", [](const daq_handle *h) { return daq_trigger_fpga(1, h); }},
        {"trigger_io", [](const daq_handle *h) { return daq_trigger_io_set(2, 1, h); }},
    };
    return calls;
}

// The four exports that take a channel, with the channel as a parameter.
const std::vector<std::pair<const char *, std::function<int32_t(uint32_t, const daq_handle *)>>> &channel_exports() {
    static const std::vector<std::pair<const char *, std::function<int32_t(uint32_t, const daq_handle *)>>> calls = {
        {"sample", [](uint32_t c, const daq_handle *h) { return daq_sample_config(c, 1, h); }},
        {"enable", [](uint32_t c, const daq_handle *h) { return daq_channel_enable_config(c, 1, h); }},
        {"iepe", [](uint32_t c, const daq_handle *h) { return daq_iepe_coupling_config(c, 1, 1, h); }},
        {"voltage_current", [](uint32_t c, const daq_handle *h) { return daq_collect_voltage_current_config(c, 1, h); }},
    };
    return calls;
}

void set_all_slots(int32_t code) {
    for (auto &slot : g_reply_code) slot.store(code);
}

void expect_all_slots(int32_t code) {
    for (int slot = 0; slot < REPLY_SLOTS; ++slot) EXPECT_EQ(g_reply_code[slot].load(), code) << "slot " << slot;
}

} // namespace

TEST(ConfigCommands, EachSendsItsExactRequestFrame) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    ASSERT_TRUE(device.wait_requests(1));
    device.clear_recorded();
    StdoutCapture log;
    for (const WireCase &c : wire_cases()) {
        SCOPED_TRACE(c.what);
        const size_t before = device.requests().size();
        ASSERT_EQ(c.run(&h), DAQ_OK);
        const auto requests = device.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().type, c.type);
        EXPECT_EQ(requests.back().params, c.params);
        EXPECT_EQ(hex(requests.back().frame), hex(frame_for(c.type, c.params)));
    }
    EXPECT_EQ(log.text(), ""); // the exports log nothing
    // The raw stream is exactly the frames, back to back.
    bytes all;
    for (const WireCase &c : wire_cases()) {
        const bytes f = frame_for(c.type, c.params);
        all.insert(all.end(), f.begin(), f.end());
    }
    EXPECT_EQ(hex(device.cmd_bytes()), hex(all));
    daq_disconnect(&h);
}

// An application in a decimal-comma locale: every request still goes out
// with the exact bytes of the C locale (a point before the decimals).
#ifndef _WIN32
TEST(ConfigCommands, WireTextDoesNotFollowTheLocale) {
    ScopedWorkDir dir;
    const std::string command = "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "localedef could not build de_DE.UTF-8";
    ASSERT_EQ(::setenv("LOCPATH", dir.path().c_str(), 1), 0);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char comma[16];
    std::snprintf(comma, sizeof comma, "%f", 1.0);
    ASSERT_STREQ(comma, "1,000000"); // the locale is in force

    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    ASSERT_TRUE(device.wait_requests(1));
    device.clear_recorded();
    for (const WireCase &c : wire_cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.run(&h), DAQ_OK);
        EXPECT_EQ(hex(device.requests().back().frame), hex(frame_for(c.type, c.params)));
    }
    daq_disconnect(&h);
    std::setlocale(LC_ALL, "C");
}
#else
TEST(ConfigCommands, WireTextDoesNotFollowTheLocale) {
    GTEST_SKIP() << "builds a decimal-comma locale with localedef and LOCPATH (glibc)";
}
#endif

TEST(ConfigCommands, WorkedExampleBytes) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    ASSERT_TRUE(device.wait_requests(1));
    device.clear_recorded();
    ASSERT_EQ(daq_sample_config(3, 1, &h), DAQ_OK);
    const std::string envelope = "{\"type\":4,\"params\":{\"channel_num\":3,\"mode\":1}}";
    ASSERT_EQ(envelope.size(), 46u);
    bytes expected = {0xFB, 0x00, 0x2E};
    expected.insert(expected.end(), envelope.begin(), envelope.end());
    EXPECT_EQ(hex(device.cmd_bytes()), hex(expected));
    daq_disconnect(&h);
}

TEST(ConfigCommands, WithoutConnectionEveryExportRefusesTheHandle) {
    set_all_slots(77);
    const daq_handle none{NO_SOCKET, NO_SOCKET};
    const daq_handle zero{0, 0};
    const daq_handle filled{5, 6};
    for (const auto &e : every_export()) {
        SCOPED_TRACE(e.first);
        EXPECT_EQ(e.second(&none), DAQ_ERR_HANDLE);
        EXPECT_EQ(e.second(&zero), DAQ_ERR_HANDLE);
        EXPECT_EQ(e.second(&filled), DAQ_ERR_HANDLE);
        EXPECT_EQ(e.second(nullptr), DAQ_ERR_HANDLE);
    }
    expect_all_slots(77);
}

TEST(ConfigCommands, RefusalsSendNothing) {
    FakeDevice device;
    daq_handle old{};
    ASSERT_EQ(connect_to(device, &old), DAQ_OK);
    daq_disconnect(&old);
#ifndef _WIN32
    // Keep the old descriptor numbers taken, so the new connection gets others.
    const int hold_a = ::dup(0), hold_b = ::dup(0);
#endif
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    ASSERT_NE(h.cmd_socket, old.cmd_socket);
    ASSERT_TRUE(device.wait_requests(2));
    device.clear_recorded();
    set_all_slots(77);

    const daq_handle swapped{h.cmd_socket, h.data_socket};
    const daq_handle all_ones{h.data_socket, NO_SOCKET};
    for (const auto &e : every_export()) {
        SCOPED_TRACE(e.first);
        EXPECT_EQ(e.second(&old), DAQ_ERR_HANDLE);
        EXPECT_EQ(e.second(&swapped), DAQ_ERR_HANDLE);
        EXPECT_EQ(e.second(&all_ones), DAQ_ERR_HANDLE);
        EXPECT_EQ(e.second(nullptr), DAQ_ERR_HANDLE);
    }
    for (const auto &e : channel_exports()) {
        SCOPED_TRACE(e.first);
        for (uint32_t channel : {12u, 13u, 0x80000000u, 0xFFFFFFFFu}) {
            EXPECT_EQ(e.second(channel, &h), DAQ_ERR_CHANNEL);
            EXPECT_EQ(e.second(channel, &old), DAQ_ERR_HANDLE); // the handle is tested first
            EXPECT_EQ(e.second(channel, nullptr), DAQ_ERR_HANDLE);
        }
    }
    for (int32_t mode : {4, -1, 100, -2147483647 - 1}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(daq_iepe_coupling_config(5, 1, mode, &h), DAQ_ERR_COMMAND);
        EXPECT_EQ(daq_iepe_coupling_config(12, 1, mode, &h), DAQ_ERR_CHANNEL);
        EXPECT_EQ(daq_iepe_coupling_config(5, 1, mode, &old), DAQ_ERR_HANDLE);
    }
    EXPECT_EQ(daq_io_get(1, nullptr, &h), DAQ_ERR_COMMAND);
    EXPECT_EQ(daq_io_get(1, nullptr, &old), DAQ_ERR_HANDLE);
    expect_all_slots(77);

    // Fence: the one accepted call is the only request the device ever got.
    ASSERT_EQ(daq_trigger_fpga(4, &h), DAQ_OK);
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].params, "{\"trigger_value\":4}");
    EXPECT_EQ(hex(device.cmd_bytes()), hex(requests[0].frame));
    daq_disconnect(&h);
#ifndef _WIN32
    ::close(hold_a);
    ::close(hold_b);
#endif
}

TEST(ConfigCommands, StaleDataSocketIsAcceptedWhileTheCommandSocketIsLive) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    for (socket_value stale : {socket_value{0}, socket_value{12345}, NO_SOCKET}) {
        const daq_handle mixed{stale, h.cmd_socket};
        for (const auto &e : every_export()) {
            SCOPED_TRACE(e.first);
            EXPECT_EQ(e.second(&mixed), DAQ_OK);
        }
    }
    daq_disconnect(&h);
}

TEST(IoGet, HandsOutTheReplysValue) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    struct Case {
        const char *reply;
        int32_t value;
    };
    const Case cases[] = {
        {"{\"code\":200,\"type\":12,\"value\":1}", 1},
        {"{\"code\":200,\"type\":12,\"value\":0}", 0},
        {"{\"value\":-5,\"type\":12,\"code\":200}", -5},
        {"{\"CODE\":200,\"TYPE\":12,\"VALUE\":7.9}", 7},
        {"{\"code\":200,\"type\":12,\"value\":2147483647}", 2147483647},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        device.reply_json(12, c.reply);
        int32_t value = -99;
        ASSERT_EQ(daq_io_get(3, &value, &h), DAQ_OK);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(device.requests().back().params, "{\"io_port\":2}");
    daq_disconnect(&h);
}

TEST(IoGet, ReplyWithoutValueGivesTheLastValueAnyReplyCarried) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    device.reply_code(12, 200);
    int32_t value = -1;
    ASSERT_EQ(daq_io_get(1, &value, &h), DAQ_OK);
    EXPECT_EQ(value, 0); // nothing carried a value since the library was loaded
    device.reply_code(12, 200, 42);
    ASSERT_EQ(daq_io_get(1, &value, &h), DAQ_OK);
    EXPECT_EQ(value, 42);
    device.reply_code(5, 200, 77); // a reply of another type carrying a value
    ASSERT_EQ(daq_power_config(1, &h), DAQ_OK);
    device.reply_code(12, 200);
    value = -1;
    ASSERT_EQ(daq_io_get(1, &value, &h), DAQ_OK);
    EXPECT_EQ(value, 77);
    daq_disconnect(&h);
}

TEST(IoGet, RefusedLeavesTheCallersValue) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    device.reply_code(12, 400, 55); // refused, though with a value
    int32_t value = 1234;
    EXPECT_EQ(daq_io_get(1, &value, &h), DAQ_ERR_COMMAND);
    EXPECT_EQ(value, 1234);
    EXPECT_EQ(g_io_value.load(), 55);
    EXPECT_EQ(daq_io_get(1, &value, nullptr), DAQ_ERR_HANDLE);
    EXPECT_EQ(value, 1234);
    daq_disconnect(&h);
}

#ifndef _WIN32
TEST(IoGet, SendFailureLeavesTheCallersValue) {
    FakeDevice device;
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    device.reply_code(12, 200, 7);
    int32_t value = 0;
    ASSERT_EQ(daq_io_get(1, &value, &h), DAQ_OK);
    ASSERT_EQ(value, 7);

    // Put a stream whose peer refuses to read behind the live command socket
    // number: sends on it fail, while the receiver keeps the connection live.
    // Seven stray bytes on it, plus the device closing the replaced
    // connection, move the receiver's wait over to the new stream.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::shutdown(pair[1], SHUT_RD), 0);
    ASSERT_EQ(::write(pair[1], "strays!", 7), 7);
    const int cmd_fd = static_cast<int>(h.cmd_socket);
    ASSERT_GE(::dup2(pair[0], cmd_fd), 0);
    ::close(pair[0]);
    device.close_cmd();
    ASSERT_TRUE(wait_until([cmd_fd] {
        int pending = -1;
        return ::ioctl(cmd_fd, FIONREAD, &pending) == 0 && pending == 0;
    }));
    ASSERT_TRUE(handle_names_cmd_connection(&h));

    value = 1234;
    EXPECT_EQ(daq_io_get(1, &value, &h), DAQ_ERR_LINK);
    EXPECT_EQ(value, 1234);
    EXPECT_EQ(daq_power_config(1, &h), DAQ_ERR_LINK);
    daq_disconnect(&h);
    ::close(pair[1]);
}
#else
TEST(IoGet, SendFailureLeavesTheCallersValue) {
    GTEST_SKIP() << "swaps a stream in behind the live socket number with dup2";
}
#endif
