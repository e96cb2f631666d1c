#include "signal/signal_features.h"

#include <cmath>
#include <limits>

namespace daq::signal {
namespace {

bool usable(int32_t) { return true; }
bool usable(float sample) { return std::isfinite(sample); }
bool usable(double sample) { return std::isfinite(sample); }

// Two passes over the counts: the mean first, then the squares about it, so
// that a large offset in the data does not swallow a small signal in
// rounding (the one-pass sum of squares would). The linear map to values is
// applied to the results, which it maps exactly: mean and extremes move with
// it, the spread scales by |scale|.
template <typename Sample>
Features features_of(const Sample *samples, std::size_t count, double scale, double offset) {
    Features result;
    if (samples == nullptr || count == 0) {
        return result;
    }
    double sum = 0;
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    uint64_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!usable(samples[i])) {
            continue;
        }
        const double value = static_cast<double>(samples[i]);
        sum += value;
        low = value < low ? value : low;
        high = value > high ? value : high;
        ++used;
    }
    if (used == 0) {
        return result;
    }
    const double mean = sum / static_cast<double>(used);
    double squares = 0;
    double residue = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!usable(samples[i])) {
            continue;
        }
        const double deviation = static_cast<double>(samples[i]) - mean;
        squares += deviation * deviation;
        residue += deviation;
    }
    // The residue corrects the rounding of the mean (the corrected two-pass form).
    const double variance =
        (squares - residue * residue / static_cast<double>(used)) / static_cast<double>(used);
    const double spread = std::fabs(scale) * std::sqrt(variance > 0 ? variance : 0);
    result.count = used;
    result.mean = scale * mean + offset;
    result.ac_rms = spread;
    result.rms = std::sqrt(spread * spread + result.mean * result.mean);
    const double at_low = scale * low + offset;
    const double at_high = scale * high + offset;
    result.minimum = at_low < at_high ? at_low : at_high;
    result.maximum = at_low < at_high ? at_high : at_low;
    result.peak = std::fmax(std::fabs(result.minimum), std::fabs(result.maximum));
    result.crest_factor = result.rms > 0 ? result.peak / result.rms : 0;
    return result;
}

// b * count / buckets without forming b * count, which could overflow:
// b * (count % buckets) stays below buckets * buckets, and buckets is below
// 2^32 (the C layer refuses more).
std::size_t bucket_start(std::size_t b, std::size_t count, std::size_t buckets) {
    return b * (count / buckets) + b * (count % buckets) / buckets;
}

template <typename Sample>
void envelope_of(const Sample *samples, std::size_t count, std::size_t buckets, double scale, double offset,
                 double *minima, double *maxima) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t begin = bucket_start(b, count, buckets);
        const std::size_t end = bucket_start(b + 1, count, buckets);
        double low = std::numeric_limits<double>::infinity();
        double high = -std::numeric_limits<double>::infinity();
        for (std::size_t i = begin; i < end; ++i) {
            if (!usable(samples[i])) {
                continue;
            }
            const double value = static_cast<double>(samples[i]);
            low = value < low ? value : low;
            high = value > high ? value : high;
        }
        if (low > high) {
            minima[b] = nan;
            maxima[b] = nan;
            continue;
        }
        const double at_low = scale * low + offset;
        const double at_high = scale * high + offset;
        minima[b] = at_low < at_high ? at_low : at_high;
        maxima[b] = at_low < at_high ? at_high : at_low;
    }
}

} // namespace

Features compute_features(const int32_t *samples, std::size_t count, double scale, double offset) {
    return features_of(samples, count, scale, offset);
}

Features compute_features(const float *samples, std::size_t count, double scale, double offset) {
    return features_of(samples, count, scale, offset);
}

Features compute_features(const double *samples, std::size_t count, double scale, double offset) {
    return features_of(samples, count, scale, offset);
}

void compute_envelope(const double *samples, std::size_t count, std::size_t buckets, double scale,
                      double offset, double *minima, double *maxima) {
    envelope_of(samples, count, buckets, scale, offset, minima, maxima);
}

void compute_envelope(const int32_t *samples, std::size_t count, std::size_t buckets, double scale,
                      double offset, double *minima, double *maxima) {
    envelope_of(samples, count, buckets, scale, offset, minima, maxima);
}

void compute_envelope(const float *samples, std::size_t count, std::size_t buckets, double scale,
                      double offset, double *minima, double *maxima) {
    envelope_of(samples, count, buckets, scale, offset, minima, maxima);
}

} // namespace daq::signal
