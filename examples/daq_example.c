/*
 * A minimal daq_sdk client: connect, enable channel 0, start acquisition,
 * read a few records, stop and disconnect.
 *
 *   DAQ_PASSWORD=secret ./daq_example [host [data-port [user]]]
 *
 * Defaults: 127.0.0.1, 25556, "daq" (what daq-sim listens on by default).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <daq_sdk.h>

#define RECORDS 10

/* A sample's low 24 bits as the signed value they encode. */
static int32_t signed24(uint32_t sample) {
    int32_t v = (int32_t)(sample & 0x00FFFFFFu);
    return (v & 0x00800000) ? v - 0x01000000 : v;
}

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    int32_t port = argc > 2 ? (int32_t)atoi(argv[2]) : 25556;
    const char *user = argc > 3 ? argv[3] : "daq";
    const char *password = getenv("DAQ_PASSWORD");
    if (password == NULL) {
        fprintf(stderr, "daq_example: set DAQ_PASSWORD to the device's password\n");
        return 2;
    }

    daq_set_buffer_size(10000);
    daq_handle handle;
    int32_t rc = daq_connect(host, port, user, password, &handle);
    if (rc != DAQ_OK) {
        fprintf(stderr, "daq_example: daq_connect to %s failed with status %d\n", host, (int)rc);
        return 1;
    }

    rc = daq_channel_enable_config(0, 1, &handle);
    if (rc == DAQ_OK) rc = daq_power_config(1, &handle);
    if (rc != DAQ_OK) {
        fprintf(stderr, "daq_example: configuring the device failed with status %d\n", (int)rc);
        daq_disconnect(&handle);
        return 1;
    }

    daq_channel_record records[RECORDS];
    int tries = 0;
    do {
        /* DAQ_ERR_NO_DATA: fewer records queued than asked for yet; ask again. */
        rc = daq_get_channel_data(0, RECORDS, records, &handle);
    } while (rc == DAQ_ERR_NO_DATA && ++tries < 10);

    if (rc == DAQ_OK) {
        for (int i = 0; i < RECORDS; ++i) {
            printf("record %d: sequence %u, channel %u, %u samples, first %d\n", i,
                   (unsigned)records[i].sequence_num, (unsigned)records[i].channel_num,
                   (unsigned)records[i].sample_count, (int)signed24(records[i].samples[0]));
        }
    } else {
        fprintf(stderr, "daq_example: reading channel 0 failed with status %d\n", (int)rc);
    }

    daq_power_config(0, &handle);
    daq_disconnect(&handle);
    return rc == DAQ_OK ? 0 : 1;
}
