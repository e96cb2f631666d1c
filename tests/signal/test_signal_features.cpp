// Features and envelopes through the C calls of daq_sdk_ext.h, against
// figures worked out by hand or from the definition.
#include "daq_sdk_ext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;
// Doubles as input and as a prefill: NaN compares unequal to everything, so an output slot still
// holding it fails an EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whole periods make the mean equal offset and the AC rms amplitude / sqrt(2), up to rounding.
// Each sample is off by at most half a count, 5e-7 of an amplitude of 1000000, which is why the
// sine rows need a tolerance of 1e-6. The crests are sampled exactly when per_period is a multiple
// of 4: with 128, sample 32 sits at a quarter turn.
std::vector<int32_t> sine_counts(double amplitude, double offset, std::size_t periods, std::size_t per_period) {
    std::vector<int32_t> samples(periods * per_period);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2 * kPi * static_cast<double>(i) / static_cast<double>(per_period);
        samples[i] = static_cast<int32_t>(std::lround(offset + amplitude * std::sin(phase)));
    }
    return samples;
}

// The expected figures describe sample * scale + offset, not the raw samples.
struct FeatureCase {
    std::string name;
    std::vector<int32_t> samples;
    double scale;
    double offset;
    daq_features expected; // count exact, the rest within tolerance (relative to the largest figure)
    double tolerance;
};

// The margin grows with the signal, because a figure that should be near 0, such as the mean of a
// sine, carries rounding error in proportion to the samples. A peak of 1000000 at 1e-6 allows 1.0.
// The floor of 1 keeps a margin for all-zero signals, and a tolerance of 0 demands equality.
void expect_features(const daq_features &got, const daq_features &want, double tolerance, const std::string &name) {
    const double size = std::fmax(1.0, std::fmax(std::fabs(want.peak), std::fabs(want.rms)));
    EXPECT_EQ(got.count, want.count) << name;
    EXPECT_NEAR(got.rms, want.rms, tolerance * size) << name << " rms";
    EXPECT_NEAR(got.ac_rms, want.ac_rms, tolerance * size) << name << " ac_rms";
    EXPECT_NEAR(got.peak, want.peak, tolerance * size) << name << " peak";
    // The crest factor is a ratio and does not grow with the amplitude, so its margin leaves size
    // out: 1e-6 allows 1e-5 here.
    EXPECT_NEAR(got.crest_factor, want.crest_factor, tolerance * 10) << name << " crest";
    EXPECT_NEAR(got.mean, want.mean, tolerance * size) << name << " mean";
    EXPECT_NEAR(got.minimum, want.minimum, tolerance * size) << name << " minimum";
    EXPECT_NEAR(got.maximum, want.maximum, tolerance * size) << name << " maximum";
}

// Seven doubles in a row: swapping two of them still compiles, so keep to this order, with the
// crest factor between peak and mean.
daq_features make(double rms, double ac_rms, double peak, double crest, double mean, double minimum, double maximum,
                  uint64_t count) {
    // There is no initialiser, so a field added to daq_features needs its own assignment below.
    daq_features f;
    f.rms = rms;
    f.ac_rms = ac_rms;
    f.peak = peak;
    f.crest_factor = crest;
    f.mean = mean;
    f.minimum = minimum;
    f.maximum = maximum;
    f.count = count;
    return f;
}

TEST(SignalFeatures, Int32TableOfCases) {
    const double a = 1000000;
    const double r2 = std::sqrt(2.0);
    // Peak is the largest absolute scaled value, so a constant -40 gives 40. For {-2, 0, 2} with
    // scale 0.5 and offset 10 the values are 9, 10, 11: mean square (81 + 100 + 121) / 3 = 302 /
    // 3, deviations -1, 0, 1. For {1, 3} times -2 they are -2 and -6, so the larger sample
    // supplies the minimum. The INT32_MIN row needs a peak of 2147483648, which does not fit in an
    // int32_t.
    const std::vector<FeatureCase> cases = {
        {"sine of whole periods", sine_counts(a, 0, 10, 128), 1, 0, make(a / r2, a / r2, a, r2, 0, -a, a, 1280), 1e-6},
        {"sine in volts", sine_counts(a, 0, 4, 100), 2.5e-6, 0,
         make(2.5 / r2, 2.5 / r2, 2.5, r2, 0, -2.5, 2.5, 400), 1e-6},
        {"constant", std::vector<int32_t>(7, -40), 1, 0, make(40, 0, 40, 1, -40, -40, -40, 7), 1e-12},
        {"scale and offset", {-2, 0, 2}, 0.5, 10,
         make(std::sqrt(302.0 / 3), std::sqrt(2.0 / 3), 11, 11 / std::sqrt(302.0 / 3), 10, 9, 11, 3), 1e-12},
        {"negative scale swaps the extremes", {1, 3}, -2, 0, make(std::sqrt(20.0), 2, 6, 6 / std::sqrt(20.0), -4, -6, -2, 2),
         1e-12},
        {"small signal on a large offset", {8000001, 7999999, 8000001, 7999999}, 1, 0,
         make(std::sqrt(8e6 * 8e6 + 1), 1, 8000001, 8000001 / std::sqrt(8e6 * 8e6 + 1), 8e6, 7999999, 8000001, 4),
         1e-12},
        {"int32 extremes", {INT32_MIN, INT32_MAX}, 1, 0,
         make(std::sqrt((2147483648.0 * 2147483648.0 + 2147483647.0 * 2147483647.0) / 2), 2147483647.5, 2147483648.0,
              2147483648.0 / std::sqrt((2147483648.0 * 2147483648.0 + 2147483647.0 * 2147483647.0) / 2), -0.5,
              -2147483648.0, 2147483647.0, 2),
         1e-12},
        {"zero scale: every value is the offset", {5, -9, 100}, 0, -3, make(3, 0, 3, 1, -3, -3, -3, 3), 1e-12},
        {"all zero: crest factor 0", {0, 0, 0}, 1, 0, make(0, 0, 0, 0, 0, 0, 0, 3), 1e-12},
    };
    for (const FeatureCase &c : cases) {
        daq_features got{};
        // ASSERT ends the whole test, so rows after a refused call do not run; a wrong figure in
        // expect_features lets them go on.
        ASSERT_EQ(daq_features_int32(c.samples.data(), c.samples.size(), c.scale, c.offset, &got), DAQ_OK) << c.name;
        expect_features(got, c.expected, c.tolerance, c.name);
    }
}

TEST(SignalFeatures, FloatSamplesLeaveOutNonFiniteValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The gaps lie between usable samples, so trimming the ends would not remove them. Four of the
    // seven values count: mean square (16 + 4) / 2 = 10, and each value lies 3 away from the mean
    // of 1.
    const std::vector<float> samples = {1.5f, nan, -1.5f, inf, -inf, 1.5f, -1.5f};
    daq_features got{};
    ASSERT_EQ(daq_features_float(samples.data(), samples.size(), 2, 1, &got), DAQ_OK);
    // Values 4, -2, 4, -2.
    expect_features(got, make(std::sqrt(10.0), 3, 4, 4 / std::sqrt(10.0), 1, -2, 4, 4), 1e-12, "float");
}

TEST(SignalFeatures, FloatAndInt32AgreeOnTheSameValues) {
    // The counts stay within -2800 to 3200, which a float holds exactly, so the three calls start
    // from the same numbers.
    const std::vector<int32_t> counts = sine_counts(3000, 200, 3, 50);
    const std::vector<float> values(counts.begin(), counts.end());
    const std::vector<double> doubles(counts.begin(), counts.end());
    daq_features from_counts{};
    daq_features from_floats{};
    daq_features from_doubles{};
    ASSERT_EQ(daq_features_int32(counts.data(), counts.size(), 0.01, -2, &from_counts), DAQ_OK);
    ASSERT_EQ(daq_features_float(values.data(), values.size(), 0.01, -2, &from_floats), DAQ_OK);
    ASSERT_EQ(daq_features_double(doubles.data(), doubles.size(), 0.01, -2, &from_doubles), DAQ_OK);
    // The int32 result is the reference here. This shows agreement between the types only; the
    // table of cases checks the figures themselves.
    expect_features(from_floats, from_counts, 1e-12, "float against int32");
    expect_features(from_doubles, from_counts, 1e-12, "double against int32");
    // 150 samples do not divide by 7, so the buckets hold 21 or 22 each and the uneven boundaries
    // are compared too.
    std::vector<double> minima(7);
    std::vector<double> maxima(7);
    std::vector<double> double_minima(7);
    std::vector<double> double_maxima(7);
    ASSERT_EQ(daq_envelope_int32(counts.data(), counts.size(), 7, 0.01, -2, minima.data(), maxima.data()), DAQ_OK);
    ASSERT_EQ(daq_envelope_double(doubles.data(), doubles.size(), 7, 0.01, -2, double_minima.data(),
                                  double_maxima.data()),
              DAQ_OK);
    // Compared without a margin: int32 converts to double without loss, so both calls work on
    // identical input.
    EXPECT_EQ(minima, double_minima);
    EXPECT_EQ(maxima, double_maxima);
}

// No usable sample gives its own status and zeroed figures, whereas a refused argument leaves the
// output as it was.
TEST(SignalFeatures, NothingToMeasureIsNoData) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> only_gaps = {nan, nan};
    const int32_t one = 1;
    daq_features out;
    // A null pointer is accepted when the count is 0; with a count of 3 the next test expects
    // DAQ_ERR_ARGUMENT for it.
    std::vector<std::pair<std::string, std::function<int32_t(daq_features *)>>> calls = {
        {"int32, count 0", [&](daq_features *f) { return daq_features_int32(&one, 0, 1, 0, f); }},
        {"int32, null samples and count 0", [&](daq_features *f) { return daq_features_int32(nullptr, 0, 1, 0, f); }},
        {"float, only gaps", [&](daq_features *f) { return daq_features_float(only_gaps.data(), 2, 1, 0, f); }},
        {"double, only gaps", [&](daq_features *f) {
             // Negating a NaN changes its sign bit but leaves it a NaN, so both signs must be
             // skipped.
             const double gaps[2] = {kNaN, -kNaN};
             return daq_features_double(gaps, 2, 1, 0, f);
         }},
    };
    for (auto &entry : calls) {
        // Filled with ones before each call, so the zeros checked below must have been written by
        // that call.
        out = make(1, 1, 1, 1, 1, 1, 1, 1);
        EXPECT_EQ(entry.second(&out), DAQ_ERR_NO_DATA) << entry.first;
        expect_features(out, make(0, 0, 0, 0, 0, 0, 0, 0), 0, entry.first);
    }
}

TEST(SignalFeatures, UnusableArgumentsAreRefusedAndNothingWritten) {
    const int32_t counts[3] = {1, 2, 3};
    const float values[3] = {1, 2, 3};
    const double inf = std::numeric_limits<double>::infinity();
    // The two null-out rows ignore the pointer they are given, so for them only the status is a
    // real check.
    std::vector<std::pair<std::string, std::function<int32_t(daq_features *)>>> calls = {
        {"null out", [&](daq_features *) { return daq_features_int32(counts, 3, 1, 0, nullptr); }},
        {"null out, float", [&](daq_features *) { return daq_features_float(values, 3, 1, 0, nullptr); }},
        {"null samples", [&](daq_features *f) { return daq_features_int32(nullptr, 3, 1, 0, f); }},
        {"null samples, float", [&](daq_features *f) { return daq_features_float(nullptr, 3, 1, 0, f); }},
        {"NaN scale", [&](daq_features *f) { return daq_features_int32(counts, 3, kNaN, 0, f); }},
        {"infinite offset", [&](daq_features *f) { return daq_features_float(values, 3, 1, -inf, f); }},
    };
    for (auto &entry : calls) {
        // Sevens stand for untouched memory; the tolerance of 0 below makes a change to any of the
        // compared fields fail.
        daq_features out = make(7, 7, 7, 7, 7, 7, 7, 7);
        EXPECT_EQ(entry.second(&out), DAQ_ERR_ARGUMENT) << entry.first;
        expect_features(out, make(7, 7, 7, 7, 7, 7, 7, 7), 0, entry.first);
    }
}

// The envelope from its definition: bucket b holds samples
// [b * count / buckets, (b + 1) * count / buckets).
struct EnvelopeCase {
    // Must be at least buckets, or some bucket would hold no sample.
    std::size_t count;
    std::size_t buckets;
};

TEST(SignalEnvelope, EveryBucketHoldsItsOwnExtremes) {
    // The pairs cover even and uneven splits. 10 in 3 has boundaries 0, 3, 6, 10, so the last
    // bucket is longer; 5 in 4 has 0, 1, 2, 3, 5; 1000 in 999 puts one sample in each bucket but
    // the last, which takes two; 10 in 10 gives each bucket a single sample.
    const std::vector<EnvelopeCase> cases = {{10, 3}, {10, 10}, {10, 1}, {1000, 7}, {1000, 999}, {4096, 64}, {5, 4}};
    for (const EnvelopeCase &c : cases) {
        const std::string name = std::to_string(c.count) + " in " + std::to_string(c.buckets);
        // A ramp: each bucket's extremes are its first and last sample, so a
        // boundary in the wrong place shows.
        std::vector<int32_t> samples(c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            samples[i] = static_cast<int32_t>(i) * 3 - 50;
        }
        // Prefilled with NaN, so a bucket the call skips cannot match by chance.
        std::vector<double> minima(c.buckets, kNaN);
        std::vector<double> maxima(c.buckets, kNaN);
        ASSERT_EQ(daq_envelope_int32(samples.data(), c.count, c.buckets, 1, 0, minima.data(), maxima.data()), DAQ_OK)
            << name;
        for (std::size_t b = 0; b < c.buckets; ++b) {
            // Multiply before dividing. 10 / 3 taken first would give 3 per bucket, end the last
            // one at 9 and lose a sample.
            const std::size_t begin = b * c.count / c.buckets;
            const std::size_t end = (b + 1) * c.count / c.buckets;
            // With an empty bucket, samples[end - 1] would belong to the bucket before it.
            ASSERT_LT(begin, end) << name;
            // In 10 samples over 3 buckets, bucket 1 covers samples 3 to 5, so its extremes are
            // -41 and -35.
            EXPECT_EQ(minima[b], samples[begin]) << name << " bucket " << b;
            EXPECT_EQ(maxima[b], samples[end - 1]) << name << " bucket " << b;
        }
    }
}

TEST(SignalEnvelope, ASingleSpikeIsNeverHidden) {
    const std::size_t count = 12800;
    const std::size_t buckets = 100;
    // Each bucket holds 128 samples, so the spike is tried at both edges of bucket 0 (0 and 127),
    // at the start of bucket 1 (128), at the end of bucket 49 (6399) and on the very last sample.
    for (std::size_t at : {std::size_t{0}, std::size_t{127}, std::size_t{128}, std::size_t{6399}, count - 1}) {
        std::vector<int32_t> samples(count, 0);
        samples[at] = -8000000;
        std::vector<double> minima(buckets);
        std::vector<double> maxima(buckets);
        ASSERT_EQ(daq_envelope_int32(samples.data(), count, buckets, 1, 0, minima.data(), maxima.data()), DAQ_OK);
        for (std::size_t b = 0; b < buckets; ++b) {
            // The spike is negative and its 127 neighbours are 0, so it shows in one minimum and
            // in no maximum.
            EXPECT_EQ(minima[b], b == at / 128 ? -8000000 : 0) << "spike at " << at << ", bucket " << b;
            EXPECT_EQ(maxima[b], 0) << "spike at " << at << ", bucket " << b;
        }
    }
}

TEST(SignalEnvelope, ScaleOffsetAndGaps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> samples = {1, 4, nan, nan, nan, -2, 3, nan};
    std::vector<double> minima(4);
    std::vector<double> maxima(4);
    // Buckets of two: {1, 4}, {nan, nan}, {nan, -2}, {3, nan}; values -2 * x + 1.
    ASSERT_EQ(daq_envelope_float(samples.data(), samples.size(), 4, -2, 1, minima.data(), maxima.data()), DAQ_OK);
    // The negative scale swaps the roles: sample 4 becomes -7, the minimum, and sample 1 becomes
    // -1, the maximum.
    EXPECT_EQ(minima[0], -7);
    EXPECT_EQ(maxima[0], -1);
    // A bucket of gaps alone is marked by NaN in both arrays, while the call as a whole still
    // returns DAQ_OK.
    EXPECT_TRUE(std::isnan(minima[1]) && std::isnan(maxima[1]));
    // One finite sample in a bucket supplies both extremes: -2 * -2 + 1 = 5.
    EXPECT_EQ(minima[2], 5);
    EXPECT_EQ(maxima[2], 5);
    EXPECT_EQ(minima[3], -5);
    EXPECT_EQ(maxima[3], -5);
}

TEST(SignalEnvelope, UnusableArgumentsAreRefusedAndNothingWritten) {
    const int32_t counts[4] = {1, 2, 3, 4};
    const float values[4] = {1, 2, 3, 4};
    const double inf = std::numeric_limits<double>::infinity();
    using Call = std::function<int32_t(double *, double *)>;
    // Unlike the feature calls, an envelope over count 0 is an argument error rather than
    // DAQ_ERR_NO_DATA: one bucket is already more than the samples can fill.
    std::vector<std::pair<std::string, Call>> calls = {
        {"buckets 0", [&](double *lo, double *hi) { return daq_envelope_int32(counts, 4, 0, 1, 0, lo, hi); }},
        {"buckets above count", [&](double *lo, double *hi) { return daq_envelope_int32(counts, 4, 5, 1, 0, lo, hi); }},
        {"count 0", [&](double *lo, double *hi) { return daq_envelope_float(values, 0, 1, 1, 0, lo, hi); }},
        {"null samples", [&](double *lo, double *hi) { return daq_envelope_int32(nullptr, 4, 2, 1, 0, lo, hi); }},
        {"null minima", [&](double *, double *hi) { return daq_envelope_float(values, 4, 2, 1, 0, nullptr, hi); }},
        {"null maxima", [&](double *lo, double *) { return daq_envelope_int32(counts, 4, 2, 1, 0, lo, nullptr); }},
        {"NaN offset", [&](double *lo, double *hi) { return daq_envelope_float(values, 4, 2, 1, kNaN, lo, hi); }},
        {"infinite scale", [&](double *lo, double *hi) { return daq_envelope_int32(counts, 4, 2, inf, 0, lo, hi); }},
    };
    for (auto &entry : calls) {
        // Fresh arrays for each call, so a write by one row cannot be blamed on the next.
        double minima[4] = {9, 9, 9, 9};
        double maxima[4] = {9, 9, 9, 9};
        EXPECT_EQ(entry.second(minima, maxima), DAQ_ERR_ARGUMENT) << entry.first;
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(minima[b], 9) << entry.first;
            EXPECT_EQ(maxima[b], 9) << entry.first;
        }
    }
}

} // namespace
