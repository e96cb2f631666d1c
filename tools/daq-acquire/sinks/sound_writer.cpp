// The RF64 and W64 file sets: one mono file of 24-bit PCM per channel
// (channels arrive on their own threads and can miss records of their own,
// so they are not interleaved into one file). The samples are the counts
// (a 24-bit sample is one count); the scale to units is in run.json and in
// a sidecar beside each file, "<file>.json" (name, unit, scale, offset,
// rate, first sample, and at the end the set's gaps), as daq-py's exports
// write it.
//
// A flush rewrites the header with the length written so far, so that a
// process killed at any moment leaves files that soxi and soundfile read up
// to the last flush.
#include "sinks/recording.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sndfile.h>

#include "json_text.h"
#include "sinks/recording_json.h"

namespace daq_acquire {

using daq_tools::json_number;
using daq_tools::json_string;

namespace {

class SoundWriter : public SegmentWriter {
  public:
    explicit SoundWriter(RecordingFormat format) : format_(format) {}
    ~SoundWriter() override {
        for (auto &[c, ch] : channels_)
            if (ch.file) sf_close(ch.file);
    }

    bool open(const SegmentStart &start, std::string &error) override {
        if (!start.declared_rate || *start.declared_rate < 1 || *start.declared_rate > 2147483647.0) {
            error = "The " + format_name(format_) + " recording needs the sample rate: give --rate HZ (1 or more).";
            return false;
        }
        directory_ = start.directory;
        setup_ = start.setup;
        rate_ = std::round(*start.declared_rate);
        for (unsigned c : start.channels) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_ch%02u", c);
            Channel ch;
            ch.name = start.base_name + suffix + format_extension(format_);
            std::string path = (std::filesystem::path(start.directory) / ch.name).string();
            std::error_code ec;
            if (std::filesystem::exists(path, ec)) {
                error = "The " + format_name(format_) + " recording " + path + " already exists.";
                return false;
            }
            SF_INFO info{};
            info.samplerate = static_cast<int>(std::lround(*start.declared_rate));
            info.channels = 1;
            info.format = (format_ == RecordingFormat::rf64 ? SF_FORMAT_RF64 : SF_FORMAT_W64) | SF_FORMAT_PCM_24;
            errno = 0;
            ch.file = sf_open(path.c_str(), SFM_WRITE, &info);
            if (!ch.file) {
                int saved = errno;
                error = "The " + format_name(format_) + " recording " + path + " could not be created (" +
                        (saved ? std::strerror(saved) : sf_strerror(nullptr)) + ").";
                return false;
            }
            ch.channel = c;
            ch.first_sample = start.first_sample.count(c) ? start.first_sample.at(c) : 0;
            channels_[c] = std::move(ch);
            if (!write_sidecar(channels_[c], error)) return false;
        }
        return true;
    }

    bool append(unsigned channel, const ChannelPiece &piece, std::string &error) override {
        auto it = channels_.find(channel);
        if (it == channels_.end() || piece.samples.empty()) return true;
        Channel &ch = it->second;
        ch.gaps.insert(ch.gaps.end(), piece.gaps.begin(), piece.gaps.end());
        // libsndfile takes full-scale 32-bit ints and keeps the top 24 bits.
        scratch_.resize(piece.samples.size());
        for (size_t i = 0; i < piece.samples.size(); ++i)
            scratch_[i] = static_cast<int>(static_cast<uint32_t>(piece.samples[i]) << 8);
        errno = 0;
        sf_count_t written = sf_writef_int(ch.file, scratch_.data(), static_cast<sf_count_t>(scratch_.size()));
        if (written != static_cast<sf_count_t>(scratch_.size())) {
            int saved = errno;
            error = "The " + format_name(format_) + " recording " + ch.name + " could not be written (" +
                    (saved ? std::strerror(saved) : sf_strerror(ch.file)) + ").";
            return false;
        }
        bytes_ += piece.samples.size() * 3;
        return true;
    }

    bool flush(std::string &error) override {
        for (auto &[c, ch] : channels_) {
            errno = 0;
            if (sf_command(ch.file, SFC_UPDATE_HEADER_NOW, nullptr, 0) != 0 || sf_error(ch.file) != SF_ERR_NO_ERROR) {
                error = "The " + format_name(format_) + " recording " + ch.name + " could not be flushed (" +
                        sf_strerror(ch.file) + ").";
                return false;
            }
        }
        return true;
    }

    bool close(const SegmentEnd &end, std::string &error) override {
        bool ok = true;
        measured_ = end.measured;
        for (auto &[c, ch] : channels_) {
            if (!ch.file) continue;
            if ((!ch.gaps.empty() || measured_.rate) && !write_sidecar(ch, error)) ok = false;
            if (sf_close(ch.file) != 0 && ok) {
                error = "The " + format_name(format_) + " recording " + ch.name + " could not be closed.";
                ok = false;
            }
            ch.file = nullptr;
        }
        return ok;
    }

    uint64_t bytes() const override { return bytes_; }
    std::vector<std::string> files() const override {
        std::vector<std::string> out;
        for (const auto &[c, ch] : channels_) out.push_back(ch.name);
        return out;
    }
    std::string channel_file(unsigned channel) const override {
        auto it = channels_.find(channel);
        return it == channels_.end() ? "" : it->second.name;
    }

  private:
    struct Channel {
        std::string name;
        unsigned channel = 0;
        uint64_t first_sample = 0;
        std::vector<Gap> gaps;
        SNDFILE *file = nullptr;
    };

    // What turns the file's counts into units, and where its gaps are (sample indices in the run).
    bool write_sidecar(const Channel &ch, std::string &error) const {
        daq_tools::ChannelSpec none;
        none.channel = ch.channel;
        const daq_tools::ChannelSpec &spec = setup_ ? setup_->channel(ch.channel) : none;
        std::string gaps;
        for (const Gap &g : ch.gaps)
            gaps += std::string(gaps.empty() ? "" : ", ") + "{\"sample_index\": " + std::to_string(g.sample_index) +
                    ", \"missing_records\": " + std::to_string(g.missing_records) + gap_cause_members(g) + "}";
        std::string text = "{\"file\": " + json_string(ch.name) + ", \"channel\": " + std::to_string(ch.channel) +
                           ", \"name\": " + json_string(spec.display_name()) +
                           ", \"quantity\": " + json_string(spec.quantity) +
                           ", \"unit\": " + json_string(spec.output_unit()) +
                           ", \"values\": \"24-bit PCM counts; value = counts * scale + offset in unit\"" +
                           ", \"scale\": " + json_number(spec.in_units() ? spec.scale : 1.0) +
                           ", \"offset\": " + json_number(spec.in_units() ? spec.offset : 0.0) +
                           ", \"sample_rate\": " + json_number(rate_) +
                           (measured_.rate ? ", \"measured_sample_rate\": " + json_number(*measured_.rate) +
                                                 ", \"measured_rate_basis\": " + json_string(measured_.basis)
                                           : std::string()) +
                           ", \"first_sample\": " + std::to_string(ch.first_sample) + ", \"gaps\": [" + gaps + "]}\n";
        std::string path = (std::filesystem::path(directory_) / (ch.name + ".json")).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            error = "The " + format_name(format_) + " recording's sidecar " + path + " could not be written.";
            return false;
        }
        return true;
    }

    std::string directory_;
    const daq_tools::ChannelSetup *setup_ = nullptr;
    double rate_ = 0;
    MeasuredRate measured_; // known once the set closes
    RecordingFormat format_;
    std::map<unsigned, Channel> channels_;
    std::vector<int> scratch_;
    uint64_t bytes_ = 0;
};

} // namespace

std::unique_ptr<SegmentWriter> make_sound_writer(RecordingFormat format) {
    return std::make_unique<SoundWriter>(format);
}

} // namespace daq_acquire
