// What the records of one channel say about themselves, worked out in one
// place for every reader: where each record's samples sit in the channel's
// samples of the run, the records missing by the frame counter, where a new
// run begins, and the sample rate. Pure: fed batches, no connection.
#pragma once

#include <cstdint>
#include <vector>

#include "daq_sdk.h"

namespace daq::acquisition {

// Records missing before the record at `record` of the batch.
struct StreamGap {
    uint32_t record = 0;
    uint64_t sample_index = 0; // in the channel's samples of the run: where the missing records belong
    uint64_t missing_records = 0;
    uint32_t frame_head0_before = 0;
    uint32_t frame_head0_after = 0;
};

enum class RateBasis { none, device_time, wall_time };

struct StreamRate {
    double rate = 0; // samples per second; 0 with RateBasis::none
    RateBasis basis = RateBasis::none;
};

struct BatchFacts {
    uint64_t first_sample = 0;    // sample index of the batch's first sample
    uint64_t samples = 0;         // the batch's samples (sample_count, at most 16 a record)
    uint64_t missing_records = 0; // by the frame counter, over the batch's gaps
    uint32_t gaps = 0;
    uint32_t run_starts = 0; // records of the batch that open a new run
};

class RecordStream {
  public:
    // Adds the next batch of the channel, read wall_seconds into the run (any
    // steady clock); appends its gaps to gaps when given.
    BatchFacts add(const daq_channel_record *records, uint32_t count, double wall_seconds,
                   std::vector<StreamGap> *gaps);

    uint64_t records() const { return records_; }
    uint64_t samples() const { return samples_; }
    uint64_t missing_records() const { return missing_; }
    uint64_t run_starts() const { return run_starts_; }
    // Frames per record of the channel, the smallest advance of frame head
    // word 0 seen between two records of a run (0 until two records came).
    uint32_t step() const { return step_; }
    // Samples per second of the device's time when frame head word 1 behaves
    // as a microsecond clock (it advances with every record and agrees with
    // the wall clock within 10 %), else of the wall clock between the first
    // and the last batch.
    StreamRate rate() const;
    // The wall clock has held time in which the process did not run (it was
    // stopped and continued after the first record): the device clock is no
    // longer judged by it, and without a device clock there is no rate.
    void wall_clock_held() {
        if (have_record_) wall_held_ = true;
    }

  private:
    uint64_t records_ = 0;
    uint64_t samples_ = 0;
    uint64_t missing_ = 0;
    uint64_t run_starts_ = 0;
    // The frame counter.
    bool have_record_ = false;
    bool have_head_ = false; // false again at a run's start
    uint32_t last_head0_ = 0;
    uint32_t last_sequence_ = 0;
    uint32_t step_ = 0;
    // The rate.
    uint64_t samples_before_last_ = 0; // samples of every record but the latest
    uint32_t last_count_ = 0;
    bool head1_clock_ = true;
    uint32_t last_head1_ = 0;
    uint64_t head1_micros_ = 0;
    uint64_t timed_samples_ = 0; // samples of the records whose step to the next one head1_micros_ holds
    double first_wall_ = 0, last_wall_ = 0;
    bool wall_held_ = false;
};

// Records missing by the frame counter that the library's drops do not
// explain: missing on the device's side.
inline uint64_t gaps_not_dropped(uint64_t missing_records, uint64_t dropped_records) {
    return missing_records > dropped_records ? missing_records - dropped_records : 0;
}

} // namespace daq::acquisition
