/* Built as strict C99: the public header must stand alone in C. */
#include "daq_sdk.h"

int32_t header_c99_uses_every_type(const daq_handle *handle, daq_channel_record *records) {
    return daq_get_channel_data(0, 1, records, handle) + DAQ_CHANNELS + DAQ_CMD_PORT;
}
