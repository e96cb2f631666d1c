// Channel lists, statistics and the summary of daq-acquire.
#include "run/acquire_report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "cli_values.h"

namespace daq_acquire {

int32_t signed24(uint32_t sample) {
    int32_t v = static_cast<int32_t>(sample & 0x00FFFFFFu);
    return (v & 0x00800000) != 0 ? v - 0x01000000 : v;
}

std::optional<std::vector<unsigned>> parse_channel_list(const std::string &text, std::string &error) {
    std::vector<bool> chosen(DAQ_CHANNELS, false);
    if (daq_tools::lower(daq_tools::trim(text)) == "all") {
        std::vector<unsigned> all;
        for (unsigned c = 0; c < DAQ_CHANNELS; ++c) all.push_back(c);
        return all;
    }
    auto number = [&](const std::string &untrimmed, unsigned &out) {
        std::string part = daq_tools::trim(untrimmed);
        if (part.empty() || part.size() > 2 ||
            !std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            error = "'" + part + "' is not a channel number";
            return false;
        }
        out = static_cast<unsigned>(std::stoul(part));
        if (out >= DAQ_CHANNELS) {
            error = "channel " + part + " does not exist (channels are 0 to 11)";
            return false;
        }
        return true;
    };
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item =
            daq_tools::trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        size_t dash = item.find('-');
        unsigned first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!number(item, first)) return std::nullopt;
            last = first;
        } else {
            if (!number(item.substr(0, dash), first) || !number(item.substr(dash + 1), last)) return std::nullopt;
            if (last < first) {
                error = "range '" + item + "' runs backwards";
                return std::nullopt;
            }
        }
        for (unsigned c = first; c <= last; ++c) chosen[c] = true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::vector<unsigned> out;
    for (unsigned c = 0; c < DAQ_CHANNELS; ++c)
        if (chosen[c]) out.push_back(c);
    return out;
}


void ChannelStats::add(const daq_channel_record &record) {
    if (record.channel_num != channel_) ++foreign_;
    ++records_;
    uint32_t n = std::min<uint32_t>(record.sample_count, DAQ_SAMPLES_PER_RECORD);
    for (uint32_t i = 0; i < n; ++i) {
        int32_t v = signed24(record.samples[i]);
        if (samples_ == 0) {
            min_ = max_ = v;
        } else {
            min_ = std::min(min_, v);
            max_ = std::max(max_, v);
        }
        ++samples_;
        sum_ += v;
        sum_squares_ += static_cast<double>(v) * v;
    }
}

void ChannelStats::set_stream_facts(const daq_stream_facts &facts) {
    gaps_ = facts.total_missing_records;
    step_ = facts.step;
}

double ChannelStats::mean() const { return samples_ == 0 ? 0.0 : sum_ / static_cast<double>(samples_); }

double ChannelStats::rms() const {
    return samples_ == 0 ? 0.0 : std::sqrt(sum_squares_ / static_cast<double>(samples_));
}

uint64_t records_not_saved(const ChannelSummary &c) { return c.dropped + c.unsaved_records + c.left_in_queue; }

std::string fit_line(const std::string &line, int columns) {
    if (columns <= 0 || line.size() <= static_cast<size_t>(columns)) return line;
    return line.substr(0, static_cast<size_t>(columns));
}

ChannelValues channel_values(const ChannelSummary &c) {
    const ChannelStats &s = c.stats;
    ChannelValues v{static_cast<double>(s.min()), static_cast<double>(s.max()), s.mean(), s.rms()};
    if (c.unit.empty()) return v;
    // A negative scale swaps the ends; the mean square of a*x + b is a^2 ms + 2ab mean + b^2.
    double low = v.min * c.scale + c.offset, high = v.max * c.scale + c.offset;
    double mean_square = c.scale * c.scale * v.rms * v.rms + 2 * c.scale * c.offset * v.mean + c.offset * c.offset;
    return ChannelValues{std::min(low, high), std::max(low, high), v.mean * c.scale + c.offset,
                         std::sqrt(std::max(0.0, mean_square))};
}

std::string format_summary(const std::vector<ChannelSummary> &channels, double seconds, int columns,
                           const std::string &metadata_file) {
    char line[512];
    std::vector<std::string> rows;
    std::vector<std::string> files_of;
    bool units = false;
    for (const ChannelSummary &c : channels) units = units || !c.unit.empty();
    std::snprintf(line, sizeof line, "%7s %8s %10s %8s %8s %10s %9s %7s %5s", "channel", "records", "samples", "min",
                  "max", "mean", "rms", "dropped", "gaps");
    if (units)
        std::snprintf(line, sizeof line, "%7s %8s %10s %10s %10s %10s %10s %-8s %7s %5s", "channel", "records",
                      "samples", "min", "max", "mean", "rms", "unit", "dropped", "gaps");
    rows.push_back(line);
    files_of.push_back("dump file");
    uint64_t records = 0, samples = 0, dropped = 0, gaps = 0, not_saved = 0, while_away = 0;
    for (const ChannelSummary &c : channels) {
        const ChannelStats &s = c.stats;
        std::string files;
        for (const std::string &f : c.dump_files) files += (files.empty() ? "" : ", ") + f;
        if (files.empty()) files = "-";
        if (units) {
            ChannelValues v = channel_values(c);
            std::string unit = c.unit.empty() ? "counts" : c.unit;
            if (s.samples() > 0)
                std::snprintf(line, sizeof line, "%7u %8" PRIu64 " %10" PRIu64 " %10.5g %10.5g %10.5g %10.5g %-8s %7" PRIu64
                              " %5" PRIu64, c.channel, c.saved_records, c.saved_samples, v.min, v.max, v.mean, v.rms,
                              unit.c_str(), c.dropped, c.gaps);
            else
                std::snprintf(line, sizeof line, "%7u %8" PRIu64 " %10" PRIu64 " %10s %10s %10s %10s %-8s %7" PRIu64
                              " %5" PRIu64, c.channel, c.saved_records, c.saved_samples, "-", "-", "-", "-",
                              unit.c_str(), c.dropped, c.gaps);
        } else if (s.samples() > 0) {
            std::snprintf(line, sizeof line, "%7u %8" PRIu64 " %10" PRIu64 " %8d %8d %10.1f %9.1f %7" PRIu64
                          " %5" PRIu64, c.channel, c.saved_records, c.saved_samples, s.min(), s.max(), s.mean(),
                          s.rms(), c.dropped, c.gaps);
        } else {
            std::snprintf(line, sizeof line, "%7u %8" PRIu64 " %10" PRIu64 " %8s %8s %10s %9s %7" PRIu64 " %5" PRIu64,
                          c.channel, c.saved_records, c.saved_samples, "-", "-", "-", "-", c.dropped, c.gaps);
        }
        rows.push_back(line);
        files_of.push_back(files);
        records += c.saved_records;
        samples += c.saved_samples;
        dropped += c.dropped;
        gaps += c.gaps;
        while_away += c.reconnect_missing;
        not_saved += records_not_saved(c);
    }
    bool with_files = true;
    if (columns > 0)
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].size() + 2 + files_of[i].size() > static_cast<size_t>(columns)) with_files = false;
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i)
        out += fit_line(with_files ? rows[i] + "  " + files_of[i] : rows[i], columns) + "\n";
    double rate = seconds > 0 ? static_cast<double>(samples) / seconds : 0.0;
    std::snprintf(line, sizeof line, "%7s %8" PRIu64 " %10" PRIu64 "   in %.1f s, %.0f samples/s saved", "total",
                  records, samples, seconds, rate);
    out += fit_line(line, columns) + "\n";
    std::snprintf(line, sizeof line, "%7s %" PRIu64 " records dropped by the library, %" PRIu64 " gaps, %" PRIu64
                  " records not saved", "lost:", dropped, gaps, not_saved);
    out += fit_line(line, columns) + "\n";
    if (while_away > 0) {
        std::snprintf(line, sizeof line, "%7s about %" PRIu64 " records missing while the connection was lost", "",
                      while_away);
        out += fit_line(line, columns) + "\n";
    }
    if (!with_files) out += fit_line("dump files: see " + metadata_file, columns) + "\n";
    return out;
}

std::string gaps_note(const std::vector<ChannelSummary> &channels) {
    uint32_t step = 0;
    for (const ChannelSummary &c : channels) step = std::max(step, c.stats.step());
    std::string note = "gaps: records missing by the frame counter, assuming frame head word 0 counts\n"
                       "      frames and one frame carries up to 6 channels";
    if (step > 0) note += " (here it advanced by " + std::to_string(step) + " a record)";
    return note + "\n";
}

} // namespace daq_acquire
