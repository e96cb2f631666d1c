// The facts of a record stream (see record_stream.h).
#include "acquisition/record_stream.h"

#include <algorithm>
#include <cmath>

namespace daq::acquisition {

namespace {

bool is_run_marker(uint32_t sequence) { return sequence == 0xFFFF || sequence == 0xFFFE; }

} // namespace

BatchFacts RecordStream::add(const daq_channel_record *records, uint32_t count, double wall_seconds,
                             std::vector<StreamGap> *gaps) {
    BatchFacts facts;
    facts.first_sample = samples_;
    for (uint32_t r = 0; r < count; ++r) {
        const daq_channel_record &record = records[r];
        const uint32_t n = std::min<uint32_t>(record.sample_count, DAQ_SAMPLES_PER_RECORD);
        // A run marker that differs from the record before opens a new run:
        // frame counter and device clock start afresh.
        const bool run_start = is_run_marker(record.sequence_num) &&
                               (!have_record_ || record.sequence_num != last_sequence_);
        if (run_start) {
            ++facts.run_starts;
            have_head_ = false;
        }
        if (have_head_) {
            const uint32_t advance = (record.frame_head0 - last_head0_) & 0x0FFFFFFFu;
            if (advance > 0) {
                if (step_ == 0 || advance < step_) {
                    step_ = advance;
                } else if (advance / step_ > 1) {
                    const uint64_t missing = advance / step_ - 1;
                    ++facts.gaps;
                    facts.missing_records += missing;
                    if (gaps) gaps->push_back(StreamGap{r, samples_, missing, last_head0_, record.frame_head0});
                }
            }
        }
        have_head_ = true;
        last_head0_ = record.frame_head0;
        if (!have_record_) {
            first_wall_ = wall_seconds;
        } else {
            samples_before_last_ += last_count_;
            const uint32_t advance = record.frame_head1 - last_head1_;
            if (run_start) {
                // A new run restarts the device's clock: that step is not measured.
            } else if (advance == 0 || advance > 10000000u) {
                head1_clock_ = false;
            } else {
                head1_micros_ += advance;
                // The device's time of the record before, and so its samples: not those before a run start.
                timed_samples_ += last_count_;
            }
        }
        have_record_ = true;
        last_count_ = n;
        last_head1_ = record.frame_head1;
        last_sequence_ = record.sequence_num;
        last_wall_ = wall_seconds;
        samples_ += n;
        facts.samples += n;
    }
    records_ += count;
    missing_ += facts.missing_records;
    run_starts_ += facts.run_starts;
    return facts;
}

StreamRate RecordStream::rate() const {
    StreamRate out;
    const double wall = last_wall_ - first_wall_;
    const double samples = static_cast<double>(samples_before_last_);
    const double wall_rate = wall > 0 ? samples / wall : 0;
    const double device_rate =
        head1_micros_ > 0 ? static_cast<double>(timed_samples_) / (static_cast<double>(head1_micros_) * 1e-6) : 0;
    const bool device_plausible =
        head1_clock_ && device_rate > 0 &&
        (wall < 1.0 || wall_held_ || std::fabs(device_rate / wall_rate - 1.0) < 0.1);
    if (device_plausible) {
        out.rate = device_rate;
        out.basis = RateBasis::device_time;
    } else if (wall_rate > 0 && !wall_held_) {
        out.rate = wall_rate;
        out.basis = RateBasis::wall_time;
    }
    return out;
}

} // namespace daq::acquisition
