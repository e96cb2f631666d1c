// Recordings of our own file formats (HDF5, RF64, W64): the formats, the
// file sets they are written in, and rotation between sets.
//
//   SegmentWriter   one file set of one format (an HDF5 file, or a sound file
//                   per channel); RotatingWriter wraps one and starts a new
//                   set at each --rotate boundary, so that every sample lands
//                   in exactly one set. Boundaries are sample indices (k times
//                   the samples a set holds, worked out from the rate or the
//                   size), cut at the first record beginning there, so every
//                   format's sets of one run begin at the same sample.
// The sink that feeds them is RecordingSink (recording_sink.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel_setup.h"
#include "levels/levels_rows.h"
#include "sinks/record_batch.h"

namespace daq_acquire {

enum class RecordingFormat { h5, rf64, w64 };
std::string format_name(RecordingFormat format); // "h5"
std::string format_extension(RecordingFormat format);
// Bytes a sample takes in the format's files (h5: int32, rf64 and w64: 24-bit PCM).
unsigned sample_bytes(RecordingFormat format);
// Whether this build can write the format (HDF5 is not in the Windows build).
bool format_available(RecordingFormat format);

// --rotate: a new file set every `seconds` of the run, or once a set holds
// `bytes` of samples; neither: no rotation.
struct RotationRule {
    double seconds = 0;
    uint64_t bytes = 0;
    bool active() const { return seconds > 0 || bytes > 0; }
};
// "10m", "1h", "90s", "2GB", "500MB" (decimal units, k/M/G/T with B);
// nothing and a sentence when the text is none of these.
std::optional<RotationRule> parse_rotation(const std::string &text, std::string &error);

// One record's place and head words, as kept in the HDF5 file.
struct RecordInfo {
    uint64_t first_sample = 0; // index in the channel's samples of the run
    uint32_t sequence_num = 0;
    uint32_t frame_head0 = 0;
    uint32_t frame_head1 = 0;
    uint32_t sample_count = 0;
};

// What a file set is told when it begins.
struct SegmentStart {
    std::string directory;
    std::string base_name;  // "recording" or "recording_0002": the writer adds channel and extension
    std::time_t start_time = 0;
    std::vector<unsigned> channels;
    const daq_tools::ChannelSetup *setup = nullptr;
    std::optional<double> declared_rate;
    std::map<unsigned, uint64_t> first_sample; // per channel: index of the set's first sample in the run
    bool compress = false;                      // h5: shuffle and deflate the samples and the record table
    std::vector<LevelsLayout> levels;          // the channels that have levels, and what their rows hold
};

// What came for one channel since the last append.
struct ChannelPiece {
    std::vector<int32_t> samples; // signed counts
    std::vector<RecordInfo> records;
    std::vector<Gap> gaps;
    std::vector<LevelsRow> levels; // rows of levels completed meanwhile
};

// Closing facts, written into the files that can hold them.
struct SegmentEnd {
    MeasuredRate measured;
};

class SegmentWriter {
  public:
    virtual ~SegmentWriter() = default;
    virtual bool open(const SegmentStart &start, std::string &error) = 0;
    virtual bool append(unsigned channel, const ChannelPiece &piece, std::string &error) = 0;
    virtual bool flush(std::string &error) = 0;
    virtual bool close(const SegmentEnd &end, std::string &error) = 0;
    // Bytes of samples written so far.
    virtual uint64_t bytes() const = 0;
    // The files of the set, relative to the directory; channel_files(c) the one holding channel c.
    virtual std::vector<std::string> files() const = 0;
    virtual std::string channel_file(unsigned channel) const = 0;
    // After a close that failed: per channel the samples and records its files hold, read back from them;
    // empty when the writer cannot tell (the counts of its last flush stand then).
    virtual std::map<unsigned, std::pair<uint64_t, uint64_t>> held_after_failure() const { return {}; }
};

std::unique_ptr<SegmentWriter> make_segment_writer(RecordingFormat format);

// One file set as run.json lists it.
struct SegmentRecord {
    unsigned index = 0; // 1, 2, ...
    std::time_t start_time = 0;
    std::vector<std::string> files;
    std::map<unsigned, uint64_t> first_sample; // per channel
    std::map<unsigned, uint64_t> samples;      // per channel, in this set
    std::map<unsigned, uint64_t> records;      // per channel, in this set
    std::map<unsigned, std::string> channel_file;
};

// Writes into successive file sets of one format, a new one at each boundary.
//
// Set k (from 0) holds each channel's samples from index k * S on, where S
// is the rotation's duration times the rate (the declared one, else the one
// measured by then), or its size over the bytes of a sample (of the run's
// widest format, so that every format cuts alike) times the channels. The cut
// falls at the first record beginning at or after the boundary. What lies
// past a boundary waits in memory until a second of it has come and every
// channel reached the boundary (or two seconds of it: a channel that stopped
// does not hold the others back), so a run ending sooner folds its tail into the last set
// instead of leaving one shorter than a second.
class RotatingWriter {
  public:
    RotatingWriter(RecordingFormat format, RotationRule rule, unsigned rotation_sample_bytes = 0)
        : format_(format), rule_(rule),
          rotation_sample_bytes_(rotation_sample_bytes ? rotation_sample_bytes : sample_bytes(format)) {}
    // The rate measured so far: written into each set as it closes, and the rate of a duration's boundaries
    // when none was declared.
    void set_measured(const MeasuredRate &measured) { measured_ = measured; }
    bool begin(const SegmentStart &first, std::string &error);
    // Appends what came since the last call, for every channel, into the
    // current set; before it, begins the next set when a boundary is passed.
    bool append(std::map<unsigned, ChannelPiece> &pieces, double run_seconds, std::string &error);
    bool flush(std::string &error);
    bool finish(const SegmentEnd &end, std::string &error);
    const std::vector<SegmentRecord> &segments() const { return segments_; }
    std::vector<std::string> current_files() const;

  private:
    bool next_segment(double run_seconds, std::string &error);
    std::optional<double> rate() const;
    // Settles the samples a set holds once it can be known.
    void settle_set_samples(double run_seconds);
    // The part of a channel's piece before the next boundary goes into the current set; the rest waits.
    bool write_before_boundary(unsigned channel, ChannelPiece &piece, std::string &error);
    bool write_piece(unsigned channel, const ChannelPiece &piece, std::string &error);
    bool cut_due() const;
    bool close_writer(const SegmentEnd &end, std::string &error);
    // After a failure the current set holds what its last flush wrote, or what the writer read back from
    // its files once closed: its counts become those. Always false.
    bool keep_only_flushed();

    RecordingFormat format_;
    RotationRule rule_;
    SegmentStart start_;
    std::unique_ptr<SegmentWriter> writer_;
    std::vector<SegmentRecord> segments_;
    SegmentRecord flushed_; // the current set's counts at its last flush
    std::map<unsigned, std::pair<uint64_t, uint64_t>> held_after_failure_;
    std::map<unsigned, uint64_t> next_sample_;
    // Per channel, the samples missing (gaps) among those written: a set's start time is on the time line.
    std::map<unsigned, uint64_t> missing_before_;
    unsigned rotation_sample_bytes_;
    MeasuredRate measured_;
    uint64_t set_samples_ = 0; // S; 0 until known (or without rotation)
    uint64_t boundary_ = 0;    // the current set's end: segments_.size() * S
    std::map<unsigned, ChannelPiece> waiting_; // past the boundary, for the next set
};

} // namespace daq_acquire
