// Fuzz target: a byte stream from the device through the command receiver
// over a socket pair. Oracle: the reply texts filed, in order (the first 255
// bytes of each complete reply packet; the rest is skipped so that the next
// header is found), the reply code each filing leaves in the slot of its
// type and nowhere else, and one keep-alive answer per complete probe.
#include <cJSON.h>
#include <cstring>
#include <string>
#include <vector>

#include "command/command.h"
#include "connection/connection.h"
#include "fuzz_support.h"

namespace {

struct expected_stream {
    std::vector<std::string> replies;
    size_t answers = 0;
};

expected_stream read_stream(const uint8_t *data, size_t size) {
    expected_stream expected;
    size_t at = 0;
    while (size - at >= PACKET_HEADER_SIZE) {
        const uint8_t *head = data + at;
        at += PACKET_HEADER_SIZE;
        if (head[0] != 0xAF || head[1] != 0xBF || head[2] != 0xCF || head[3] != 0xDF) continue;
        const size_t length = size_t{head[5]} << 8 | head[6];
        if (head[4] == 0xFC) {
            if (size - at < length) return expected;
            const size_t kept = length < 255 ? length : 255;
            const char *text = reinterpret_cast<const char *>(data + at);
            expected.replies.emplace_back(text, strnlen(text, kept));
            at += length;
        } else if (head[4] == 0xFD) {
            // The probe is the one byte after the header, whatever the length says.
            if (at < size && data[at++] == 0xFF) ++expected.answers;
        }
    }
    return expected;
}

constexpr int32_t UNTOUCHED = -123456;
std::vector<std::string> g_filed;
size_t g_filing_errors = 0;

bool member(const cJSON *object, const char *name, int32_t *value) {
    const cJSON *item = cJSON_GetObjectItem(object, name);
    if (item != nullptr) *value = item->valueint;
    return item != nullptr;
}

} // namespace

extern "C" void __real__Z10file_replyPKc(const char *text);

// Linked in place of file_reply (--wrap): records each filing and checks
// which slot it changed.
extern "C" void __wrap__Z10file_replyPKc(const char *text) {
    g_filed.emplace_back(text);
    for (std::atomic<int32_t> &slot : g_reply_code) slot.store(UNTOUCHED);
    g_io_value.store(UNTOUCHED);
    __real__Z10file_replyPKc(text);

    int32_t code = 0, type = -1, value = UNTOUCHED;
    cJSON *tree = cJSON_Parse(text);
    const bool filed = tree != nullptr && member(tree, "code", &code) && member(tree, "type", &type);
    if (filed) member(tree, "value", &value);
    cJSON_Delete(tree);
    for (int32_t slot = 0; slot < REPLY_SLOTS; ++slot) {
        const int32_t want = filed && slot == type ? code : UNTOUCHED;
        if (g_reply_code[slot].load() != want) ++g_filing_errors;
    }
    if (g_io_value.load() != (filed ? value : UNTOUCHED)) ++g_filing_errors;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    daq_fuzz::silence_library_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    daq_fuzz::socket_pair pair;
    pair.device_sends(data, size);
    pair.device_starts_reading();
    g_filed.clear();
    g_filing_errors = 0;
    g_cmd_rx_done.store(0);
    g_cmd_socket.store(static_cast<socket_value>(pair.library));
    command_receiver(static_cast<uint64_t>(pair.library));
    daq_fuzz::expect(g_cmd_socket.load() == NO_SOCKET, "the receiver ended without withdrawing the socket");
    daq_fuzz::expect(g_cmd_rx_done.load() == 1, "the receiver ended without saying so");

    const expected_stream expected = read_stream(data, size);
    daq_fuzz::expect(g_filed == expected.replies, "the reply texts filed");
    daq_fuzz::expect(g_filing_errors == 0, "a filing changed the wrong slot or value");
    const std::vector<uint8_t> answers = pair.device_stops_reading();
    daq_fuzz::expect(answers.size() == 4 * expected.answers, "number of keep-alive answers");
    for (size_t i = 0; i < answers.size(); ++i)
        daq_fuzz::expect(answers[i] == KEEP_ALIVE_ANSWER[i % 4], "keep-alive answer bytes");
    return 0;
}
