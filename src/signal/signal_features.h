// Features of a block of samples and min/max envelopes: pure functions over
// arrays, no device and no state, shared by the tools, the Python package,
// the live view and the publisher through daq_sdk_ext.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace daq::signal {

// Values are scale * sample + offset. Non-finite samples (NaN, infinities:
// the marks of gaps in float data) are left out of every figure.
struct Features {
    double rms = 0;          // root mean square of the values
    double ac_rms = 0;       // root mean square about the mean (standard deviation)
    double peak = 0;         // largest absolute value
    double crest_factor = 0; // peak / rms; 0 when rms is 0
    double mean = 0;
    double minimum = 0;
    double maximum = 0;
    uint64_t count = 0;      // samples that entered the figures
};

Features compute_features(const int32_t *samples, std::size_t count, double scale, double offset);
Features compute_features(const float *samples, std::size_t count, double scale, double offset);
Features compute_features(const double *samples, std::size_t count, double scale, double offset);

// Bucket b of buckets covers samples [b * count / buckets, (b + 1) * count / buckets)
// (integer division), so every sample is in exactly one bucket and each
// bucket holds at least one when buckets <= count. minima[b] and maxima[b]
// are the smallest and largest value of the bucket (NaN for a bucket with no
// finite sample). A negative scale swaps which sample gives the minimum.
void compute_envelope(const int32_t *samples, std::size_t count, std::size_t buckets, double scale,
                      double offset, double *minima, double *maxima);
void compute_envelope(const float *samples, std::size_t count, std::size_t buckets, double scale,
                      double offset, double *minima, double *maxima);
void compute_envelope(const double *samples, std::size_t count, std::size_t buckets, double scale,
                      double offset, double *minima, double *maxima);

} // namespace daq::signal
