// The parts of daq-acquire that need no device: channel lists, per-channel
// statistics of the records read, and the summary table. Pure functions, tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel_list.h"
#include "daq_sdk.h"
#include "daq_sdk_ext.h"

namespace daq_acquire {

// The low 24 bits of a sample as the two's-complement value they encode.
int32_t signed24(uint32_t sample);

// "all" (any case), or a comma-separated list of channels and ranges
// ("0,3,6-8"), blanks allowed around the items. Ascending, without repeats.
// On a bad list gives nothing and sets error.
std::optional<std::vector<unsigned>> parse_channel_list(const std::string &text, std::string &error);
// The reverse, "0-11" or "0,3,6-8": format_channel_list from channel_list.h.

// Statistics of one channel's records.
class ChannelStats {
  public:
    void add(const daq_channel_record &record);
    // The gaps and the step as the record stream's facts give them, after
    // the channel's latest batch.
    void set_stream_facts(const daq_stream_facts &facts);

    uint64_t records() const { return records_; }
    uint64_t samples() const { return samples_; }
    // Records missing between the ones read, judged from gaps in the frame
    // counter (the queue dropped them, or the device skipped them).
    uint64_t gaps() const { return gaps_; }
    // Frames per record of one channel (0 until two records came).
    uint32_t step() const { return step_; }
    // Records whose channel differs from the one they were read from.
    uint64_t foreign() const { return foreign_; }
    int32_t min() const { return min_; }
    int32_t max() const { return max_; }
    double mean() const;
    double rms() const;

    void set_channel(unsigned channel) { channel_ = channel; }

  private:
    unsigned channel_ = 0;
    uint64_t records_ = 0;
    uint64_t samples_ = 0;
    uint64_t gaps_ = 0;
    uint32_t step_ = 0;
    uint64_t foreign_ = 0;
    int32_t min_ = 0;
    int32_t max_ = 0;
    double sum_ = 0.0;
    double sum_squares_ = 0.0;
};

// One channel's outcome. stats covers every record read; the saved counts
// only the batches that reached the dump files whole.
struct ChannelSummary {
    unsigned channel = 0;
    ChannelStats stats;
    uint64_t saved_records = 0;
    uint64_t saved_samples = 0;
    uint64_t dropped = 0;       // dropped by the library's queue (full) or not stored (no memory)
    uint64_t gaps = 0;          // frame-counter gaps the drops do not explain: missing on the device side
    uint64_t reconnect_missing = 0; // estimated missing while the connection to the device was lost (--reconnect)
    uint64_t unsaved_records = 0; // read, but their batch did not reach a dump file whole
    uint64_t dump_errors = 0;   // batches the library could not write whole
    uint64_t left_in_queue = 0; // still queued when the files or the connection were closed
    uint64_t beyond_limit = 0;  // arrived after the record limit: not kept, by request
    std::vector<std::string> dump_files;
    // The files (or sinks, when they have none) that did not keep every record, for the loss sentence.
    std::vector<std::string> unsaved_in;
    // Records and samples saved into each of dump_files, in the same order;
    // empty when the files could not be matched to what was read.
    std::vector<uint64_t> file_records;
    std::vector<uint64_t> file_samples;
    // When the channel's setup gives units: min, max, mean and RMS are shown as counts * scale + offset.
    std::string unit;
    double scale = 1;
    double offset = 0;
};

// The channel's min, max, mean and RMS in its unit (the counts themselves without one).
struct ChannelValues {
    double min = 0, max = 0, mean = 0, rms = 0;
};
ChannelValues channel_values(const ChannelSummary &channel);

// Records received but not in the files: dropped, unsaved or left behind.
uint64_t records_not_saved(const ChannelSummary &channel);

// The per-channel table: records and samples saved, min, max, mean, RMS
// (in the channel's unit, with a unit column, once any channel has one),
// dropped, gaps, dump file; then the totals. With columns > 0 every line is
// cut to that width, and when the dump files do not fit their column is
// left out with a line naming metadata_file instead.
std::string format_summary(const std::vector<ChannelSummary> &channels, double seconds, int columns = 0,
                           const std::string &metadata_file = "run.json");

// The lines explaining the gaps column (each under 80 columns): how frames
// are assumed to be counted and shared by channels, with the step seen.
std::string gaps_note(const std::vector<ChannelSummary> &channels);

// A line cut to at most columns characters (no cut when columns <= 0).
std::string fit_line(const std::string &line, int columns);

} // namespace daq_acquire
