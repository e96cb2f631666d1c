/* A Windows application that returns from main with its connection open:
 * it must end normally (the system has stopped the receivers before the
 * library is unloaded), its output and dump file complete.
 *   exit_with_connection HOST PORT */
#include <stdio.h>
#include <stdlib.h>

#include "daq_sdk.h"

int main(int argc, char **argv) {
    const char *password = getenv("DAQ_PASSWORD");
    if (argc < 3 || password == NULL) return 2;
    daq_handle handle;
    if (daq_connect(argv[1], (int32_t)atoi(argv[2]), "daq", password, &handle) != DAQ_OK) return 1;
    if (daq_power_config(1, &handle) != DAQ_OK) return 1;
    daq_channel_record record;
    int32_t status = DAQ_ERR_NO_DATA;
    for (int attempt = 0; attempt < 20 && status == DAQ_ERR_NO_DATA; ++attempt)
        status = daq_get_channel_data(0, 1, &record, &handle);
    if (status != DAQ_OK) return 1;
    printf("record %06x\n", (unsigned)record.samples[0]);
    return 0;
}
