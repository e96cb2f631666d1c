// The command receiver: reads everything the device sends on the command
// connection, files reply codes and answers keep-alive probes.
#include "command/command.h"
#include "connection/connection.h"

namespace {

constexpr int32_t REPLY_BUFFER = 256;

// Reads a reply payload of length bytes and files it. Replies longer than the
// buffer are parsed on their first 255 bytes and the rest is read and
// dropped, so the next header is found where it starts. -1 when the read fails.
int read_and_file_reply(socket_value socket, int32_t length) {
    char text[REPLY_BUFFER] = {};
    const int32_t kept = length < REPLY_BUFFER - 1 ? length : REPLY_BUFFER - 1;
    if (recv_exact(socket, text, kept) < 0) return -1;
    for (int32_t left = length - kept; left > 0;) {
        char sink[REPLY_BUFFER];
        const int32_t piece = left < REPLY_BUFFER ? left : REPLY_BUFFER;
        if (recv_exact(socket, sink, piece) < 0) return -1;
        left -= piece;
    }
    file_reply(text);
    return 1;
}

// An answer that cannot be sent in time is dropped; one that went out only
// in part leaves the stream out of step, so the connection is given up.
void answer_probe(socket_value socket) {
    uint8_t probe = 0;
    recv_exact(socket, &probe, 1); // a byte that did not come counts as 0
    if (probe != KEEP_ALIVE_PROBE) return;
    sdk_log("HPS keep alive ack.\n");
    int32_t left = 0;
    if (!enter_send_lock(&left)) return;
    // Nothing more goes out once the connection is withdrawn: after a request
    // sent only in part, an answer would land inside that request.
    if (g_cmd_socket.load() == NO_SOCKET) {
        lock_leave(&g_cmd_send_lock);
        return;
    }
    const int32_t sent = tcp_send_within(socket, KEEP_ALIVE_ANSWER, sizeof KEEP_ALIVE_ANSWER, left);
    lock_leave(&g_cmd_send_lock);
    if (sent == static_cast<int32_t>(sizeof KEEP_ALIVE_ANSWER))
        g_command_counters.keepalives_answered.fetch_add(1, std::memory_order_relaxed);
    else if (sent > 0)
        g_cmd_socket.store(NO_SOCKET);
}

} // namespace

int command_receiver(uint64_t argument) {
    const socket_value socket = argument;
    receiver_start_delay();
    while (g_cmd_socket.load() != NO_SOCKET) {
        packet_header header{};
        const header_read step = next_packet_header(socket, &header);
        if (step == header_read::STREAM_ENDED) {
            g_cmd_socket.store(NO_SOCKET);
            break;
        }
        if (step != header_read::HEADER) continue;
        if (header.kind == KIND_REPLY) {
            if (read_and_file_reply(socket, header.length) < 0) {
                sdk_log("recv package error.\n");
                g_cmd_socket.store(NO_SOCKET);
                break;
            }
        } else if (header.kind == KIND_KEEP_ALIVE) {
            answer_probe(socket);
        }
    }
    sdk_log("hps command recv func close \n");
    g_cmd_rx_done.store(1, std::memory_order_release);
    return 0;
}
