// Two threads dumping one channel at once: every batch lands whole, never
// interleaved with another, no line is lost, and two readers' batches reach
// the file in the order in which they left the queue.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition_test_util.h"
#include "daq_sdk_ext.h"

namespace {

using acq_test::Connected;
using daq_test::ScopedWorkDir;

std::vector<uint32_t> parse_lines(const std::string &text) {
    std::vector<uint32_t> values;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos || end - at != 6) {
            ADD_FAILURE() << "malformed line at " << at;
            break;
        }
        values.push_back(static_cast<uint32_t>(std::strtoul(text.substr(at, 6).c_str(), nullptr, 16)));
        at = end + 1;
    }
    return values;
}

std::string only_file(const ScopedWorkDir &dir) {
    const std::vector<std::string> files = dir.files();
    EXPECT_EQ(1u, files.size());
    return files.empty() ? std::string() : dir.read_text(files[0]);
}

TEST(DumpConcurrency, TwoThreadsOnOneChannelNeverInterleaveABatch) {
    ScopedWorkDir dir;
    constexpr uint32_t kBatches = 300, kRecords = 5;
    // Sample value: thread in bits 20-23, batch in bits 8-19, record in 4-7, slot in 0-3.
    auto run = [&](uint32_t thread) {
        std::vector<daq_channel_record> records(kRecords);
        for (uint32_t b = 0; b < kBatches; ++b) {
            for (uint32_t r = 0; r < kRecords; ++r) {
                records[r] = daq_channel_record{};
                records[r].sequence_num = 1;
                records[r].channel_num = 9;
                records[r].sample_count = 16;
                for (uint32_t s = 0; s < 16; ++s) records[r].samples[s] = thread << 20 | b << 8 | r << 4 | s;
            }
            dump_records(9, kRecords, records.data());
        }
    };
    std::thread first(run, 1u), second(run, 2u);
    first.join();
    second.join();

    const std::vector<uint32_t> values = parse_lines(only_file(dir));
    ASSERT_EQ(2u * kBatches * kRecords * 16, values.size());
    uint32_t next_batch[3] = {0, 0, 0};
    for (size_t at = 0; at < values.size(); at += kRecords * 16) {
        const uint32_t thread = values[at] >> 20;
        ASSERT_TRUE(thread == 1 || thread == 2) << at;
        const uint32_t batch = next_batch[thread]++;
        for (uint32_t k = 0; k < kRecords * 16; ++k)
            ASSERT_EQ(thread << 20 | batch << 8 | k, values[at + k]) << "line " << at + k;
    }
    EXPECT_EQ(kBatches, next_batch[1]);
    EXPECT_EQ(kBatches, next_batch[2]);
}

// Every batch shows a run change, so each closes the channel's file and begins
// a new one: with two threads at once each batch must still get a file of its
// own holding exactly its text.
TEST(DumpConcurrency, RunChangesFromTwoThreadsGiveEachBatchItsOwnFile) {
    ScopedWorkDir dir;
    constexpr uint32_t kBatches = 60;
    std::vector<std::string> expected; // the very first file, closed before any text, is gone
    for (uint32_t thread = 1; thread <= 2; ++thread)
        for (uint32_t b = 0; b < kBatches; ++b) {
            char text[32];
            std::snprintf(text, sizeof text, "%06x\n%06x\n", thread << 20 | b << 4, thread << 20 | b << 4 | 1);
            expected.push_back(text);
        }
    auto run = [&](uint32_t thread) {
        for (uint32_t b = 0; b < kBatches; ++b) {
            daq_channel_record records[2] = {};
            records[0].sequence_num = 0xFFFF;
            records[1].sequence_num = b + 1;
            for (daq_channel_record &r : records) {
                r.channel_num = 4;
                r.sample_count = 1;
            }
            records[0].samples[0] = thread << 20 | b << 4;
            records[1].samples[0] = thread << 20 | b << 4 | 1;
            dump_records(4, 2, records);
        }
    };
    {
        acq_test::StdoutCapture log; // one run-change line per batch
        std::thread first(run, 1u), second(run, 2u);
        first.join();
        second.join();
        EXPECT_EQ(2 * kBatches, log.count("current_sequence_num= 65535,sequence_num="));
    }
    std::vector<std::string> found;
    for (const std::string &name : dir.files()) found.push_back(dir.read_text(name));
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, found);
}

class DumpConcurrencyExport : public Connected {};

// Two readers of one channel: the file holds exactly the batches handed out,
// each one whole.
TEST_F(DumpConcurrencyExport, TwoReadersOfOneChannelDumpWholeBatches) {
    constexpr uint32_t kTotal = 6000;
    std::atomic<bool> stop{false};
    std::vector<std::vector<std::vector<uint32_t>>> batches(2); // per reader: each batch's lines
    std::vector<std::thread> readers;
    for (uint32_t reader = 0; reader < 2; ++reader) {
        readers.emplace_back([&, reader] {
            const uint32_t count = 3 + 4 * reader;
            std::vector<daq_channel_record> out(count);
            while (!stop.load()) {
                if (daq_get_channel_data(3, count, out.data(), &handle_) != DAQ_OK) continue;
                std::vector<uint32_t> lines;
                for (const daq_channel_record &r : out)
                    for (uint32_t s = 0; s < r.sample_count; ++s) lines.push_back(r.samples[s]);
                batches[reader].push_back(lines);
            }
        });
    }
    for (uint32_t n = 1; n <= kTotal; ++n) {
        // Record n holds the samples 16n, 16n+1, ... (1 to 3 of them): all lines unique.
        const daq_channel_record r = acq_test::make_record(3, 1, 1 + n % 3, 16 * n, n);
        ASSERT_EQ(1, enqueue_record(3, &r));
    }
    ASSERT_TRUE(daq_test::wait_until([] { return queued_records(3) < 3; }));
    stop.store(true);
    for (int i = 0; i < 10; ++i) { // serve readers still waiting, so they end at once
        const daq_channel_record r = acq_test::make_record(3, 1, 1, 0xF00000 + i, 0);
        ASSERT_EQ(1, enqueue_record(3, &r));
    }
    for (std::thread &t : readers) t.join();

    // Walk the file: at each point the next batch of one of the readers begins.
    const std::vector<uint32_t> values = parse_lines(only_file(dir_));
    size_t next[2] = {0, 0};
    size_t at = 0;
    while (at < values.size()) {
        bool found = false;
        for (uint32_t reader = 0; reader < 2 && !found; ++reader) {
            if (next[reader] >= batches[reader].size()) continue;
            const std::vector<uint32_t> &batch = batches[reader][next[reader]];
            if (at + batch.size() <= values.size() &&
                std::equal(batch.begin(), batch.end(), values.begin() + static_cast<std::ptrdiff_t>(at))) {
                at += batch.size();
                ++next[reader];
                found = true;
            }
        }
        ASSERT_TRUE(found) << "line " << at << " begins no batch that was handed out next";
    }
    EXPECT_EQ(batches[0].size(), next[0]);
    EXPECT_EQ(batches[1].size(), next[1]);
    EXPECT_GT(next[0] + next[1], 0u);
}

// Two readers of one channel, one with each read call, while records are
// appended: batches may be taken in any interleaving, but the file must hold
// every record handed out exactly in queue order.
TEST_F(DumpConcurrencyExport, TwoReadersOfOneChannelDumpInQueueOrder) {
    constexpr uint32_t kTotal = 40000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> handed_out{0};
    auto whole_batches = [&] {
        std::vector<daq_channel_record> out(5);
        while (!stop.load())
            if (daq_get_channel_data(6, 5, out.data(), &handle_) == DAQ_OK) handed_out.fetch_add(5);
    };
    auto partial_reads = [&] {
        std::vector<daq_channel_record> out(9);
        uint32_t taken = 0;
        while (!stop.load())
            if (daq_read_channel(6, 1, 9, 20, out.data(), &taken, &handle_) == DAQ_OK) handed_out.fetch_add(taken);
    };
    std::thread first(whole_batches), second(partial_reads);
    for (uint32_t n = 1; n <= kTotal; ++n) {
        // One sample per record, its number: the file must count up by one.
        const daq_channel_record r = acq_test::make_record(6, 1, 1, n, n);
        ASSERT_EQ(1, enqueue_record(6, &r));
    }
    ASSERT_TRUE(daq_test::wait_until([] { return queued_records(6) < 5; }));
    stop.store(true);
    for (int i = 0; i < 10; ++i) { // serve a last whole-batch wait at once
        const daq_channel_record r = acq_test::make_record(6, 1, 1, kTotal + 1 + i, 0);
        ASSERT_EQ(1, enqueue_record(6, &r));
    }
    first.join();
    second.join();

    const std::vector<uint32_t> values = parse_lines(only_file(dir_));
    ASSERT_EQ(handed_out.load(), values.size());
    size_t misplaced = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i] != i + 1) ++misplaced;
    EXPECT_EQ(0u, misplaced) << "of " << values.size() << " lines";
}

} // namespace
