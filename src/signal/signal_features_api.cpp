// The C face of the signal features: argument checks, then the pure functions.
#include "daq_sdk_ext.h"
#include "signal/signal_features.h"

#include <cmath>
#include <cstdint>

namespace {

bool usable_map(double scale, double offset) { return std::isfinite(scale) && std::isfinite(offset); }

void copy_out(const daq::signal::Features &from, daq_features *to) {
    to->rms = from.rms;
    to->ac_rms = from.ac_rms;
    to->peak = from.peak;
    to->crest_factor = from.crest_factor;
    to->mean = from.mean;
    to->minimum = from.minimum;
    to->maximum = from.maximum;
    to->count = from.count;
}

template <typename Sample>
int32_t features_call(const Sample *samples, size_t count, double scale, double offset, daq_features *out) {
    if (out == nullptr || (samples == nullptr && count > 0) || !usable_map(scale, offset)) {
        return DAQ_ERR_ARGUMENT;
    }
    const daq::signal::Features features = daq::signal::compute_features(samples, count, scale, offset);
    copy_out(features, out);
    return features.count > 0 ? DAQ_OK : DAQ_ERR_NO_DATA;
}

template <typename Sample>
int32_t envelope_call(const Sample *samples, size_t count, size_t buckets, double scale, double offset,
                      double *minima, double *maxima) {
    if (samples == nullptr || minima == nullptr || maxima == nullptr || buckets == 0 || buckets > count ||
        buckets > UINT32_MAX || !usable_map(scale, offset)) {
        return DAQ_ERR_ARGUMENT;
    }
    daq::signal::compute_envelope(samples, count, buckets, scale, offset, minima, maxima);
    return DAQ_OK;
}

} // namespace

extern "C" {

int32_t daq_features_int32(const int32_t *samples, size_t count, double scale, double offset,
                           daq_features *out) {
    return features_call(samples, count, scale, offset, out);
}

int32_t daq_features_float(const float *samples, size_t count, double scale, double offset,
                           daq_features *out) {
    return features_call(samples, count, scale, offset, out);
}

int32_t daq_features_double(const double *samples, size_t count, double scale, double offset,
                            daq_features *out) {
    return features_call(samples, count, scale, offset, out);
}

int32_t daq_envelope_double(const double *samples, size_t count, size_t buckets, double scale, double offset,
                            double *minima, double *maxima) {
    return envelope_call(samples, count, buckets, scale, offset, minima, maxima);
}

int32_t daq_envelope_int32(const int32_t *samples, size_t count, size_t buckets, double scale, double offset,
                           double *minima, double *maxima) {
    return envelope_call(samples, count, buckets, scale, offset, minima, maxima);
}

int32_t daq_envelope_float(const float *samples, size_t count, size_t buckets, double scale, double offset,
                           double *minima, double *maxima) {
    return envelope_call(samples, count, buckets, scale, offset, minima, maxima);
}

} // extern "C"
