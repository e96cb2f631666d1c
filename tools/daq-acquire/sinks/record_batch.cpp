// A batch with its facts (see record_batch.h).
#include "sinks/record_batch.h"

namespace daq_acquire {

namespace {

// Whether the batch's reconnect gap stands for the frame counter's gap at its first record.
bool counted_by_frame_counter(const RecordBatch &batch) {
    return batch.reconnect_gap && batch.facts.gaps > 0 && batch.gaps && batch.gaps[0].record == 0;
}

} // namespace

const char *gap_cause_name(GapCause cause) { return cause == GapCause::reconnect ? "reconnect" : "frame counter"; }

uint32_t gap_count(const RecordBatch &batch) {
    return batch.facts.gaps + (batch.reconnect_gap && !counted_by_frame_counter(batch) ? 1 : 0);
}

Gap gap_of(const RecordBatch &batch, uint32_t i) {
    if (batch.reconnect_gap && i == 0) return *batch.reconnect_gap;
    const uint32_t stream_index = !batch.reconnect_gap || counted_by_frame_counter(batch) ? i : i - 1;
    Gap gap;
    static_cast<daq_stream_gap &>(gap) = batch.gaps[stream_index];
    gap.channel = batch.channel;
    return gap;
}

MeasuredRate measured_rate(const daq_stream_facts &facts) {
    MeasuredRate out;
    if (facts.rate_basis == DAQ_RATE_DEVICE_TIME) {
        out.rate = facts.rate;
        out.basis = "device time, frame head word 1 read as microseconds";
    } else if (facts.rate_basis == DAQ_RATE_WALL_TIME) {
        out.rate = facts.rate;
        out.basis = "wall time";
    }
    return out;
}

MeasuredRate rate_of_busiest_channel(const std::vector<daq_stream_facts> &channels) {
    const daq_stream_facts *busiest = nullptr;
    for (const daq_stream_facts &f : channels)
        if (f.total_samples > 0 && (!busiest || f.total_samples > busiest->total_samples)) busiest = &f;
    return busiest ? measured_rate(*busiest) : MeasuredRate{};
}

} // namespace daq_acquire
