// The login exchange: the login text on the wire and how the device's reply is judged.
#include <gtest/gtest.h>

#include <cJSON.h>
#include <cstring>

#include "connection/connection.h"
#include "fake_device.h"

using namespace daq_test;

namespace {

// 300 bytes of reply text whose first 256 hold a complete object.
std::string reply_complete_within_256() {
    std::string text = "{\"code\":200,\"type\":1}";
    text += std::string(256 - text.size(), ' ');
    return text + std::string(44, 'x');
}

// 300 bytes of reply text whose object only closes after byte 256.
std::string reply_completing_after_256() {
    std::string text = "{\"code\":200,\"type\":1,\"pad\":\"";
    text += std::string(258 - text.size(), 'p');
    text += "\"}";
    return text + std::string(300 - text.size(), ' ');
}

struct LoginCase {
    const char *name;
    std::function<void(FakeDevice &)> script;
    int32_t status;
};

// Packet header of kind 0xFC announcing text.size() bytes, then only some of them.
bytes truncated_reply(const std::string &text, size_t sent) {
    bytes out = packet_header_bytes(0xFC, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<long>(sent));
    return out;
}

// Sends bytes in answer to the login, then closes the command connection.
std::function<void(FakeDevice &)> answer_then_close(bytes answer) {
    return [answer](FakeDevice &d) {
        d.reply_with(1, [&d, answer](const RequestFrame &) {
            if (!answer.empty()) d.send_cmd(answer);
            d.close_cmd();
            return bytes{};
        });
    };
}

std::function<void(FakeDevice &)> json(const std::string &text) {
    return [text](FakeDevice &d) { d.reply_json(1, text); };
}

std::function<void(FakeDevice &)> silent() {
    return [](FakeDevice &d) { d.reply_silent(1); };
}

// Sends bytes in answer to the login and then nothing more, keeping the
// connection open: the login gives up after its time limit.
std::function<void(FakeDevice &)> answer_then_stall(bytes answer) {
    return [answer](FakeDevice &d) { d.reply_raw(1, answer); };
}

std::function<void(FakeDevice &)> raw(const bytes &b) {
    return [b](FakeDevice &d) { d.reply_raw(1, b); };
}

const LoginCase login_cases[] = {
    {"Plain", json("{\"code\":200,\"type\":1}"), DAQ_OK},
    {"TypeFirst", json("{\"type\":1,\"code\":200}"), DAQ_OK},
    {"Capitalised", json("{\"CODE\":200,\"TYPE\":1}"), DAQ_OK},
    {"MixedCaseWithExtraMembers", json("{\"msg\":\"ok\",\"Code\":200,\"tYpE\":1,\"value\":3,\"list\":[1,2]}"), DAQ_OK},
    {"FractionsTruncate", json("{\"code\":200.7,\"type\":1.9}"), DAQ_OK},
    {"Whitespace", json(" {\n\t\"code\" : 200 ,\r\n \"type\" : 1 } "), DAQ_OK},
    {"FirstMatchWins", json("{\"code\":200,\"Code\":400,\"type\":1,\"TYPE\":2}"), DAQ_OK},
    {"LengthFieldAbove256JudgedOnFirst256", json(reply_complete_within_256()), DAQ_OK},
    {"LengthFieldAbove256ObjectCutOff", json(reply_completing_after_256()), DAQ_ERR_LOGIN},
    {"OtherType", json("{\"code\":200,\"type\":2}"), DAQ_ERR_LOGIN},
    {"Refused", json("{\"code\":400,\"type\":1}"), DAQ_ERR_LOGIN},
    {"OtherCode", json("{\"code\":201,\"type\":1}"), DAQ_ERR_LOGIN},
    {"CodeAsText", json("{\"code\":\"200\",\"type\":1}"), DAQ_ERR_LOGIN},
    {"MissingType", json("{\"code\":200}"), DAQ_ERR_LOGIN},
    {"MissingCode", json("{\"type\":1}"), DAQ_ERR_LOGIN},
    {"EmptyText", json(""), DAQ_ERR_LOGIN},
    {"NotJson", json("welcome"), DAQ_ERR_LOGIN},
    {"BrokenJson", json("{\"code\":200,\"type\":1"), DAQ_ERR_LOGIN},
    {"JsonArray", json("[200,1]"), DAQ_ERR_LOGIN},
    {"KeepAliveProbeFirst", raw(concat({keep_alive_probe(0xFF), reply_packet("{\"code\":200,\"type\":1}")})), DAQ_ERR_LINK},
    {"WrongMarker", raw({0xAF, 0xBF, 0xCF, 0xDE, 0xFC, 0x00, 0x00}), DAQ_ERR_LINK},
    {"DataKind", raw(concat({packet_header_bytes(1, 21), to_bytes("{\"code\":200,\"type\":1}")})), DAQ_ERR_LINK},
    {"NoReplyThenClose", answer_then_close({}), DAQ_ERR_LINK},
    {"HeaderCutShort", answer_then_close({0xAF, 0xBF, 0xCF}), DAQ_ERR_LINK},
    {"TextCutShort", answer_then_close(truncated_reply("{\"code\":200,\"type\":1}", 10)), DAQ_ERR_LINK},
    {"SilentDevice", silent(), DAQ_ERR_LINK},
    {"StallInsideTheReply", answer_then_stall(truncated_reply("{\"code\":200,\"type\":1}", 10)), DAQ_ERR_LINK},
};

void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

class LoginReply : public ::testing::TestWithParam<LoginCase> {};

} // namespace

TEST_P(LoginReply, IsJudged) {
    const LoginCase &c = GetParam();
    FakeDevice device;
    c.script(device);
    const int before = open_fd_count();
    daq_handle h = sentinel_handle();
    StdoutCapture log;
    ASSERT_EQ(connect_to(device, &h), c.status);
    EXPECT_EQ(log.text(), "");
    if (c.status == DAQ_OK) {
        EXPECT_EQ(daq_get_connect_status(&h), DAQ_OK);
        // The command receiver reads in step after the login reply.
        EXPECT_EQ(daq_power_config(1, &h), DAQ_OK);
        EXPECT_TRUE(device.cmd_connected());
        EXPECT_TRUE(device.data_connected());
        daq_disconnect(&h);
    } else {
        EXPECT_TRUE(unwritten(h));
        EXPECT_EQ(g_data_socket.load(), NO_SOCKET);
        EXPECT_EQ(g_cmd_socket.load(), NO_SOCKET);
        EXPECT_EQ(daq_get_connect_status(&h), DAQ_ERR_HANDLE);
    }
    ASSERT_TRUE(device.wait_cmd_closed());
    ASSERT_TRUE(device.wait_data_closed());
    EXPECT_EQ(device.data_accepts(), 1);
    EXPECT_EQ(device.data_peer_closes(), 1); // the library closed the data connection
    EXPECT_OPEN_FDS(before);
    ASSERT_GE(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].type, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, LoginReply, ::testing::ValuesIn(login_cases),
                         [](const ::testing::TestParamInfo<LoginCase> &info) { return std::string(info.param.name); });

TEST(LoginRefusal, LeavesTheLibraryReadyForTheNextConnect) {
    FakeDevice device;
    device.reply_code(1, 400);
    daq_handle h = sentinel_handle();
    EXPECT_EQ(connect_to(device, &h), DAQ_ERR_LOGIN);
    EXPECT_TRUE(unwritten(h));
    device.reply_default(1);
    ASSERT_EQ(connect_to(device, &h), DAQ_OK);
    EXPECT_EQ(daq_power_config(1, &h), DAQ_OK);
    daq_disconnect(&h);
    EXPECT_EQ(device.cmd_accepts(), 2);
}

TEST(LoginText, EscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string user, password, params;
    };
    const Case cases[] = {
        {"admin", "secret", "{\"username\":\"admin\",\"password\":\"secret\"}"},
        {"", "", "{\"username\":\"\",\"password\":\"\"}"},
        {"a\"b", "c\\d", "{\"username\":\"a\\\"b\",\"password\":\"c\\\\d\"}"},
        {"\"\\\"", "\\\\", "{\"username\":\"\\\"\\\\\\\"\",\"password\":\"\\\\\\\\\"}"},
        {"tab\there", "new\nline", "{\"username\":\"tab\\there\",\"password\":\"new\\nline\"}"},
        {"\b\f\r", "x", "{\"username\":\"\\b\\f\\r\",\"password\":\"x\"}"},
        {"\x01\x1f", "\x7f", "{\"username\":\"\\u0001\\u001f\",\"password\":\"\x7f\"}"},
        {"/slash", "caf\xc3\xa9", "{\"username\":\"/slash\",\"password\":\"caf\xc3\xa9\"}"},
        {"{\"username\":\"x\"}", "\",\"a\":\"", "{\"username\":\"{\\\"username\\\":\\\"x\\\"}\",\"password\":\"\\\",\\\"a\\\":\\\"\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        char out[MAX_PARAMS_LENGTH + 1];
        std::memset(out, 'Z', sizeof out);
        ASSERT_EQ(format_login_params(out, c.user.c_str(), c.password.c_str()), static_cast<int32_t>(c.params.size()));
        EXPECT_EQ(std::string(out), c.params);
        // It is one JSON object with exactly the two string members, giving the texts back.
        cJSON *tree = cJSON_Parse(out);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(cJSON_GetArraySize(tree), 2);
        EXPECT_STREQ(tree->child->string, "username");
        EXPECT_STREQ(tree->child->next->string, "password");
        ASSERT_TRUE(cJSON_IsString(tree->child));
        ASSERT_TRUE(cJSON_IsString(tree->child->next));
        EXPECT_EQ(std::string(tree->child->valuestring), c.user);
        EXPECT_EQ(std::string(tree->child->next->valuestring), c.password);
        cJSON_Delete(tree);
    }
}

TEST(LoginText, LongestThatFitsAndFirstThatDoesNot) {
    char out[MAX_PARAMS_LENGTH + 1];
    EXPECT_EQ(format_login_params(out, std::string(226, 'u').c_str(), ""), 255);
    EXPECT_EQ(format_login_params(out, "", std::string(226, 'p').c_str()), 255);
    EXPECT_EQ(format_login_params(out, std::string(113, '\\').c_str(), ""), 255);
    EXPECT_EQ(format_login_params(out, std::string(37, '\x02').c_str(), "abcd"), 255);
    EXPECT_EQ(format_login_params(out, std::string(227, 'u').c_str(), ""), -1);
    EXPECT_EQ(format_login_params(out, std::string(100, 'u').c_str(), std::string(127, 'p').c_str()), -1);
    EXPECT_EQ(format_login_params(out, std::string(113, '\\').c_str(), "p"), -1);
    EXPECT_EQ(format_login_params(out, std::string(37, '\x02').c_str(), "abcde"), -1);
    EXPECT_EQ(format_login_params(out, std::string(5000, 'u').c_str(), ""), -1);
}

TEST(LoginText, GoesOutAsTheTypeOneRequestByteForByte) {
    FakeDevice device;
    const std::string user = "op\"er\\ator\n";
    const std::string password = "p\x01w\t\"d";
    const std::string params = "{\"username\":\"op\\\"er\\\\ator\\n\",\"password\":\"p\\u0001w\\t\\\"d\"}";
    const std::string envelope = "{\"type\":1,\"params\":" + params + "}";
    daq_handle h{};
    ASSERT_EQ(connect_to(device, &h, user.c_str(), password.c_str()), DAQ_OK);
    ASSERT_TRUE(device.wait_requests(1));
    bytes expected = {0xFB, static_cast<uint8_t>(envelope.size() >> 8), static_cast<uint8_t>(envelope.size())};
    expected.insert(expected.end(), envelope.begin(), envelope.end());
    EXPECT_EQ(hex(device.cmd_bytes()), hex(expected));
    EXPECT_EQ(device.requests()[0].params, params);
    daq_disconnect(&h);
}
