// daq_get_stats: the counters of the current (or last) connection, gathered
// from the data side and the command side.
#include <cstring>

#include "acquisition/acquisition.h"
#include "command/command.h"
#include "connection/connection.h"

extern "C" int32_t daq_get_stats(daq_stats *stats) {
    // The size field itself and data_connected make up the first 8 bytes.
    constexpr uint32_t SMALLEST = 8;
    if (stats == nullptr || stats->size < SMALLEST) return DAQ_ERR_ARGUMENT;
    daq_stats all{};
    read_data_stats(&all);
    all.commands_sent = g_command_counters.sent.load(std::memory_order_relaxed);
    all.commands_refused = g_command_counters.refused.load(std::memory_order_relaxed);
    all.commands_unanswered = g_command_counters.unanswered.load(std::memory_order_relaxed);
    all.keepalives_answered = g_command_counters.keepalives_answered.load(std::memory_order_relaxed);
    all.command_connected = g_cmd_socket.load() != NO_SOCKET ? 1 : 0;
    // A caller built against a shorter struct gets its part; one built
    // against a longer one learns from size how much was filled.
    const uint32_t filled = stats->size < sizeof(daq_stats) ? stats->size : static_cast<uint32_t>(sizeof(daq_stats));
    all.size = filled;
    std::memcpy(stats, &all, filled);
    return DAQ_OK;
}
