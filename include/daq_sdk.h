/*
 * daq_sdk: client library for the 12-channel networked data-acquisition
 * device. Plain C interface; usable from C (C99 or later) and C++.
 *
 * One device connection per process. The library keeps it in process-wide
 * state; the caller keeps a daq_handle that names it. Every export except
 * daq_set_buffer_size and daq_disconnect returns one of the DAQ_ status
 * codes below. Log lines go to standard output.
 *
 * Every export may be called from any thread, also while another thread is
 * inside daq_connect or daq_disconnect. A process may end (return from main,
 * exit()) with a connection open: the library then takes it down as
 * daq_disconnect would, and standard output and the dump files are complete.
 * Nothing the library opens (sockets, dump files) is inherited by programs
 * the application starts.
 */
#ifndef DAQ_SDK_H
#define DAQ_SDK_H

#include <stdint.h>

#if defined(DAQ_SDK_BUILDING) && defined(_WIN32)
#define DAQ_API __declspec(dllexport)
#elif defined(DAQ_SDK_BUILDING) && defined(__GNUC__)
#define DAQ_API __attribute__((visibility("default")))
#else
#define DAQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define DAQ_CHANNELS 12            /* analogue input channels, index 0 to 11 */
#define DAQ_CMD_PORT 25555         /* fixed TCP port of the command connection */
#define DAQ_MAX_RECORDS 500000     /* default and ceiling of each channel queue */
#define DAQ_FRAME_SIZE 392         /* bytes in one data frame on the wire */
#define DAQ_SAMPLES_PER_RECORD 16  /* sample slots in one record */

/* Status codes. */
#define DAQ_OK 0
#define DAQ_ERR_CONNECT (-1) /* opening a TCP connection failed */
#define DAQ_ERR_LINK (-2)    /* a request could not be sent, or the login exchange failed on the wire */
#define DAQ_ERR_LOGIN (-3)   /* the device refused the login (or the credentials are unusable) */
#define DAQ_ERR_BUSY (-4)    /* a connection is already open */
#define DAQ_ERR_THREAD (-5)  /* a receiver thread (or its queues) could not be started */
#define DAQ_ERR_CHANNEL (-6) /* channel index 12 or more */
#define DAQ_ERR_NO_DATA (-7) /* fewer records queued than asked for: call again */
#define DAQ_ERR_HANDLE (-8)  /* the handle does not name the open connection */
#define DAQ_ERR_COMMAND (-9) /* the device answered 400, or no 200 came in time */

/* The caller's record of an open connection: copies of the two socket
 * values. All bits set means "no socket". Filled by daq_connect only.
 * A handle kept from an earlier connection never names a later one: every
 * call that tests it returns DAQ_ERR_HANDLE and sends nothing (socket values
 * are not handed out again until the process has cycled through every
 * descriptor value it may open). daq_disconnect tests no handle (see there). */
typedef struct daq_handle {
    uint64_t data_socket;
    uint64_t cmd_socket;
} daq_handle;

/* One block of one data frame: up to 16 samples of one channel.
 * samples[0 .. sample_count-1] hold unsigned 24-bit values in their low
 * 24 bits; the remaining slots carry no meaning. */
typedef struct daq_channel_record {
    uint32_t sequence_num; /* packet counter: 0..0xFFFD, or run marker 0xFFFF / 0xFFFE */
    uint32_t channel_num;  /* 0..11 */
    uint32_t sample_count; /* 1..16 */
    uint32_t samples[DAQ_SAMPLES_PER_RECORD];
    uint32_t frame_head0; /* frame head word 0, low 28 bits */
    uint32_t frame_head1; /* frame head word 1 */
} daq_channel_record;

/* Compile-time layout checks (C99-compatible form). */
typedef char daq_handle_is_16_bytes[(sizeof(daq_handle) == 16) ? 1 : -1];
typedef char daq_channel_record_is_84_bytes[(sizeof(daq_channel_record) == 84) ? 1 : -1];

/* ---- Connection ------------------------------------------------------- */

/* Opens the data connection to host:port and the command connection to
 * host:25555, logs in and starts both receivers. host is a dotted-decimal
 * IPv4 address. On DAQ_OK *handle is filled; on any failure nothing stays
 * open and *handle is left unwritten.
 * Returns DAQ_OK, DAQ_ERR_BUSY (a connection is open), DAQ_ERR_HANDLE (null
 * handle), DAQ_ERR_CONNECT (also for a null host), DAQ_ERR_LINK,
 * DAQ_ERR_LOGIN (also for a null username or password, or credentials whose
 * JSON-escaped login text would exceed 255 characters: then nothing is
 * opened or sent), DAQ_ERR_THREAD. The password is never logged.
 * Each of the two TCP connects gives up after 5 s (DAQ_ERR_CONNECT), and the
 * login exchange, request and reply together, after 5 s (DAQ_ERR_LINK), so a
 * call ends within about 15 s whatever the device does.
 * While another daq_connect is under way it returns DAQ_ERR_BUSY at once;
 * while a daq_disconnect runs it waits for it. */
DAQ_API int32_t daq_connect(const char *host, int32_t port, const char *username,
                            const char *password, daq_handle *handle);

/* DAQ_OK while handle->data_socket names the live data connection;
 * DAQ_ERR_HANDLE otherwise (also for a null handle, after daq_disconnect,
 * and once the data connection has broken). */
DAQ_API int32_t daq_get_connect_status(const daq_handle *handle);

/* Stops both receivers, releases any reader still waiting, empties the
 * queues and closes both connections. Returns at once when no connection is
 * open, and does nothing for a null handle. The handle is not tested: any
 * other handle, also one kept from an earlier connection, takes down the
 * connection open now. What is closed are the sockets the library opened for
 * that connection, never the values the handle holds (after a reconnect
 * those may be the application's own descriptors). With handle->data_socket
 * 0 the receivers and queues are stopped but no socket is closed. Never waits on a
 * stalled device: the sockets are shut down for reading and writing first
 * (for reading only with handle->data_socket 0), so receivers and sends
 * blocked on the device end at once. A second call made meanwhile waits for
 * the first and then finds nothing to do; other exports called meanwhile
 * return DAQ_ERR_HANDLE (a request cut short: DAQ_ERR_LINK). */
DAQ_API void daq_disconnect(const daq_handle *handle);

/* ---- Configuration ---------------------------------------------------- */
/* Each call sends one JSON command and waits (about 2 s at most) for the
 * device's reply code. The send itself is limited to about 2 s as well: a
 * device that stops reading gives DAQ_ERR_LINK, and one that took only part
 * of a request leaves the command connection unusable (later calls:
 * DAQ_ERR_HANDLE). Requests of several threads and keep-alive answers never
 * interleave on the wire.
 * Common results: DAQ_OK (200), DAQ_ERR_COMMAND (400,
 * or no answer in time), DAQ_ERR_LINK (request not sent), DAQ_ERR_HANDLE
 * (handle->cmd_socket does not name the live command connection, or a null
 * handle; nothing is sent). Calls taking channel_num return DAQ_ERR_CHANNEL
 * for 12 or more, tested after the handle. Port numbers (io_port,
 * trigger_io) count from 1. */

/* buffer is sent as buffer * 0.125 with a point and six decimals (8 goes
 * out as 1.000000), whatever locale the application has set. */
DAQ_API int32_t daq_basic_config(int32_t buffer, int32_t mode, const daq_handle *handle);
DAQ_API int32_t daq_buffer_config(int32_t buffer, const daq_handle *handle);
DAQ_API int32_t daq_sample_config(uint32_t channel_num, int32_t mode, const daq_handle *handle);
/* daq_status 1 powers acquisition on, 0 off (device-defined). */
DAQ_API int32_t daq_power_config(int32_t daq_status, const daq_handle *handle);
DAQ_API int32_t daq_channel_enable_config(uint32_t channel_num, int32_t switch_value,
                                          const daq_handle *handle);
/* coupling_mode 0..3: bit 0 selects "coupling", bit 1 "voltage_current".
 * Any other coupling_mode sends nothing and returns DAQ_ERR_COMMAND. */
DAQ_API int32_t daq_iepe_coupling_config(uint32_t channel_num, int32_t iepe, int32_t coupling_mode,
                                         const daq_handle *handle);
DAQ_API int32_t daq_collect_voltage_current_config(uint32_t channel_num, int32_t voltage_current,
                                                   const daq_handle *handle);
DAQ_API int32_t daq_mode_config(int32_t sample_A, int32_t sample_B, const daq_handle *handle);
DAQ_API int32_t daq_io_config(int32_t io_port, int32_t io_value, const daq_handle *handle);
DAQ_API int32_t daq_io_set(int32_t io_port, int32_t io_value, const daq_handle *handle);
/* On DAQ_OK stores the "value" of the latest reply that carried one in
 * *io_value; on any other result *io_value is untouched. A null io_value
 * sends nothing and returns DAQ_ERR_COMMAND. */
DAQ_API int32_t daq_io_get(int32_t io_port, int32_t *io_value, const daq_handle *handle);
DAQ_API int32_t daq_trigger_fpga(int32_t trigger_value, const daq_handle *handle);
DAQ_API int32_t daq_trigger_io_set(int32_t trigger_io, int32_t active_value, const daq_handle *handle);

/* ---- Data ------------------------------------------------------------- */

/* Sets the most records each channel queue keeps (the oldest are dropped
 * beyond it); values above DAQ_MAX_RECORDS set DAQ_MAX_RECORDS. Needs no
 * connection; takes effect at the next append; trims nothing at once. */
DAQ_API void daq_set_buffer_size(uint32_t size);

/* Empties one channel's queue and releases its waiting readers.
 * DAQ_OK, DAQ_ERR_HANDLE (tested first), DAQ_ERR_CHANNEL. */
DAQ_API int32_t daq_clear_buffer(uint32_t channel, const daq_handle *handle);

/* Takes the count oldest records of channel into out[0 .. count-1] and
 * appends their samples to the channel's dump file. When fewer than count
 * are queued it waits once (until the channel can serve the request, the
 * queue is cleared, the connection ends, or about one second passes), takes
 * nothing and returns DAQ_ERR_NO_DATA: call again.
 * DAQ_OK, DAQ_ERR_HANDLE (tested first; also for a null handle),
 * DAQ_ERR_CHANNEL, DAQ_ERR_NO_DATA. A null out with count > 0 gives
 * DAQ_ERR_NO_DATA without waiting. */
DAQ_API int32_t daq_get_channel_data(uint32_t channel, uint32_t count, daq_channel_record *out,
                                     const daq_handle *handle);

#ifdef __cplusplus
}
#endif

#endif /* DAQ_SDK_H */
