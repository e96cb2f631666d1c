// The pure parts of daq-acquire's recordings: --rotate values, the
// measured rate and its warning, and rotation of real HDF5 file sets: what
// goes in comes out once, in order. (The frame-counter rule itself is the
// library's record stream, tests/acquisition/test_record_stream.cpp.)
#include "sinks/recording_json.h"
#include "sinks/recording_sink.h"

#include <gtest/gtest.h>

#include <hdf5.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <thread>

#include "test_env.h"
#include "test_records.h"

using namespace daq_acquire;
using daq_test::record_of;

namespace {

// One channel's record stream, as a reader works out its facts: each batch
// goes to the sink with them.
class Feed {
  public:
    explicit Feed(unsigned channel) : channel_(channel) {}
    daq_stream_facts add(const daq_channel_record *records, uint32_t count, double wall_seconds) {
        gaps_.resize(count);
        daq_stream_facts facts{};
        EXPECT_EQ(daq_record_stream_add(stream_.get(), records, count, wall_seconds, gaps_.data(), count, &facts),
                  DAQ_OK);
        return facts;
    }
    // The process was stopped and continued since the first record.
    void wall_held() { EXPECT_EQ(daq_record_stream_wall_held(stream_.get()), DAQ_OK); }
    bool write(Sink &sink, const std::vector<daq_channel_record> &batch) {
        RecordBatch b{channel_, batch.data(), static_cast<uint32_t>(batch.size())};
        b.facts = add(batch.data(), b.count, 0.0);
        b.gaps = gaps_.data();
        return sink.write(b);
    }

  private:
    unsigned channel_;
    std::unique_ptr<daq_record_stream, void (*)(daq_record_stream *)> stream_{daq_record_stream_new(),
                                                                              daq_record_stream_free};
    std::vector<daq_stream_gap> gaps_;
};

} // namespace

// A batch's gaps as every sink takes them: a reconnect's gap first, then the frame counter's; a frame-counter
// gap at the first record is the reconnect's own, counted, and is not listed twice.
TEST(BatchGaps, AReconnectsGapComesFirstAndIsNeverListedTwice) {
    auto stream_gap = [](uint32_t record, uint64_t missing) {
        daq_stream_gap g{};
        g.record = record;
        g.sample_index = 1000 + record * 16;
        g.missing_records = missing;
        return g;
    };
    Gap reconnect;
    reconnect.channel = 3;
    reconnect.cause = GapCause::reconnect;
    reconnect.sample_index = 1000;
    reconnect.missing_records = 7;
    struct Case {
        const char *name;
        std::vector<daq_stream_gap> stream;
        bool with_reconnect;
        std::vector<uint64_t> missing; // of each gap listed, in order
        std::vector<GapCause> causes;
    } cases[] = {
        {"frame counter only", {stream_gap(2, 4)}, false, {4}, {GapCause::frame_counter}},
        {"reconnect, then the counter's", {stream_gap(2, 4)}, true, {7, 4},
         {GapCause::reconnect, GapCause::frame_counter}},
        {"reconnect counted by the counter", {stream_gap(0, 7), stream_gap(5, 1)}, true, {7, 1},
         {GapCause::reconnect, GapCause::frame_counter}},
        {"reconnect alone", {}, true, {7}, {GapCause::reconnect}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordBatch batch;
        batch.channel = 3;
        batch.facts.gaps = static_cast<uint32_t>(c.stream.size());
        batch.gaps = c.stream.data();
        if (c.with_reconnect) batch.reconnect_gap = &reconnect;
        ASSERT_EQ(gap_count(batch), c.missing.size());
        for (uint32_t i = 0; i < gap_count(batch); ++i) {
            Gap g = gap_of(batch, i);
            EXPECT_EQ(g.missing_records, c.missing[i]) << i;
            EXPECT_EQ(g.cause, c.causes[i]) << i;
            EXPECT_EQ(g.channel, 3u);
        }
    }
}

TEST(Rotation, ValuesAreDurationsOrSizes) {
    struct Case {
        const char *text;
        double seconds;
        uint64_t bytes;
    } cases[] = {{"10m", 600, 0},         {"1h", 3600, 0},      {"90s", 90, 0},        {" 2GB ", 0, 2000000000},
                 {"500MB", 0, 500000000}, {"1.5h", 5400, 0},    {"2min", 120, 0},      {"1TB", 0, 1000000000000}};
    for (const Case &c : cases) {
        std::string error;
        auto rule = parse_rotation(c.text, error);
        ASSERT_TRUE(rule) << c.text << ": " << error;
        EXPECT_EQ(rule->seconds, c.seconds) << c.text;
        EXPECT_EQ(rule->bytes, c.bytes) << c.text;
    }
    for (const char *bad : {"", "10", "m", "-5m", "0s", "0.5s", "10q", "1.2.3h", "999kB", "nanm", "1e3s"}) {
        std::string error;
        EXPECT_FALSE(parse_rotation(bad, error)) << bad;
        EXPECT_NE(error.find("is not a rotation"), std::string::npos) << bad;
    }
}

TEST(Rate, DeviceClockWhenHeadWordOneAgreesWithTheWallClock) {
    Feed feed(0);
    daq_stream_facts facts{};
    // 16 samples every 312.5 us: 51200 samples per second.
    for (int i = 0; i < 2000; ++i) {
        daq_channel_record record = record_of(1, static_cast<uint32_t>(2 * i), static_cast<uint32_t>(i * 3125 / 10));
        facts = feed.add(&record, 1, i * 312.5e-6);
    }
    MeasuredRate r = measured_rate(facts);
    ASSERT_TRUE(r.rate);
    EXPECT_NEAR(*r.rate, 51200, 51200 * 1e-3);
    EXPECT_EQ(r.basis, "device time, frame head word 1 read as microseconds");
    EXPECT_EQ(rate_warning(51200.0, r), "");
    EXPECT_NE(rate_warning(50000.0, r).find("is -2.3 % off"), std::string::npos) << rate_warning(50000.0, r);
}

TEST(Rate, AStopOfTheProcessIsNoReasonToDoubtTheDeviceClock) {
    // 51200 samples per second of device time; the process is stopped for 10 s after record 1000 and
    // continued: the wall clock holds those 10 s, the device's did not run meanwhile.
    for (bool continued : {false, true}) {
        SCOPED_TRACE(continued ? "continued (SIGCONT seen)" : "no continue seen");
        Feed feed(0);
        daq_stream_facts facts{};
        for (int i = 0; i < 2000; ++i) {
            if (continued && i >= 1000) feed.wall_held();
            daq_channel_record record = record_of(1, static_cast<uint32_t>(2 * i), static_cast<uint32_t>(i * 3125 / 10));
            facts = feed.add(&record, 1, i * 312.5e-6 + (i >= 1000 ? 10.0 : 0.0));
        }
        MeasuredRate r = measured_rate(facts);
        ASSERT_TRUE(r.rate);
        if (continued) {
            EXPECT_NEAR(*r.rate, 51200, 51200 * 1e-3);
            EXPECT_EQ(rate_warning(51200.0, r), "");
        } else {
            EXPECT_EQ(r.basis, "wall time"); // a device clock 16 times the wall clock's rate: no clock
        }
    }
    // Without a device clock the wall clock of a stopped process gives no rate at all.
    Feed feed(0);
    daq_stream_facts facts{};
    for (int i = 0; i < 2000; ++i) {
        if (i >= 1000) feed.wall_held();
        daq_channel_record record = record_of(1, static_cast<uint32_t>(2 * i), 7);
        facts = feed.add(&record, 1, i * 1e-3 + (i >= 1000 ? 10.0 : 0.0));
    }
    EXPECT_FALSE(measured_rate(facts).rate);
    EXPECT_EQ(rate_warning(16000.0, measured_rate(facts)), "");
}

TEST(Rate, WallClockWhenHeadWordOneIsNoClock) {
    Feed feed(0);
    daq_stream_facts facts{};
    for (int i = 0; i < 2000; ++i) { // 16 kS/s
        daq_channel_record record = record_of(1, static_cast<uint32_t>(2 * i), 7);
        facts = feed.add(&record, 1, i * 1e-3);
    }
    MeasuredRate r = measured_rate(facts);
    ASSERT_TRUE(r.rate);
    EXPECT_NEAR(*r.rate, 16000, 16);
    EXPECT_EQ(r.basis, "wall time");
    EXPECT_EQ(rate_warning(std::nullopt, r), "");
}

namespace {

std::vector<int32_t> read_h5_samples(const std::string &path, unsigned channel) {
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(file, 0) << path;
    if (file < 0) return {};
    char name[32];
    std::snprintf(name, sizeof name, "ch%02u/samples", channel);
    hid_t dataset = H5Dopen2(file, name, H5P_DEFAULT);
    hid_t space = H5Dget_space(dataset);
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    std::vector<int32_t> out(n);
    if (n > 0) H5Dread(dataset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
    H5Sclose(space);
    H5Dclose(dataset);
    H5Fclose(file);
    return out;
}

} // namespace

TEST(Rotation, EverySampleLandsInExactlyOneFileSetInOrder) {
    daq_test::ScopedWorkDir dir;
    RotatingWriter writer(RecordingFormat::h5, RotationRule{0, 4000}); // a new set past 4000 bytes
    SegmentStart start;
    start.directory = dir.path();
    start.base_name = "recording";
    start.channels = {0, 7};
    std::string error;
    ASSERT_TRUE(writer.begin(start, error)) << error;
    std::vector<int32_t> sent0, sent7;
    int32_t next = -5000;
    for (int pass = 0; pass < 25; ++pass) {
        std::map<unsigned, ChannelPiece> pieces;
        for (int i = 0; i < 150 + pass; ++i) pieces[0].samples.push_back(next++), sent0.push_back(next - 1);
        for (int i = 0; i < 40; ++i) pieces[7].samples.push_back(-next), sent7.push_back(-next);
        ASSERT_TRUE(writer.append(pieces, pass, error)) << error;
    }
    ASSERT_TRUE(writer.finish(SegmentEnd{}, error)) << error;
    const auto &segments = writer.segments();
    ASSERT_GE(segments.size(), 3u);
    std::vector<int32_t> got0, got7;
    uint64_t first0 = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "recording_%04zu.h5", i + 1);
        ASSERT_EQ(segments[i].files, std::vector<std::string>{name});
        EXPECT_EQ(segments[i].first_sample.at(0), first0);
        auto part0 = read_h5_samples(dir.path() + "/" + name, 0);
        auto part7 = read_h5_samples(dir.path() + "/" + name, 7);
        EXPECT_EQ(part0.size(), segments[i].samples.at(0));
        first0 += part0.size();
        got0.insert(got0.end(), part0.begin(), part0.end());
        got7.insert(got7.end(), part7.begin(), part7.end());
    }
    EXPECT_EQ(got0, sent0);
    EXPECT_EQ(got7, sent7);
}

// Two formats fed the same records in differently sized pieces cut their sets at the same samples: the first
// record beginning at each second (1008 is the first multiple of 16 from 1000), not held back by a channel that
// stopped (it holds the others back two seconds at most, so the last set also keeps the 1.7 s past 5008).
TEST(Rotation, FormatsCutAtTheSameRecordWhateverThePiecesAndAStoppedChannelHoldsNothingBack) {
    daq_test::ScopedWorkDir dir;
    auto feed = [&](RecordingFormat format, unsigned records_per_piece) {
        RotatingWriter writer(format, RotationRule{1, 0}, 4);
        SegmentStart start;
        start.directory = dir.path();
        start.base_name = "recording_" + format_name(format) + std::to_string(records_per_piece);
        start.channels = {0, 1};
        start.declared_rate = 1000;
        std::string error;
        EXPECT_TRUE(writer.begin(start, error)) << error;
        uint64_t sample = 0;
        while (sample < 6700) {
            std::map<unsigned, ChannelPiece> pieces;
            for (unsigned r = 0; r < records_per_piece && sample < 6700; ++r) {
                for (unsigned c : {0u, 1u}) {
                    if (c == 1 && sample >= 496) continue; // channel 1 stops
                    pieces[c].records.push_back(RecordInfo{sample, 0, 0, 0, 16});
                    for (int i = 0; i < 16; ++i) pieces[c].samples.push_back(static_cast<int32_t>(sample + i));
                }
                sample += 16;
            }
            EXPECT_TRUE(writer.append(pieces, 0, error)) << error;
        }
        EXPECT_TRUE(writer.finish(SegmentEnd{}, error)) << error;
        std::vector<std::pair<uint64_t, uint64_t>> sets;
        for (const SegmentRecord &segment : writer.segments())
            sets.emplace_back(segment.first_sample.at(0), segment.samples.at(0));
        return sets;
    };
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, 1008}, {1008, 992}, {2000, 1008}, {3008, 992}, {4000, 2704}};
    EXPECT_EQ(feed(RecordingFormat::h5, 3), expected);
    EXPECT_EQ(feed(RecordingFormat::h5, 50), expected);
    if (format_available(RecordingFormat::w64)) EXPECT_EQ(feed(RecordingFormat::w64, 7), expected);
}

// A set's start time counts the samples missing before it: a lost connection of ten seconds puts every later set
// ten seconds later, and a gap at a set's first record counts for that set.
TEST(Rotation, ASetStartsWhenItsFirstSampleWasTakenGapsIncluded) {
    daq_test::ScopedWorkDir dir;
    RotatingWriter writer(RecordingFormat::h5, RotationRule{1, 0}, 4);
    SegmentStart start;
    start.directory = dir.path();
    start.base_name = "recording";
    start.channels = {0};
    start.declared_rate = 1000;
    start.start_time = 1700000000;
    std::string error;
    ASSERT_TRUE(writer.begin(start, error)) << error;
    auto gap_at = [](uint64_t sample_index, uint64_t missing_records) {
        Gap g{};
        g.sample_index = sample_index;
        g.missing_records = missing_records;
        g.cause = GapCause::reconnect;
        g.estimated = true;
        return g;
    };
    for (uint64_t sample = 0; sample < 4800; sample += 16) {
        std::map<unsigned, ChannelPiece> pieces;
        pieces[0].records.push_back(RecordInfo{sample, 0, 0, 0, 16});
        for (int i = 0; i < 16; ++i) pieces[0].samples.push_back(static_cast<int32_t>(sample + i));
        if (sample == 1504) pieces[0].gaps.push_back(gap_at(sample, 625));  // 10 s inside the second set
        if (sample == 3008) pieces[0].gaps.push_back(gap_at(sample, 100));  // 1.6 s before the fourth set
        ASSERT_TRUE(writer.append(pieces, 0, error)) << error;
    }
    ASSERT_TRUE(writer.finish(SegmentEnd{}, error)) << error;
    std::vector<std::pair<uint64_t, std::time_t>> sets;
    for (const SegmentRecord &segment : writer.segments())
        sets.emplace_back(segment.first_sample.at(0), segment.start_time - start.start_time);
    const std::vector<std::pair<uint64_t, std::time_t>> expected = {{0, 0}, {1008, 1}, {2000, 12}, {3008, 14}};
    EXPECT_EQ(sets, expected);
}

TEST(RecordingSinkThreads, BatchesOfConcurrentReadersReachTheFileInOrder) {
    daq_test::ScopedWorkDir dir;
    RecordingOptions options;
    options.format = RecordingFormat::h5;
    options.declared_rate = 10000;
    RecordingSink sink(options);
    SinkRun run;
    run.directory = dir.path();
    run.channels = {1, 4, 9};
    ASSERT_TRUE(sink.open(run)) << sink.last_error();
    std::vector<std::thread> readers;
    for (unsigned channel : run.channels)
        readers.emplace_back([&sink, channel] {
            Feed feed(channel);
            std::vector<daq_channel_record> batch(8);
            uint32_t head = 0, n = 0;
            for (int b = 0; b < 300; ++b) {
                for (auto &r : batch) {
                    r = record_of(1, head, head * 100);
                    r.channel_num = channel;
                    for (uint32_t i = 0; i < 16; ++i) r.samples[i] = (n++ + channel) & 0xFFFFFFu;
                    head += 2;
                }
                EXPECT_TRUE(feed.write(sink, batch));
                if (b % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    for (auto &t : readers) t.join();
    ASSERT_TRUE(sink.close()) << sink.last_error();
    for (unsigned channel : run.channels) {
        auto samples = read_h5_samples(dir.path() + "/recording.h5", channel);
        ASSERT_EQ(samples.size(), 300u * 8 * 16) << channel;
        for (size_t i = 0; i < samples.size(); ++i)
            if (samples[i] != static_cast<int32_t>(i + channel)) FAIL() << "channel " << channel << " sample " << i;
        SinkChannelResult result = sink.result(channel);
        ASSERT_EQ(result.files.size(), 1u);
        EXPECT_EQ(result.files[0].name, "recording.h5");
        EXPECT_FALSE(result.samples_kept);
    }
    EXPECT_TRUE(sink.gaps().empty());
}

TEST(RecordingSinkThreads, ASinkThatFallsBehindRefusesBatchesAndSaysSo) {
    daq_test::ScopedWorkDir dir;
    RecordingOptions options;
    options.format = RecordingFormat::h5;
    options.max_pending_samples = 1000; // less than one writer pass takes in below
    RecordingSink sink(options);
    SinkRun run;
    run.directory = dir.path();
    run.channels = {2};
    ASSERT_TRUE(sink.open(run)) << sink.last_error();
    Feed feed(2);
    std::vector<daq_channel_record> batch(8);
    uint32_t head = 0;
    int accepted = 0, refused = 0;
    for (int b = 0; b < 20; ++b) {
        for (auto &r : batch) r = record_of(1, head += 2, head * 100);
        (feed.write(sink, batch) ? accepted : refused)++;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    EXPECT_FALSE(sink.close());
    EXPECT_NE(sink.last_error().find("fell behind"), std::string::npos) << sink.last_error();
    SinkChannelResult result = sink.result(2);
    EXPECT_EQ(result.failed_batches, static_cast<uint64_t>(refused));
    // What was taken in before is in the file, and nothing after.
    EXPECT_EQ(read_h5_samples(dir.path() + "/recording.h5", 2).size(), static_cast<size_t>(accepted) * 8 * 16);
}
