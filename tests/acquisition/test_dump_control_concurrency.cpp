// Dump settings changed from another thread while batches are dumped: every
// file holds whole batches in the order they were dumped, none twice.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition_test_util.h"
#include "daq_sdk_ext.h"

namespace {

constexpr uint32_t CHANNELS = 3;
constexpr uint32_t BATCHES = 1500;
constexpr uint32_t RECORDS_PER_BATCH = 4;

// Batch b of a channel: RECORDS_PER_BATCH records of one sample each, whose
// values carry the channel and the batch number.
std::vector<daq_channel_record> batch_of(uint32_t channel, uint32_t b) {
    std::vector<daq_channel_record> records;
    for (uint32_t r = 0; r < RECORDS_PER_BATCH; ++r)
        records.push_back(acq_test::make_record(channel, 1, 1, channel << 20 | b << 2 | r));
    return records;
}

TEST(DumpControlConcurrency, SettingsChangedWhileDumpingKeepEveryFileWhole) {
    daq_test::ScopedWorkDir dir;
    const std::string places[2] = {dir.path() + "/a", dir.path() + "/b"};
    for (const std::string &place : places) ASSERT_EQ(0, daq_test::make_directory(place));

    std::atomic<bool> dumping_done{false};
    std::atomic<uint32_t> rounds{0};
    std::vector<std::thread> dumpers;
    for (uint32_t channel = 0; channel < CHANNELS; ++channel)
        dumpers.emplace_back([channel, &rounds] {
            for (uint32_t b = 0; b < BATCHES; ++b) {
                // Keep pace with the changes, so that on few cores the batches
                // cannot all pass within one setting.
                while (rounds.load() < b / 10) std::this_thread::yield();
                const std::vector<daq_channel_record> records = batch_of(channel, b);
                dump_records(channel, RECORDS_PER_BATCH, records.data());
            }
        });
    std::thread changer([&] {
        for (uint32_t round = 0; !dumping_done.load(); ++round) {
            daq_set_dump_directory(round % 5 == 4 ? nullptr : places[round % 2].c_str());
            daq_set_dump_enabled(round % 3 != 0);
            rounds.store(round + 1);
            std::this_thread::yield();
        }
    });
    for (std::thread &dumper : dumpers) dumper.join();
    dumping_done.store(true);
    changer.join();
    daq_set_dump_enabled(0);

    // Every batch found at most once, whole, and in dump order within its file.
    std::map<uint32_t, std::vector<bool>> seen;
    for (uint32_t channel = 0; channel < CHANNELS; ++channel) seen[channel].assign(BATCHES, false);
    size_t files = 0;
    for (const std::string &place : {dir.path(), places[0], places[1]}) {
        for (const auto &entry : std::filesystem::directory_iterator(place)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            std::vector<uint32_t> values;
            while (std::getline(in, line)) {
                ASSERT_EQ(6u, line.size()) << entry.path();
                values.push_back(static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 16)));
            }
            ASSERT_FALSE(values.empty()) << entry.path();
            ASSERT_EQ(0u, values.size() % RECORDS_PER_BATCH) << entry.path();
            const uint32_t channel = values[0] >> 20;
            ASSERT_LT(channel, CHANNELS);
            int64_t previous = -1;
            for (size_t at = 0; at < values.size(); at += RECORDS_PER_BATCH) {
                const uint32_t b = (values[at] >> 2) & 0x3FFFF;
                ASSERT_LT(b, BATCHES);
                for (uint32_t r = 0; r < RECORDS_PER_BATCH; ++r)
                    ASSERT_EQ(channel << 20 | b << 2 | r, values[at + r]) << entry.path() << " batch " << b;
                EXPECT_GT(static_cast<int64_t>(b), previous) << entry.path();
                previous = b;
                EXPECT_FALSE(seen[channel][b]) << "batch " << b << " of channel " << channel << " twice";
                seen[channel][b] = true;
            }
        }
    }
    EXPECT_GE(files, 1u);
}

} // namespace
