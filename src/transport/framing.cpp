// Device framing: request frames out, packet headers in.
#include <cstdio>
#include <cstring>

#include "daq_sdk.h"
#include "transport/transport.h"

packet_header parse_packet_header(const uint8_t bytes[PACKET_HEADER_SIZE]) {
    packet_header header{};
    header.marker_ok = std::memcmp(bytes, PACKET_MARKER, sizeof PACKET_MARKER) == 0;
    header.kind = bytes[4];
    header.length = static_cast<uint16_t>((bytes[5] << 8) | bytes[6]);
    return header;
}

namespace {
constexpr int64_t PACKET_WAIT_US = 5000005;
constexpr int32_t WRONG_MARKER_PAUSE_MS = 10;
} // namespace

header_read next_packet_header(socket_value socket, packet_header *header) {
    if (tcp_wait_readable(socket, PACKET_WAIT_US) != 1) return header_read::NOTHING_CAME;
    // Cleared first: a read that fails before the marker has come shows none.
    uint8_t bytes[PACKET_HEADER_SIZE] = {};
    if (recv_exact(socket, bytes, PACKET_HEADER_SIZE) < 0) return header_read::STREAM_ENDED;
    *header = parse_packet_header(bytes);
    if (!header->marker_ok) {
        // No search for the marker: the stream is back in step only where a
        // header starts on a seven-byte boundary of what is read.
        sleep_ms(WRONG_MARKER_PAUSE_MS);
        return header_read::WRONG_MARKER;
    }
    return header_read::HEADER;
}

namespace {

// First place from 1 on where bytes[at..] could begin the marker: a whole
// marker, or its first bytes running to the end. PACKET_HEADER_SIZE when none.
int32_t marker_start(const uint8_t bytes[PACKET_HEADER_SIZE]) {
    for (int32_t at = 1; at < PACKET_HEADER_SIZE; ++at) {
        const int32_t compared = PACKET_HEADER_SIZE - at < 4 ? PACKET_HEADER_SIZE - at : 4;
        if (std::memcmp(bytes + at, PACKET_MARKER, static_cast<size_t>(compared)) == 0) return at;
    }
    return PACKET_HEADER_SIZE;
}

} // namespace

header_read next_packet_header_in_step(socket_value socket, header_carry *carry, packet_header *header,
                                       int32_t *skipped) {
    *skipped = 0;
    if (tcp_wait_readable(socket, PACKET_WAIT_US) != 1) return header_read::NOTHING_CAME;
    uint8_t bytes[PACKET_HEADER_SIZE] = {};
    std::memcpy(bytes, carry->bytes, static_cast<size_t>(carry->count));
    const int32_t kept = carry->count;
    carry->count = 0;
    if (recv_exact(socket, bytes + kept, PACKET_HEADER_SIZE - kept) < 0) return header_read::STREAM_ENDED;
    *header = parse_packet_header(bytes);
    if (header->marker_ok) return header_read::HEADER;
    const int32_t at = marker_start(bytes);
    carry->count = PACKET_HEADER_SIZE - at;
    std::memcpy(carry->bytes, bytes + at, static_cast<size_t>(carry->count));
    *skipped = at;
    sleep_ms(WRONG_MARKER_PAUSE_MS);
    return header_read::WRONG_MARKER;
}

int32_t format_request_frame(uint8_t *out, int32_t type, const char *params) {
    if (params == nullptr || std::strlen(params) > static_cast<size_t>(MAX_PARAMS_LENGTH)) return 0;
    char envelope[MAX_ENVELOPE_LENGTH + 1] = {};
    const int length =
        std::snprintf(envelope, sizeof envelope, "{\"type\":%d,\"params\":%s}", type, params);
    if (length < 0 || length > MAX_ENVELOPE_LENGTH) return 0;
    out[0] = REQUEST_MARKER;
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length & 0xFF);
    std::memcpy(out + 3, envelope, static_cast<size_t>(length));
    return length + 3;
}

int32_t send_request(socket_value socket, int32_t type, const char *params, int32_t timeout_ms, bool *partly_sent) {
    if (partly_sent != nullptr) *partly_sent = false;
    uint8_t frame[MAX_REQUEST_FRAME];
    const int32_t length = format_request_frame(frame, type, params);
    if (length == 0) return DAQ_ERR_LINK;
    const int32_t sent = tcp_send_within(socket, frame, length, timeout_ms);
    if (sent == length) return DAQ_OK;
    if (partly_sent != nullptr) *partly_sent = sent > 0;
    return DAQ_ERR_LINK;
}
