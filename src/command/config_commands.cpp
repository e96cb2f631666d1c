// The configuration exports: each formats one parameter text and runs it as
// a command of its type.
#include <cstdio>

#include "command/command.h"
#include "connection/connection.h"

namespace {

// The device's command types and parameter templates. Every character is
// part of the protocol, the blank in the trigger line template included.
enum command_id {
    BASIC, BUFFER, SAMPLE, POWER, CHANNEL_ENABLE, IEPE_COUPLING, VOLTAGE_CURRENT,
    MODE, IO_CONFIG, IO_SET, IO_GET, TRIGGER_FPGA, TRIGGER_IO,
};

struct command_template {
    int32_t type;
    const char *params;
};

constexpr command_template COMMANDS[] = {
    /* BASIC */ {2, "{\"buffer\":%s,\"mode\":%d}"},
    /* BUFFER */ {3, "{\"buffer\":%s}"},
    /* SAMPLE */ {4, "{\"channel_num\":%d,\"mode\":%d}"},
    /* POWER */ {5, "{\"daq_status\":%d}"},
    /* CHANNEL_ENABLE */ {6, "{\"channel_num\":%d,\"switch\":%d}"},
    /* IEPE_COUPLING */ {7, "{\"channel_num\":%d,\"iepe\":%d,\"coupling\":%d,\"voltage_current\":%d}"},
    /* VOLTAGE_CURRENT */ {8, "{\"channel_num\":%d,\"voltage_current\":%d}"},
    /* MODE */ {9, "{\"sample_A\":%d,\"sample_B\":%d}"},
    /* IO_CONFIG */ {10, "{\"io_port\":%d,\"io_value\":%d}"},
    /* IO_SET */ {11, "{\"io_port\":%d,\"io_value\":%d}"},
    /* IO_GET */ {12, "{\"io_port\":%d}"},
    /* TRIGGER_FPGA */ {13, "{\"trigger_value\":%d}"},
    /* TRIGGER_IO */ {14, "{\"trigger_io\":%d, \"active_value\":%d}"},
};

// The buffer value goes out as buffer * 0.125 with a point and six decimals,
// as "%f" prints it in the C locale. Eighths have at most three decimals, so
// integer arithmetic gives the exact text whatever locale the application
// has set (a decimal-comma locale would make "%f" print a comma, which is
// not JSON).
struct buffer_text {
    char text[24];
};

buffer_text format_buffer_value(int32_t buffer) {
    const int64_t value = buffer;
    const uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
    buffer_text out{};
    std::snprintf(out.text, sizeof out.text, "%s%llu.%03u000", value < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 8), static_cast<unsigned>(magnitude % 8 * 125));
    return out;
}

bool channel_valid(uint32_t channel_num) { return channel_num < DAQ_CHANNELS; }

// Ports count from 1 for the caller and from 0 on the wire. Computed in 64
// bits so that the lowest port number wraps instead of overflowing.
int32_t wire_port(int32_t port) { return static_cast<int32_t>(static_cast<int64_t>(port) - 1); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... Values>
int32_t send_command(const daq_handle *handle, command_id id, Values... values) {
    char params[MAX_PARAMS_LENGTH + 1] = {};
    std::snprintf(params, sizeof params, COMMANDS[id].params, values...);
    return run_command(*handle, params, COMMANDS[id].type);
}

int32_t send_io_get(const daq_handle *handle, int32_t port, int32_t *io_value) {
    char params[MAX_PARAMS_LENGTH + 1] = {};
    std::snprintf(params, sizeof params, COMMANDS[IO_GET].params, port);
    return run_command(*handle, params, COMMANDS[IO_GET].type, io_value);
}
#pragma GCC diagnostic pop

} // namespace

extern "C" {

int32_t daq_basic_config(int32_t buffer, int32_t mode, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    return send_command(handle, BASIC, format_buffer_value(buffer).text, mode);
}

int32_t daq_buffer_config(int32_t buffer, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    return send_command(handle, BUFFER, format_buffer_value(buffer).text);
}

int32_t daq_sample_config(uint32_t channel_num, int32_t mode, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    if (!channel_valid(channel_num)) return DAQ_ERR_CHANNEL;
    return send_command(handle, SAMPLE, static_cast<int32_t>(channel_num), mode);
}

int32_t daq_power_config(int32_t daq_status, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    return send_command(handle, POWER, daq_status);
}

int32_t daq_channel_enable_config(uint32_t channel_num, int32_t switch_value, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    if (!channel_valid(channel_num)) return DAQ_ERR_CHANNEL;
    return send_command(handle, CHANNEL_ENABLE, static_cast<int32_t>(channel_num), switch_value);
}

int32_t daq_iepe_coupling_config(uint32_t channel_num, int32_t iepe, int32_t coupling_mode,
                                 const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    if (!channel_valid(channel_num)) return DAQ_ERR_CHANNEL;
    // Only modes 0 to 3 exist; anything else would go out as invalid JSON.
    if (coupling_mode < 0 || coupling_mode > 3) return DAQ_ERR_COMMAND;
    return send_command(handle, IEPE_COUPLING, static_cast<int32_t>(channel_num), iepe,
                        coupling_mode & 1, (coupling_mode >> 1) & 1);
}

int32_t daq_collect_voltage_current_config(uint32_t channel_num, int32_t voltage_current,
                                           const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    if (!channel_valid(channel_num)) return DAQ_ERR_CHANNEL;
    return send_command(handle, VOLTAGE_CURRENT, static_cast<int32_t>(channel_num), voltage_current);
}

int32_t daq_mode_config(int32_t sample_A, int32_t sample_B, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    return send_command(handle, MODE, sample_A, sample_B);
}

int32_t daq_io_config(int32_t io_port, int32_t io_value, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    return send_command(handle, IO_CONFIG, wire_port(io_port), io_value);
}

int32_t daq_io_set(int32_t io_port, int32_t io_value, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    return send_command(handle, IO_SET, wire_port(io_port), io_value);
}

int32_t daq_io_get(int32_t io_port, int32_t *io_value, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    if (io_value == nullptr) return DAQ_ERR_COMMAND;
    return send_io_get(handle, wire_port(io_port), io_value);
}

int32_t daq_trigger_fpga(int32_t trigger_value, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    return send_command(handle, TRIGGER_FPGA, trigger_value);
}

int32_t daq_trigger_io_set(int32_t trigger_io, int32_t active_value, const daq_handle *handle) {
    if (!handle_names_cmd_connection(handle)) return DAQ_ERR_HANDLE;
    return send_command(handle, TRIGGER_IO, wire_port(trigger_io), active_value);
}

} // extern "C"
