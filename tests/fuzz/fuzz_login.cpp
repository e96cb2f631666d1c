// Fuzz target: the login exchange with fuzzed credentials and a fuzzed
// device reply over a socket pair. Oracle: the login status (DAQ_OK only for
// a complete reply packet whose text has "code" 200 and "type" 1; a short or
// unmarked reply is a link failure; anything else a refused login) and the
// request sent (credentials that fit go out JSON-escaped and read back
// unchanged; credentials that do not fit send nothing).
#include <cJSON.h>
#include <cstring>
#include <string>
#include <vector>

#include "command/command.h"
#include "connection/connection.h"
#include "fuzz_support.h"

namespace {

// Takes a length byte and that many bytes (up to the first zero byte, as a
// C string would end there).
bool take_text(const uint8_t *&data, size_t &size, std::string *text) {
    if (size < 1 || size - 1 < data[0]) return false;
    const size_t length = data[0];
    const char *start = reinterpret_cast<const char *>(data + 1);
    *text = std::string(start, strnlen(start, length));
    data += 1 + length;
    size -= 1 + length;
    return true;
}

size_t escaped_length(const std::string &text) {
    size_t length = 0;
    for (const unsigned char c : text) {
        if (std::strchr("\"\\\b\f\n\r\t", c) != nullptr) length += 2;
        else length += c < 0x20 ? 6 : 1;
    }
    return length;
}

int32_t expected_status(const uint8_t *reply, size_t size) {
    if (size < PACKET_HEADER_SIZE) return DAQ_ERR_LINK;
    if (std::memcmp(reply, "\xAF\xBF\xCF\xDF\xFC", 5) != 0) return DAQ_ERR_LINK;
    const size_t length = size_t{reply[5]} << 8 | reply[6];
    if (size - PACKET_HEADER_SIZE < length) return DAQ_ERR_LINK;
    const char *start = reinterpret_cast<const char *>(reply + PACKET_HEADER_SIZE);
    const std::string text(start, strnlen(start, length < 256 ? length : 256));
    cJSON *tree = cJSON_Parse(text.c_str());
    const cJSON *code = tree ? cJSON_GetObjectItem(tree, "code") : nullptr;
    const cJSON *type = tree ? cJSON_GetObjectItem(tree, "type") : nullptr;
    const bool accepted = code && type && code->valueint == 200 && type->valueint == 1;
    cJSON_Delete(tree);
    return accepted ? DAQ_OK : DAQ_ERR_LOGIN;
}

// The request the device received: one frame 0xFB, length, {"type":1,"params":{...}}.
void check_request(const std::vector<uint8_t> &sent, const std::string &username, const std::string &password) {
    daq_fuzz::expect(sent.size() >= 3 && sent[0] == REQUEST_MARKER, "the login request frame head");
    const size_t length = size_t{sent[1]} << 8 | sent[2];
    daq_fuzz::expect(sent.size() == 3 + length, "the login request frame length");
    const std::string envelope(sent.begin() + 3, sent.end());
    cJSON *tree = cJSON_Parse(envelope.c_str());
    const cJSON *type = cJSON_GetObjectItem(tree, "type");
    const cJSON *params = cJSON_GetObjectItem(tree, "params");
    const cJSON *user = cJSON_GetObjectItem(params, "username");
    const cJSON *pass = cJSON_GetObjectItem(params, "password");
    daq_fuzz::expect(type && type->valueint == 1, "the login request type");
    daq_fuzz::expect(cJSON_IsString(user) && username == user->valuestring, "the user name sent");
    daq_fuzz::expect(cJSON_IsString(pass) && password == pass->valuestring, "the password sent");
    cJSON_Delete(tree);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    daq_fuzz::silence_library_log();
    return 0;
}

// Input: a length byte and the user name, a length byte and the password,
// then the device's reply bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string username, password;
    if (size > 4096 || !take_text(data, size, &username) || !take_text(data, size, &password)) return 0;
    daq_fuzz::socket_pair pair;
    pair.device_sends(data, size);

    const int32_t status = login_exchange(static_cast<socket_value>(pair.library), username.c_str(), password.c_str());
    if (status == DAQ_OK) thread_release(&g_cmd_thread);
    else pair.library = -1; // closed by the failed login

    const bool fits = 29 + escaped_length(username) + escaped_length(password) <= MAX_PARAMS_LENGTH;
    const std::vector<uint8_t> sent = pair.device_receives();
    if (!fits) {
        daq_fuzz::expect(status == DAQ_ERR_LOGIN, "credentials too long must be refused");
        daq_fuzz::expect(sent.empty(), "credentials too long must send nothing");
        return 0;
    }
    check_request(sent, username, password);
    daq_fuzz::expect(status == expected_status(data, size), "the login status");
    return 0;
}
