// The facts of a record stream through the library's C face: the table of
// cases in tests/data/record_stream/cases.json (the Python package reads
// the same table), the measured rate, and the argument checks.
#include "daq_sdk_ext.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_records.h"

namespace {

using daq_test::record_of;

struct StreamDeleter {
    void operator()(daq_record_stream *s) const { daq_record_stream_free(s); }
};
using Stream = std::unique_ptr<daq_record_stream, StreamDeleter>;

struct ExpectedGap {
    uint64_t batch, record, sample_index, missing, before, after;
};

struct Case {
    std::string name;
    std::vector<std::vector<daq_channel_record>> batches;
    uint64_t missing = 0, step = 0, run_starts = 0;
    std::vector<ExpectedGap> gaps;
};

uint64_t number_at(const cJSON *array, int i) { return static_cast<uint64_t>(cJSON_GetArrayItem(array, i)->valuedouble); }

std::vector<Case> load_cases() {
    std::ifstream in(DAQ_SOURCE_DIR "/tests/data/record_stream/cases.json");
    std::stringstream text;
    text << in.rdbuf();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.str().c_str()), cJSON_Delete);
    std::vector<Case> cases;
    if (!root) return cases;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(root.get(), "cases")) {
        Case c;
        c.name = cJSON_GetObjectItem(item, "name")->valuestring;
        const cJSON *batch = nullptr;
        cJSON_ArrayForEach(batch, cJSON_GetObjectItem(item, "batches")) {
            std::vector<daq_channel_record> records;
            const cJSON *r = nullptr;
            cJSON_ArrayForEach(r, batch) {
                uint32_t count = cJSON_GetArraySize(r) > 2 ? static_cast<uint32_t>(number_at(r, 2)) : 16;
                records.push_back(record_of(static_cast<uint32_t>(number_at(r, 1)), static_cast<uint32_t>(number_at(r, 0)),
                                            0, count));
            }
            c.batches.push_back(records);
        }
        c.missing = static_cast<uint64_t>(cJSON_GetObjectItem(item, "missing")->valuedouble);
        c.step = static_cast<uint64_t>(cJSON_GetObjectItem(item, "step")->valuedouble);
        c.run_starts = static_cast<uint64_t>(cJSON_GetObjectItem(item, "run_starts")->valuedouble);
        const cJSON *g = nullptr;
        cJSON_ArrayForEach(g, cJSON_GetObjectItem(item, "gaps")) {
            c.gaps.push_back({number_at(g, 0), number_at(g, 1), number_at(g, 2), number_at(g, 3), number_at(g, 4),
                              number_at(g, 5)});
        }
        cases.push_back(c);
    }
    return cases;
}

} // namespace

TEST(RecordStream, TableOfCases) {
    std::vector<Case> cases = load_cases();
    ASSERT_FALSE(cases.empty()) << "tests/data/record_stream/cases.json did not load";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream(daq_record_stream_new());
        ASSERT_TRUE(stream);
        std::vector<ExpectedGap> seen;
        uint64_t samples = 0, batch_missing = 0;
        daq_stream_facts facts{};
        for (size_t b = 0; b < c.batches.size(); ++b) {
            const auto &records = c.batches[b];
            daq_stream_gap gaps[8];
            ASSERT_EQ(daq_record_stream_add(stream.get(), records.data(), static_cast<uint32_t>(records.size()), 0.0,
                                            gaps, 8, &facts),
                      DAQ_OK);
            EXPECT_EQ(facts.first_sample, samples);
            for (const auto &r : records) samples += r.sample_count;
            EXPECT_EQ(facts.total_samples, samples);
            ASSERT_LE(facts.gaps, 8u);
            for (uint32_t i = 0; i < facts.gaps; ++i)
                seen.push_back({b, gaps[i].record, gaps[i].sample_index, gaps[i].missing_records,
                                gaps[i].frame_head0_before, gaps[i].frame_head0_after});
            batch_missing += facts.missing_records;
        }
        EXPECT_EQ(facts.total_missing_records, c.missing);
        EXPECT_EQ(batch_missing, c.missing);
        EXPECT_EQ(facts.step, c.step);
        EXPECT_EQ(facts.total_run_starts, c.run_starts);
        ASSERT_EQ(seen.size(), c.gaps.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].batch, c.gaps[i].batch) << i;
            EXPECT_EQ(seen[i].record, c.gaps[i].record) << i;
            EXPECT_EQ(seen[i].sample_index, c.gaps[i].sample_index) << i;
            EXPECT_EQ(seen[i].missing, c.gaps[i].missing) << i;
            EXPECT_EQ(seen[i].before, c.gaps[i].before) << i;
            EXPECT_EQ(seen[i].after, c.gaps[i].after) << i;
        }
    }
}

TEST(RecordStream, GapsBeyondTheRoomAreCountedButNotWritten) {
    Stream stream(daq_record_stream_new());
    std::vector<daq_channel_record> records;
    for (uint32_t h : {0u, 2u, 6u, 10u, 14u}) records.push_back(record_of(1, h));
    daq_stream_gap gaps[2];
    daq_stream_facts facts{};
    ASSERT_EQ(daq_record_stream_add(stream.get(), records.data(), 5, 0.0, gaps, 2, &facts), DAQ_OK);
    EXPECT_EQ(facts.gaps, 3u);
    EXPECT_EQ(facts.missing_records, 3u);
    EXPECT_EQ(gaps[1].record, 3u);
    EXPECT_EQ(gaps[1].sample_index, 48u);
}

TEST(RecordStream, RateFromTheDeviceClockWhenHeadWordOneAgreesWithTheWallClock) {
    Stream stream(daq_record_stream_new());
    daq_stream_facts facts{};
    // 16 samples every 312.5 us: 51200 samples per second.
    for (int i = 0; i < 2000; ++i) {
        daq_channel_record r = record_of(1, static_cast<uint32_t>(2 * i), static_cast<uint32_t>(i * 3125 / 10));
        ASSERT_EQ(daq_record_stream_add(stream.get(), &r, 1, i * 312.5e-6, nullptr, 0, &facts), DAQ_OK);
    }
    EXPECT_EQ(facts.rate_basis, DAQ_RATE_DEVICE_TIME);
    EXPECT_NEAR(facts.rate, 51200, 51200 * 1e-3);
}

TEST(RecordStream, RateFromTheWallClockWhenHeadWordOneIsNoClock) {
    Stream stream(daq_record_stream_new());
    daq_stream_facts facts{};
    for (int i = 0; i < 2000; ++i) {
        daq_channel_record r = record_of(1, static_cast<uint32_t>(2 * i), 7);
        ASSERT_EQ(daq_record_stream_add(stream.get(), &r, 1, i * 1e-3, nullptr, 0, &facts), DAQ_OK); // 16 kS/s
    }
    EXPECT_EQ(facts.rate_basis, DAQ_RATE_WALL_TIME);
    EXPECT_NEAR(facts.rate, 16000, 16);
}

TEST(RecordStream, ANewRunsClockStepIsNotMeasured) {
    Stream stream(daq_record_stream_new());
    daq_stream_facts facts{};
    for (int i = 0; i < 4000; ++i) {
        // The second run's clock starts again at 0: a step backwards that is no clock fault.
        uint32_t sequence = i < 2000 ? 0xFFFF : 0xFFFE;
        uint32_t head1 = static_cast<uint32_t>((i % 2000) * 3125 / 10);
        daq_channel_record r = record_of(sequence, static_cast<uint32_t>(2 * (i % 2000)), head1);
        ASSERT_EQ(daq_record_stream_add(stream.get(), &r, 1, i * 312.5e-6, nullptr, 0, &facts), DAQ_OK);
    }
    EXPECT_EQ(facts.total_run_starts, 2u);
    EXPECT_EQ(facts.rate_basis, DAQ_RATE_DEVICE_TIME);
    EXPECT_NEAR(facts.rate, 51200, 51200 * 2e-3);
}

// Many short runs, as a device that is connected again and again gives: the samples of the record before
// each run start have no measured time, so they do not count either, and the rate stays the device's.
TEST(RecordStream, ShortRunsKeepTheDeviceRate) {
    Stream stream(daq_record_stream_new());
    daq_stream_facts facts{};
    for (int run = 0; run < 50; ++run)
        for (int i = 0; i < 20; ++i) {
            uint32_t sequence = run % 2 == 0 ? 0xFFFF : 0xFFFE;
            daq_channel_record r = record_of(i == 0 ? sequence : 1, static_cast<uint32_t>(i), 320u * i);
            double wall = run * 0.01 + i * 320e-6;
            ASSERT_EQ(daq_record_stream_add(stream.get(), &r, 1, wall, nullptr, 0, &facts), DAQ_OK);
        }
    EXPECT_EQ(facts.total_run_starts, 50u);
    EXPECT_EQ(facts.rate_basis, DAQ_RATE_DEVICE_TIME);
    EXPECT_NEAR(facts.rate, 50000, 50000 * 1e-9);
}

TEST(RecordStream, AWallClockThatHeldAStopGivesNoWallRate) {
    Stream stream(daq_record_stream_new());
    daq_stream_facts facts{};
    // Before the first record the call changes nothing.
    ASSERT_EQ(daq_record_stream_wall_held(stream.get()), DAQ_OK);
    for (int i = 0; i < 2000; ++i) {
        if (i == 1000) ASSERT_EQ(daq_record_stream_wall_held(stream.get()), DAQ_OK);
        daq_channel_record r = record_of(1, static_cast<uint32_t>(2 * i), 7);
        ASSERT_EQ(daq_record_stream_add(stream.get(), &r, 1, i * 1e-3, nullptr, 0, &facts), DAQ_OK);
        if (i == 999) EXPECT_EQ(facts.rate_basis, DAQ_RATE_WALL_TIME);
    }
    EXPECT_EQ(facts.rate_basis, DAQ_RATE_NONE);
}

TEST(RecordStream, NoRateBeforeTwoRecords) {
    Stream stream(daq_record_stream_new());
    daq_stream_facts facts{};
    ASSERT_EQ(daq_record_stream_add(stream.get(), nullptr, 0, 0.0, nullptr, 0, &facts), DAQ_OK);
    EXPECT_EQ(facts.rate_basis, DAQ_RATE_NONE);
    EXPECT_EQ(facts.rate, 0.0);
    daq_channel_record r = record_of(1, 0, 0);
    ASSERT_EQ(daq_record_stream_add(stream.get(), &r, 1, 0.0, nullptr, 0, &facts), DAQ_OK);
    EXPECT_EQ(facts.rate_basis, DAQ_RATE_NONE);
    EXPECT_EQ(facts.step, 0u);
}

TEST(RecordStream, BadArgumentsChangeNothing) {
    Stream stream(daq_record_stream_new());
    daq_channel_record r[2] = {record_of(1, 0), record_of(1, 2)};
    daq_stream_facts facts{};
    daq_stream_gap gap{};
    EXPECT_EQ(daq_record_stream_add(nullptr, r, 2, 0.0, nullptr, 0, &facts), DAQ_ERR_ARGUMENT);
    EXPECT_EQ(daq_record_stream_add(stream.get(), r, 2, 0.0, nullptr, 0, nullptr), DAQ_ERR_ARGUMENT);
    EXPECT_EQ(daq_record_stream_add(stream.get(), nullptr, 2, 0.0, nullptr, 0, &facts), DAQ_ERR_ARGUMENT);
    EXPECT_EQ(daq_record_stream_add(stream.get(), r, 2, 0.0, nullptr, 1, &facts), DAQ_ERR_ARGUMENT);
    EXPECT_EQ(daq_record_stream_add(stream.get(), r, 2, std::nan(""), &gap, 1, &facts), DAQ_ERR_ARGUMENT);
    EXPECT_EQ(daq_record_stream_wall_held(nullptr), DAQ_ERR_ARGUMENT);
    ASSERT_EQ(daq_record_stream_add(stream.get(), nullptr, 0, 0.0, nullptr, 0, &facts), DAQ_OK);
    EXPECT_EQ(facts.total_records, 0u);
    daq_record_stream_free(nullptr);
}

TEST(RecordStream, GapsNotExplainedByDrops) {
    const struct {
        uint64_t missing, dropped, expected;
    } cases[] = {{0, 0, 0}, {5, 0, 5}, {5, 3, 2}, {5, 5, 0}, {3, 5, 0}, {UINT64_MAX, 1, UINT64_MAX - 1}};
    for (const auto &c : cases) EXPECT_EQ(daq_gaps_not_dropped(c.missing, c.dropped), c.expected) << c.missing << " " << c.dropped;
}
