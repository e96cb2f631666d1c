// The trigger detector over literal arrays: each slope, hysteresis against
// noise, the quiet span after a crossing, the state carried across arrays
// split at every point, a software crossing, and the 24-bit sign.
#include <gtest/gtest.h>

#include <vector>

#include "acquisition/trigger_detector.h"

namespace {

std::vector<uint64_t> crossings_of(const trigger_rule &rule, const std::vector<int32_t> &samples,
                                   trigger_state state = {}) {
    std::vector<uint64_t> found(samples.size() + 1);
    const size_t n = find_crossings(state, rule, samples.data(), samples.size(), 0, found.data(), found.size());
    found.resize(n);
    return found;
}

struct DetectorCase {
    const char *name;
    trigger_rule rule;
    std::vector<int32_t> samples;
    std::vector<uint64_t> expected;
};

trigger_rule rule_of(int32_t level, trigger_slope slope, uint32_t hysteresis = 0, uint64_t quiet = 0) {
    trigger_rule rule;
    rule.level = level;
    rule.slope = slope;
    rule.hysteresis = hysteresis;
    rule.quiet_after = quiet;
    return rule;
}

constexpr trigger_slope RISING = trigger_slope::rising;
constexpr trigger_slope FALLING = trigger_slope::falling;
constexpr trigger_slope EITHER = trigger_slope::either;

const std::vector<DetectorCase> &cases() {
    static const std::vector<DetectorCase> table = {
        {"RisingAtTheFirstSampleAtOrAboveTheLevel", rule_of(10, RISING), {0, 5, 9, 10, 20, 5}, {3}},
        {"RisingNeedsTheSignalBelowTheLevelFirst", rule_of(10, RISING), {20, 30, 10, 9, 11}, {4}},
        {"SittingExactlyOnTheLevelNeverCrosses", rule_of(10, RISING), {10, 10, 10, 10}, {}},
        {"FallingAtTheFirstSampleAtOrBelowTheLevel", rule_of(-10, FALLING), {0, -5, -10, -20, 0, -11}, {2, 5}},
        {"FallingIgnoresRisingEdges", rule_of(0, FALLING), {-5, 5, -5, 5}, {2}},
        {"RisingIgnoresFallingEdges", rule_of(0, RISING), {5, -5, 5, -5}, {2}},
        {"EitherTakesBothDirections", rule_of(0, EITHER), {-5, 5, 6, -5, -6, 5}, {1, 3, 5}},
        // The crossing sample itself arms nothing: a square wave alternating
        // every sample gives every other edge.
        {"TheCrossingSampleArmsNothing", rule_of(0, EITHER), {-5, 5, -5, 5, -5}, {1, 3}},
        {"EitherIsArmedByTheSideTheSignalStartsOn", rule_of(0, EITHER), {5, 4, 0, 3}, {2}},
        // Noise of +-3 around a slow rise: without hysteresis every dip
        // below the level re-arms and the next rise counts again.
        {"NoiseRetriggersWithoutHysteresis", rule_of(100, RISING), {90, 101, 98, 102, 99, 103, 104}, {1, 3, 5}},
        {"HysteresisKeepsNoiseFromRetriggering", rule_of(100, RISING, 5), {90, 101, 98, 102, 99, 103, 104}, {1}},
        {"HysteresisRearmsOnlyPastLevelMinusIt", rule_of(100, RISING, 5), {90, 101, 96, 101, 95, 101, 94, 101},
         {1, 7}},
        {"FallingHysteresisRearmsAboveLevelPlusIt", rule_of(0, FALLING, 4), {10, -1, 3, -1, 4, -1, 5, -1}, {1, 7}},
        {"QuietSpanSkipsCrossingsAndArming", rule_of(0, RISING, 0, 3), {-1, 1, -1, 1, -1, 1, -1, 1}, {1, 7}},
        {"QuietSpanEndingAboveTheLevelWaitsForADip", rule_of(0, RISING, 0, 2), {-1, 1, -1, 5, 6, 7, -1, 2}, {1, 7}},
        {"LevelAtTheTopOfTheRange", rule_of(8388607, RISING, 16777214), {-8388608, 8388607, 0, 8388607}, {1}},
        {"LevelAtTheBottomOfTheRange", rule_of(-8388608, FALLING, 16777214), {8388607, -8388608, 0, -8388608},
         {1}},
        {"AHysteresisWiderThanTheRangeNeverArms", rule_of(8388607, RISING, 16777215), {-8388608, 8388607}, {}},
    };
    return table;
}

class DetectorTable : public ::testing::TestWithParam<DetectorCase> {};

TEST_P(DetectorTable, FindsExactlyTheExpectedCrossings) {
    const DetectorCase &c = GetParam();
    EXPECT_EQ(crossings_of(c.rule, c.samples), c.expected);
}

// The same stream fed in two arrays, split at every point, and one sample at
// a time: the state carries over, so the crossings are the same.
TEST_P(DetectorTable, GivesTheSameCrossingsWhereverTheStreamIsSplit) {
    const DetectorCase &c = GetParam();
    for (size_t split = 0; split <= c.samples.size(); ++split) {
        trigger_state state;
        std::vector<uint64_t> found(c.samples.size() + 1);
        size_t n = find_crossings(state, c.rule, c.samples.data(), split, 0, found.data(), found.size());
        n += find_crossings(state, c.rule, c.samples.data() + split, c.samples.size() - split, split,
                            found.data() + n, found.size() - n);
        found.resize(n);
        EXPECT_EQ(found, c.expected) << "split at " << split;
    }
    trigger_state state;
    std::vector<uint64_t> found;
    for (size_t i = 0; i < c.samples.size(); ++i) {
        uint64_t one = 0;
        if (find_crossings(state, c.rule, &c.samples[i], 1, i, &one, 1) == 1) found.push_back(one);
    }
    EXPECT_EQ(found, c.expected) << "one sample at a time";
}

// A scan that stops at its last allowed crossing leaves the state there: the
// rest scanned again gives the remaining crossings.
TEST_P(DetectorTable, StopsAtTheLastAllowedCrossingAndGoesOnFromThere) {
    const DetectorCase &c = GetParam();
    trigger_state state;
    std::vector<uint64_t> found;
    uint64_t start = 0;
    for (;;) {
        uint64_t one = 0;
        const size_t n = find_crossings(state, c.rule, c.samples.data() + start, c.samples.size() - start, start,
                                        &one, 1);
        if (n == 0) break;
        found.push_back(one);
        start = one + 1;
    }
    EXPECT_EQ(found, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectorTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<DetectorCase> &info) { return info.param.name; });

TEST(TriggerDetector, ASoftwareCrossingDisarmsAndStartsTheQuietSpan) {
    const trigger_rule rule = rule_of(0, RISING, 0, 2);
    trigger_state state;
    const std::vector<int32_t> before = {-1, -1};
    uint64_t found[4];
    EXPECT_EQ(find_crossings(state, rule, before.data(), before.size(), 0, found, 4), 0u);
    EXPECT_TRUE(state.armed_rising);
    force_crossing(state, rule, 2);
    // Index 3 and 4 are quiet; 5 is above the level but the detector was
    // disarmed, so the crossing comes after the dip at 6.
    const std::vector<int32_t> after = {1, -1, 5, -1, 1};
    ASSERT_EQ(find_crossings(state, rule, after.data(), after.size(), 3, found, 4), 1u);
    EXPECT_EQ(found[0], 7u);
}

TEST(TriggerDetector, AQuietSpanLongerThanTheArrayCarriesOver) {
    const trigger_rule rule = rule_of(0, RISING, 0, 1000);
    trigger_state state;
    const std::vector<int32_t> samples = {-1, 1, -1, 1, -1, 1};
    uint64_t found[4];
    ASSERT_EQ(find_crossings(state, rule, samples.data(), samples.size(), 0, found, 4), 1u);
    EXPECT_EQ(found[0], 1u);
    EXPECT_EQ(state.quiet_until, 1002u);
    EXPECT_EQ(find_crossings(state, rule, samples.data(), samples.size(), 6, found, 4), 0u);
    EXPECT_EQ(find_crossings(state, rule, samples.data(), samples.size(), 1000, found, 4), 1u);
    EXPECT_EQ(found[0], 1003u);
}

TEST(TriggerDetector, NothingIsWrittenWhenNoCrossingIsAllowed) {
    const trigger_rule rule = rule_of(0, RISING);
    trigger_state state;
    const std::vector<int32_t> samples = {-1, 1};
    EXPECT_EQ(find_crossings(state, rule, samples.data(), samples.size(), 0, nullptr, 0), 0u);
}

TEST(TriggerDetector, SamplesAreSigned24BitValues) {
    EXPECT_EQ(signed_sample(0x000000), 0);
    EXPECT_EQ(signed_sample(0x7FFFFF), 8388607);
    EXPECT_EQ(signed_sample(0x800000), -8388608);
    EXPECT_EQ(signed_sample(0xFFFFFF), -1);
    EXPECT_EQ(signed_sample(0xFF000001), 1) << "bits above 23 carry no meaning";
}

} // namespace
