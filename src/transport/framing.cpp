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

int32_t send_request(socket_value socket, int32_t type, const char *params) {
    uint8_t frame[MAX_REQUEST_FRAME];
    const int32_t length = format_request_frame(frame, type, params);
    if (length == 0) return DAQ_ERR_LINK;
    return tcp_send(socket, frame, length) < 0 ? DAQ_ERR_LINK : DAQ_OK;
}
