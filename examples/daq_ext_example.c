/*
 * The extension interface (daq_sdk_ext.h): one thread serves every channel
 * with daq_wait_channels and daq_read_channel, the library's log lines go to
 * a function of the program's, dump files only into a directory asked for,
 * and at the end the statistics say what was received, dropped or skipped.
 *
 *   DAQ_PASSWORD=secret ./daq_ext_example [host [data-port [user [seconds [dump-directory]]]]]
 *
 * Defaults: 127.0.0.1, 25556, "daq", 1 second, no dump files.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <daq_sdk_ext.h>

#define BATCH 1024

static daq_channel_record records[BATCH];

/* The library calls this from its own threads: it must not call the library. */
static void log_to_stderr(const char *line, void *context) {
    fprintf(stderr, "%s: %s", (const char *)context, line);
}

/* Takes every record queued on the channels of mask, without waiting; adds each channel's count. */
static void take_ready(uint32_t mask, uint64_t per_channel[DAQ_CHANNELS], const daq_handle *handle) {
    for (uint32_t channel = 0; channel < DAQ_CHANNELS; ++channel) {
        uint32_t taken = 0;
        if (!(mask & (1u << channel))) continue;
        while (daq_read_channel(channel, 0, BATCH, 0, records, &taken, handle) == DAQ_OK)
            per_channel[channel] += taken; /* records[0 .. taken-1] are this batch */
    }
}

static int fail(const char *what, int32_t status) {
    fprintf(stderr, "daq_ext_example: %s: %s (%d)\n", what, daq_strerror(status), (int)status);
    return 1;
}

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    int32_t port = argc > 2 ? (int32_t)atoi(argv[2]) : 25556;
    const char *user = argc > 3 ? argv[3] : "daq";
    int seconds = argc > 4 ? atoi(argv[4]) : 1;
    const char *dump_directory = argc > 5 ? argv[5] : NULL;
    const char *password = getenv("DAQ_PASSWORD");
    if (password == NULL) {
        fprintf(stderr, "daq_ext_example: set DAQ_PASSWORD to the device's password\n");
        return 2;
    }

    printf("library %s\n", daq_version());
    daq_set_log_function(log_to_stderr, "daq_sdk");
    if (dump_directory != NULL) {
        int32_t rc = daq_set_dump_directory(dump_directory);
        if (rc != DAQ_OK) return fail("dump directory", rc);
    } else {
        daq_set_dump_enabled(0);
    }

    daq_handle handle;
    int32_t rc = daq_connect(host, port, user, password, &handle);
    if (rc != DAQ_OK) return fail("daq_connect", rc);

    const uint32_t all = (1u << DAQ_CHANNELS) - 1;
    uint64_t per_channel[DAQ_CHANNELS] = {0};
    rc = daq_power_config(1, &handle);
    if (rc != DAQ_OK) {
        daq_disconnect(&handle);
        return fail("power on", rc);
    }
    /* A wait returns as soon as a record is queued: the loop runs by the clock (to the second). */
    const time_t end = time(NULL) + seconds;
    while (time(NULL) < end) {
        uint32_t ready = 0;
        int32_t status = daq_wait_channels(all, 1, 100, &ready, &handle); /* at most 100 ms */
        if (status == DAQ_ERR_HANDLE) break;
        if (status == DAQ_OK) take_ready(ready, per_channel, &handle);
        if (daq_get_connect_status(&handle) != DAQ_OK) break; /* the device ended the data connection */
    }
    rc = daq_power_config(0, &handle);
    take_ready(all, per_channel, &handle); /* the drain: what is still queued */

    daq_stats stats = {0};
    stats.size = sizeof stats;
    int32_t stats_rc = daq_get_stats(&stats);
    daq_disconnect(&handle);
    daq_set_log_function(NULL, NULL);
    if (rc != DAQ_OK) return fail("power off", rc);
    if (stats_rc != DAQ_OK) return fail("daq_get_stats", stats_rc);

    uint64_t total = 0;
    for (int c = 0; c < DAQ_CHANNELS; ++c) {
        printf("channel %d: %llu records read, %llu dropped\n", c, (unsigned long long)per_channel[c],
               (unsigned long long)stats.channel[c].records_dropped);
        total += per_channel[c];
    }
    printf("total: %llu records in %llu packets; %llu bytes skipped\n", (unsigned long long)total,
           (unsigned long long)stats.data_packets, (unsigned long long)stats.bytes_skipped);
    return total > 0 ? 0 : 1;
}
