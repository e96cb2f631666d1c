/* Built as strict C99: the extension header must stand alone in C. */
#include "daq_sdk_ext.h"

#include <stddef.h>

static void header_ext_c99_log(const char *line, void *context) {
    (void)line;
    (void)context;
}

int32_t header_ext_c99_uses_every_name(const daq_handle *handle, daq_channel_record *records) {
    daq_stats stats;
    uint32_t taken = 0;
    uint32_t ready = 0;
    daq_log_function function = header_ext_c99_log;
    int32_t sum = DAQ_ERR_ARGUMENT;
    stats.size = (uint32_t)sizeof stats;
    stats.channel[DAQ_CHANNELS - 1].queued_peak = 0;
    sum += daq_read_channel(0, 1, 2, 0, records, &taken, handle);
    sum += daq_wait_channels(1u, 1, -1, &ready, handle);
    sum += daq_get_stats(&stats);
    sum += daq_set_dump_directory(NULL);
    daq_set_dump_enabled(1);
    daq_set_log_function(function, NULL);
    sum += (int32_t)(daq_strerror(sum)[0] + daq_version()[0]);
    {
        const int32_t counts[2] = {1, -1};
        const float values[2] = {1.0f, -1.0f};
        daq_features features;
        double minima[1];
        double maxima[1];
        sum += daq_features_int32(counts, 2, 1.0, 0.0, &features);
        sum += daq_features_float(values, 2, 1.0, 0.0, &features);
        sum += daq_envelope_int32(counts, 2, 1, 1.0, 0.0, minima, maxima);
        sum += daq_envelope_float(values, 2, 1, 1.0, 0.0, minima, maxima);
        sum += daq_features_double(minima, 1, 1.0, 0.0, &features);
        sum += daq_envelope_double(minima, 1, 1, 1.0, 0.0, minima, maxima);
        sum += (int32_t)(features.count + (uint64_t)(features.rms + features.ac_rms + features.peak +
                                                     features.crest_factor + features.mean +
                                                     features.minimum + features.maximum));
    }
    return sum;
}
