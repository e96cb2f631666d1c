// Recordings of our own file formats (see recording.h): the formats,
// rotation between file sets.
#include "sinks/recording.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace daq_acquire {

std::string format_name(RecordingFormat format) {
    switch (format) {
    case RecordingFormat::h5: return "h5";
    case RecordingFormat::rf64: return "rf64";
    case RecordingFormat::w64: return "w64";
    }
    return "?";
}

std::string format_extension(RecordingFormat format) { return "." + format_name(format); }

unsigned sample_bytes(RecordingFormat format) { return format == RecordingFormat::h5 ? 4 : 3; }

std::unique_ptr<SegmentWriter> make_hdf5_writer();
std::unique_ptr<SegmentWriter> make_sound_writer(RecordingFormat format);

bool format_available(RecordingFormat format) {
#ifdef DAQ_HAVE_HDF5
    if (format == RecordingFormat::h5) return true;
#endif
#ifdef DAQ_HAVE_SNDFILE
    if (format != RecordingFormat::h5) return true;
#endif
    (void)format;
    return false;
}

std::unique_ptr<SegmentWriter> make_segment_writer(RecordingFormat format) {
#ifdef DAQ_HAVE_HDF5
    if (format == RecordingFormat::h5) return make_hdf5_writer();
#endif
#ifdef DAQ_HAVE_SNDFILE
    if (format != RecordingFormat::h5) return make_sound_writer(format);
#endif
    (void)format;
    return nullptr;
}

std::optional<RotationRule> parse_rotation(const std::string &text, std::string &error) {
    std::string t;
    for (char ch : text)
        if (!std::isspace(static_cast<unsigned char>(ch))) t += ch;
    size_t digits = 0;
    while (digits < t.size() && (std::isdigit(static_cast<unsigned char>(t[digits])) || t[digits] == '.')) ++digits;
    std::string number = t.substr(0, digits), unit = t.substr(digits);
    double value = 0;
    bool good = !number.empty() && number.find('.') == number.rfind('.') && number != ".";
    if (good) {
        char *end = nullptr;
        value = std::strtod(number.c_str(), &end);
        good = end && *end == 0 && std::isfinite(value) && value > 0;
    }
    RotationRule rule;
    if (good) {
        static const std::pair<const char *, double> times[] = {{"s", 1}, {"m", 60}, {"min", 60}, {"h", 3600}};
        static const std::pair<const char *, double> sizes[] = {
            {"B", 1}, {"kB", 1e3}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}};
        bool matched = false;
        for (auto &[name, factor] : times)
            if (unit == name) rule.seconds = value * factor, matched = true;
        for (auto &[name, factor] : sizes)
            if (unit == name) rule.bytes = static_cast<uint64_t>(std::llround(std::min(value * factor, 1e18))),
                               matched = true;
        good = matched && (rule.seconds >= 1 || rule.bytes >= 1000000);
    }
    if (!good) {
        error = "'" + text + "' is not a rotation: give a duration such as 90s, 10m or 1h (1 s or more), or a size "
                "such as 500MB or 2GB (1 MB or more)";
        return std::nullopt;
    }
    return rule;
}

// Rotation.

bool RotatingWriter::begin(const SegmentStart &first, std::string &error) {
    start_ = first;
    for (unsigned c : start_.channels) next_sample_[c] = missing_before_[c] = 0;
    segments_.clear();
    waiting_.clear();
    set_samples_ = boundary_ = 0;
    if (rule_.bytes > 0 && !start_.channels.empty())
        set_samples_ = std::max<uint64_t>(1, rule_.bytes / (uint64_t{rotation_sample_bytes_} * start_.channels.size()));
    if (!next_segment(0, error)) return false;
    boundary_ = set_samples_;
    return true;
}

std::optional<double> RotatingWriter::rate() const {
    if (start_.declared_rate && *start_.declared_rate > 0) return start_.declared_rate;
    if (measured_.rate && *measured_.rate > 0) return measured_.rate;
    return std::nullopt;
}

void RotatingWriter::settle_set_samples(double run_seconds) {
    if (set_samples_ || rule_.seconds <= 0) return;
    if (auto r = rate()) {
        set_samples_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(rule_.seconds * *r)));
    } else if (run_seconds >= rule_.seconds) {
        // Neither declared nor measured: what the busiest channel took in one duration.
        uint64_t most = 0;
        for (const auto &[c, n] : next_sample_) most = std::max(most, n);
        set_samples_ = std::max<uint64_t>(1, most);
    }
    if (set_samples_) boundary_ = set_samples_ * segments_.size();
}

bool RotatingWriter::keep_only_flushed() {
    if (segments_.empty()) return false;
    SegmentRecord &segment = segments_.back();
    segment.samples = flushed_.samples;
    segment.records = flushed_.records;
    // Once closed, a writer that can read its files back says what they hold.
    if (!writer_)
        for (const auto &[channel, held] : held_after_failure_) {
            segment.samples[channel] = held.first;
            segment.records[channel] = held.second;
        }
    return false;
}

bool RotatingWriter::close_writer(const SegmentEnd &end, std::string &error) {
    bool ok = writer_->close(end, error);
    if (!ok) held_after_failure_ = writer_->held_after_failure();
    writer_.reset();
    return ok || keep_only_flushed();
}

bool RotatingWriter::next_segment(double run_seconds, std::string &error) {
    if (writer_ && !close_writer(SegmentEnd{measured_}, error)) return false;
    SegmentRecord segment;
    segment.index = static_cast<unsigned>(segments_.size() + 1);
    // A set begins when its first sample was taken, as far as the rate tells: the samples held before it
    // and those missing among them (a lost connection can be minutes).
    std::optional<double> r = rate();
    uint64_t missing = 0;
    for (const auto &[channel, samples] : missing_before_) {
        uint64_t before_first = samples; // a gap at the set's first record belongs before it too
        if (auto w = waiting_.find(channel); w != waiting_.end())
            for (const Gap &g : w->second.gaps)
                if (g.sample_index <= next_sample_[channel]) before_first += g.missing_records * DAQ_SAMPLES_PER_RECORD;
        missing = std::max(missing, before_first);
    }
    double began = r && !segments_.empty() ? static_cast<double>(boundary_ + missing) / *r : run_seconds;
    segment.start_time = start_.start_time + static_cast<std::time_t>(began);
    SegmentStart start = start_;
    start.start_time = segment.start_time;
    if (rule_.active()) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%04u", segment.index);
        start.base_name += suffix;
    }
    start.first_sample = next_sample_;
    segment.first_sample = next_sample_;
    for (unsigned c : start_.channels) segment.samples[c] = segment.records[c] = 0;
    flushed_ = segment;
    held_after_failure_.clear();
    auto writer = make_segment_writer(format_);
    if (!writer) {
        error = "This build of daq-acquire cannot write " + format_name(format_) + " files.";
        return false;
    }
    if (!writer->open(start, error)) return false;
    segment.files = writer->files();
    for (unsigned c : start_.channels) segment.channel_file[c] = writer->channel_file(c);
    writer_ = std::move(writer);
    segments_.push_back(segment);
    return true;
}

bool RotatingWriter::write_piece(unsigned channel, const ChannelPiece &piece, std::string &error) {
    if (piece.samples.empty() && piece.gaps.empty() && piece.levels.empty()) return true;
    if (!writer_->append(channel, piece, error)) return keep_only_flushed();
    next_sample_[channel] += piece.samples.size();
    for (const Gap &g : piece.gaps) missing_before_[channel] += g.missing_records * DAQ_SAMPLES_PER_RECORD;
    segments_.back().samples[channel] += piece.samples.size();
    segments_.back().records[channel] += piece.records.size();
    return true;
}

namespace {

void append_piece(ChannelPiece &to, ChannelPiece &&from) {
    to.samples.insert(to.samples.end(), from.samples.begin(), from.samples.end());
    to.records.insert(to.records.end(), from.records.begin(), from.records.end());
    to.gaps.insert(to.gaps.end(), from.gaps.begin(), from.gaps.end());
    to.levels.insert(to.levels.end(), from.levels.begin(), from.levels.end());
}

// Splits off what begins at the piece's sample `at` or later: at the first
// record beginning there (records are never split), or at the sample itself
// when the piece has no records. `first` is the run's index of the piece's
// first sample.
ChannelPiece split_piece(ChannelPiece &piece, uint64_t at, uint64_t first) {
    size_t cut_sample = piece.samples.size(), cut_record = piece.records.size();
    if (piece.records.empty()) {
        cut_sample = static_cast<size_t>(std::min<uint64_t>(at, piece.samples.size()));
    } else {
        uint64_t offset = 0;
        for (size_t r = 0; r < piece.records.size(); offset += piece.records[r].sample_count, ++r)
            if (offset >= at) {
                cut_sample = static_cast<size_t>(std::min<uint64_t>(offset, piece.samples.size()));
                cut_record = r;
                break;
            }
    }
    ChannelPiece rest;
    rest.samples.assign(piece.samples.begin() + static_cast<std::ptrdiff_t>(cut_sample), piece.samples.end());
    piece.samples.resize(cut_sample);
    rest.records.assign(piece.records.begin() + static_cast<std::ptrdiff_t>(cut_record), piece.records.end());
    piece.records.resize(cut_record);
    // A gap belongs with the record after it.
    std::vector<Gap> before;
    for (const Gap &g : piece.gaps) (g.sample_index < first + cut_sample ? before : rest.gaps).push_back(g);
    piece.gaps = std::move(before);
    if (!rest.samples.empty()) rest.levels = std::move(piece.levels), piece.levels.clear();
    return rest;
}

} // namespace

bool RotatingWriter::write_before_boundary(unsigned channel, ChannelPiece &piece, std::string &error) {
    auto waiting = waiting_.find(channel);
    if (waiting != waiting_.end() && !waiting->second.samples.empty()) {
        append_piece(waiting->second, std::move(piece)); // the channel is past the boundary already
        return true;
    }
    uint64_t written = next_sample_[channel];
    if (boundary_ == 0 || written >= boundary_) {
        if (boundary_ == 0) return write_piece(channel, piece, error);
        append_piece(waiting_[channel], std::move(piece));
        return true;
    }
    ChannelPiece rest = split_piece(piece, boundary_ - written, written);
    if (!write_piece(channel, piece, error)) return false;
    if (!rest.samples.empty() || !rest.gaps.empty() || !rest.levels.empty())
        append_piece(waiting_[channel], std::move(rest));
    return true;
}

bool RotatingWriter::cut_due() const {
    if (boundary_ == 0) return false;
    std::optional<double> r = rate();
    const uint64_t second = r ? static_cast<uint64_t>(std::llround(*r)) : 0;
    // Without a rate, a channel that stopped holds the others back at most this far.
    const uint64_t lag = second ? second : 65536;
    uint64_t longest = 0;
    bool all_past = true;
    for (unsigned c : start_.channels) {
        auto w = waiting_.find(c);
        uint64_t past = w == waiting_.end() ? 0 : w->second.samples.size();
        longest = std::max(longest, past);
        if (past == 0 && next_sample_.at(c) < boundary_) all_past = false;
    }
    if (longest == 0) return false;
    return (all_past && longest >= second) || longest >= second + lag;
}

bool RotatingWriter::append(std::map<unsigned, ChannelPiece> &pieces, double run_seconds, std::string &error) {
    if (!writer_) {
        error = "the " + format_name(format_) + " recording is not open";
        return false;
    }
    settle_set_samples(run_seconds);
    std::map<unsigned, ChannelPiece> work = std::move(pieces);
    pieces.clear();
    for (;;) {
        for (auto &[channel, piece] : work)
            if (!write_before_boundary(channel, piece, error)) return false;
        if (!cut_due()) return true;
        if (!next_segment(run_seconds, error)) return false;
        boundary_ += set_samples_;
        work = std::move(waiting_);
        waiting_.clear();
    }
}

bool RotatingWriter::flush(std::string &error) {
    if (!writer_) return true;
    if (!writer_->flush(error)) return keep_only_flushed();
    flushed_ = segments_.back();
    return true;
}

bool RotatingWriter::finish(const SegmentEnd &end, std::string &error) {
    if (!writer_) return true;
    // Less than a second past the last boundary: the tail stays in the last set.
    bool ok = true;
    for (auto &[channel, piece] : waiting_) ok = ok && write_piece(channel, piece, error);
    waiting_.clear();
    std::string close_error;
    bool closed = close_writer(end, ok ? error : close_error);
    return ok && closed;
}

std::vector<std::string> RotatingWriter::current_files() const {
    return writer_ ? writer_->files() : std::vector<std::string>{};
}

} // namespace daq_acquire
