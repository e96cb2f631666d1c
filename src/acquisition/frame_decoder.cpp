// Frame decoding: channel codes, the packet sequence counter, and the
// decoding of one frame into the channel queues.
#include "acquisition/acquisition.h"
#include "connection/connection.h"

uint32_t channel_of_word(uint32_t word) {
    const uint32_t low = (word >> 24) & 0x7u;
    if (low > 5) return NO_CHANNEL;
    return ((word >> 28) & 0x1u) * 6 + low;
}

uint32_t next_sequence(uint32_t counter, uint8_t kind) {
    if (kind == KIND_RUN_START) return counter != RUN_MARKER_A ? RUN_MARKER_A : RUN_MARKER_B;
    return counter + 1 < RUN_MARKER_B ? counter + 1 : 0;
}

void store_frame(const uint8_t *frame) {
    // After a failed append the frame's later blocks are dropped unqueued,
    // and counted as lost on their channels.
    bool failed = false;
    decode_frame(frame, g_sequence_num.load(std::memory_order_relaxed),
                 [&failed](uint32_t channel, const daq_channel_record *record) {
                     if (failed) {
                         g_channel_counters[channel].lost.fetch_add(1, std::memory_order_relaxed);
                         return 1;
                     }
                     if (enqueue_record(channel, record) < 0) failed = true;
                     return 1;
                 });
}
