// The data export: hands the oldest records of one channel to the caller.
#include <climits>
#include <cstring>

#include "acquisition/acquisition.h"
#include "connection/connection.h"

extern "C" int32_t daq_get_channel_data(uint32_t channel, uint32_t count, daq_channel_record *out,
                                        const daq_handle *handle) {
    reader_presence presence;
    if (!handle_names_data_connection(handle)) return DAQ_ERR_HANDLE;
    if (channel >= DAQ_CHANNELS) return DAQ_ERR_CHANNEL;
    g_last_read_channel.store(channel, std::memory_order_relaxed);
    if (count > 0 && out == nullptr) return DAQ_ERR_NO_DATA;

    sdk_lock *lock = &g_channel_lock[channel];
    lock_enter(lock);
    if (count > g_channel_count[channel]) {
        // One bounded wait. It ends when an append lets the channel serve the
        // smallest waiting request, on a clear, when the data connection ends,
        // or at the time limit. Nothing is taken either way.
        if (g_data_socket.load() != NO_SOCKET) {
            ++g_channel_waiting[channel];
            if (count < g_channel_wanted[channel]) g_channel_wanted[channel] = count;
            cond_wait_for(lock, &g_channel_cond[channel], READER_WAIT_LIMIT_MS);
            if (--g_channel_waiting[channel] == 0) g_channel_wanted[channel] = UINT_MAX;
        }
        lock_leave(lock);
        return DAQ_ERR_NO_DATA;
    }
    uint32_t taken = 0;
    data_list *list = &g_channel_list[channel];
    for (uint32_t slot = 0; slot < count; ++slot) {
        const void *record = get_list_data_head(list);
        if (record == nullptr) {
            sdk_log("get_list_data_head error.\n");
            continue;
        }
        std::memcpy(&out[slot], record, sizeof(daq_channel_record));
        delete_list_data_head(list);
        ++taken;
    }
    // Counted down once for the batch (the lock is held throughout): the
    // counts of all channels share a cache line with the receiver's appends.
    g_channel_count[channel] -= taken;
    lock_leave(lock);
    dump_records(channel, taken, out);
    return DAQ_OK;
}
