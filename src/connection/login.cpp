// Login exchange on the command connection.
#include <cJSON.h>
#include <cstdio>
#include <cstring>

#include "command/command.h"
#include "connection/connection.h"

namespace {

constexpr int32_t LOGIN_TYPE = 1;
constexpr int32_t LOGIN_REPLY_LIMIT = 256; // bytes of reply text the login judges
// The whole login exchange, request and reply, ends within this: a device
// that never answers, or dribbles its reply, must not hold daq_connect.
constexpr int32_t LOGIN_TIMEOUT_MS = 5000;

// Milliseconds left before the exchange's deadline (0 once passed).
int32_t left_until(int64_t deadline_ms) {
    const int64_t left = deadline_ms - monotonic_ms();
    return left > 0 ? static_cast<int32_t>(left) : 0;
}

// Appends text as a JSON string body (without quotes) at out[length].
// Returns the new length, or -1 once MAX_PARAMS_LENGTH would be passed.
int32_t append_escaped(char *out, int32_t length, const char *text) {
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        char escaped[7] = {};
        const unsigned char c = *p;
        switch (c) {
        case '"': std::strcpy(escaped, "\\\""); break;
        case '\\': std::strcpy(escaped, "\\\\"); break;
        case '\b': std::strcpy(escaped, "\\b"); break;
        case '\f': std::strcpy(escaped, "\\f"); break;
        case '\n': std::strcpy(escaped, "\\n"); break;
        case '\r': std::strcpy(escaped, "\\r"); break;
        case '\t': std::strcpy(escaped, "\\t"); break;
        default:
            if (c < 0x20) {
                const char unicode[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0};
                std::memcpy(escaped, unicode, sizeof unicode);
            } else {
                escaped[0] = static_cast<char>(c);
            }
        }
        const int32_t piece = static_cast<int32_t>(std::strlen(escaped));
        if (length + piece > MAX_PARAMS_LENGTH) return -1;
        std::memcpy(out + length, escaped, static_cast<size_t>(piece));
        length += piece;
    }
    return length;
}

int32_t append_literal(char *out, int32_t length, const char *literal) {
    const int32_t piece = static_cast<int32_t>(std::strlen(literal));
    if (length < 0 || length + piece > MAX_PARAMS_LENGTH) return -1;
    std::memcpy(out + length, literal, static_cast<size_t>(piece));
    return length + piece;
}

// Reads and drops n bytes, so that the stream stays in step after a reply
// longer than what is parsed.
int discard_bytes(socket_value socket, int32_t n, int64_t deadline_ms) {
    uint8_t sink[256];
    while (n > 0) {
        const int32_t piece = n < static_cast<int32_t>(sizeof sink) ? n : static_cast<int32_t>(sizeof sink);
        if (recv_exact_within(socket, sink, piece, left_until(deadline_ms)) < 0) return -1;
        n -= piece;
    }
    return 1;
}

int32_t fail(socket_value socket, int32_t status) {
    tcp_close(socket);
    return status;
}

} // namespace

int32_t format_login_params(char *out, const char *username, const char *password) {
    int32_t length = append_literal(out, 0, "{\"username\":\"");
    if (length >= 0) length = append_escaped(out, length, username);
    length = append_literal(out, length, "\",\"password\":\"");
    if (length >= 0) length = append_escaped(out, length, password);
    length = append_literal(out, length, "\"}");
    if (length < 0) {
        out[0] = '\0';
        return -1;
    }
    out[length] = '\0';
    return length;
}

int32_t login_exchange(socket_value cmd_socket, const char *username, const char *password) {
    char params[MAX_PARAMS_LENGTH + 1] = {};
    if (format_login_params(params, username, password) < 0) return fail(cmd_socket, DAQ_ERR_LOGIN);
    const int64_t deadline = monotonic_ms() + LOGIN_TIMEOUT_MS;
    const int32_t send_limit = left_until(deadline) < SEND_TIMEOUT_MS ? left_until(deadline) : SEND_TIMEOUT_MS;
    if (send_request(cmd_socket, LOGIN_TYPE, params, send_limit) != DAQ_OK) return fail(cmd_socket, DAQ_ERR_LINK);

    uint8_t head[PACKET_HEADER_SIZE] = {};
    if (recv_exact_within(cmd_socket, head, PACKET_HEADER_SIZE, left_until(deadline)) < 0)
        return fail(cmd_socket, DAQ_ERR_LINK);
    const packet_header header = parse_packet_header(head);
    if (!header.marker_ok || header.kind != KIND_REPLY) return fail(cmd_socket, DAQ_ERR_LINK);

    char text[LOGIN_REPLY_LIMIT + 1] = {};
    const int32_t parsed = header.length < LOGIN_REPLY_LIMIT ? header.length : LOGIN_REPLY_LIMIT;
    if (recv_exact_within(cmd_socket, text, parsed, left_until(deadline)) < 0) return fail(cmd_socket, DAQ_ERR_LINK);
    if (discard_bytes(cmd_socket, header.length - parsed, deadline) < 0) return fail(cmd_socket, DAQ_ERR_LINK);

    const reply_fields reply = parse_reply(text);
    if (!reply.has_code || !reply.has_type || reply.type != LOGIN_TYPE || reply.code != REPLY_DONE)
        return fail(cmd_socket, DAQ_ERR_LOGIN);

    g_cmd_rx_done.store(0);
    if (thread_start(&g_cmd_thread, command_receiver, cmd_socket) != 0) return fail(cmd_socket, DAQ_ERR_THREAD);
    return DAQ_OK;
}
