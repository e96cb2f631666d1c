// One batch of a channel's records as the readers hand it to the sinks,
// with the facts of the record stream worked out once, by the library's
// daq_record_stream_add, for every sink: where its samples sit in the
// channel's samples of the run, its gaps, the run's starts, the rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daq_sdk.h"
#include "daq_sdk_ext.h"

namespace daq_acquire {

// Records missing before the record whose first sample is sample_index
// (daq_stream_gap: sample_index, missing_records, frame_head0_before and
// _after), on one channel.
// A gap is either the frame counter's, or the time in which the connection
// to the device was lost (--reconnect): then seconds says how long, and
// estimated whether missing_records is worked out from that time and the
// rate (the device's counter started afresh) instead of counted.
enum class GapCause { frame_counter, reconnect };
struct Gap : daq_stream_gap {
    unsigned channel = 0;
    GapCause cause = GapCause::frame_counter;
    bool estimated = false;
    double seconds = 0;
};
// "frame counter" or "reconnect", as the files name the cause.
const char *gap_cause_name(GapCause cause);

struct RecordBatch {
    unsigned channel = 0;
    const daq_channel_record *records = nullptr;
    uint32_t count = 0;
    daq_stream_facts facts{};
    const daq_stream_gap *gaps = nullptr; // facts.gaps of them
    // On the first batch after a reconnect: the records missing while the
    // connection was lost, before the batch's first record. A gap of the
    // frame counter at the batch's first record is that same gap, counted:
    // then this one stands for it and it is not listed twice.
    const Gap *reconnect_gap = nullptr;
};

// The batch's gaps, the reconnect's first: how many, and the i-th.
uint32_t gap_count(const RecordBatch &batch);
Gap gap_of(const RecordBatch &batch, uint32_t i);

// The rate measured over a run, as run.json and the files name it.
struct MeasuredRate {
    std::optional<double> rate;
    std::string basis; // "device time, frame head word 1 read as microseconds" or "wall time"
};
MeasuredRate measured_rate(const daq_stream_facts &facts);
// The rate measured on the channel that received the most samples (the
// first of those when several did), one stream's facts per channel.
MeasuredRate rate_of_busiest_channel(const std::vector<daq_stream_facts> &channels);

} // namespace daq_acquire
