// run.json's members of the recordings (see recording_json.h).
#include "sinks/recording_json.h"

#include <cmath>
#include <cstdio>

#include "json_text.h"
#include "time_stamps.h"

namespace daq_acquire {

using daq_tools::json_number;
using daq_tools::json_string;
using daq_tools::utc_iso8601;

namespace {

std::string time_text(std::time_t when) { return json_string(utc_iso8601(when)); }

// What the channel's setup asks the levels stage for, as the Python reader keeps it (ChannelSpec.levels).
std::string levels_setup_json(const daq_tools::ChannelSpec &s) {
    const daq_tools::LevelsSpec &l = s.levels;
    auto numbers = [](const std::vector<double> &values) {
        std::string out;
        for (double v : values) out += (out.empty() ? "" : ", ") + json_number(v);
        return "[" + out + "]";
    };
    const char *integrate = l.integrate == daq_tools::Integration::velocity       ? "velocity"
                            : l.integrate == daq_tools::Integration::displacement ? "displacement"
                                                                                  : "";
    return "{\"integrate\": " + json_string(integrate) + ", \"integrate_corner\": " + json_number(l.integrate_corner_hz) +
           ", \"bands\": " + std::to_string(l.bands) + ", \"bands_low\": " + json_number(l.bands_low_hz) +
           ", \"bands_high\": " + json_number(l.bands_high_hz) + ", \"weighting\": " +
           json_string(l.weighting ? std::string(1, l.weighting) : "") + ", \"time_weighting\": " +
           json_string(std::string(1, l.time_weighting)) + ", \"severity\": " + json_string(l.severity_preset) +
           ", \"severity_limits\": " + numbers(l.severity_limits) + ", \"severity_band\": " +
           numbers({l.severity_low_hz, l.severity_high_hz}) + ", \"reference\": " + json_number(s.level_reference()) +
           ", \"period\": " + json_number(l.period_s) + ", \"unit\": " + json_string(s.level_unit()) + "}";
}

} // namespace

std::string channel_setup_json(const daq_tools::ChannelSetup &setup) {
    std::string channels;
    for (const daq_tools::ChannelSpec &s : setup.channels) {
        if (!s.listed) continue;
        channels += std::string(channels.empty() ? "\n" : ",\n") + "    {\"channel\": " + std::to_string(s.channel) +
                    ", \"name\": " + json_string(s.name) + ", \"quantity\": " + json_string(s.quantity) +
                    ", \"unit\": " + json_string(s.unit) + ", \"sensitivity\": " + json_number(s.sensitivity) +
                    ", \"sensitivity_unit\": " + json_string(s.sensitivity_unit) +
                    ", \"volts_per_count\": " + json_number(s.volts_per_count) +
                    ", \"offset\": " + json_number(s.offset) +
                    ", \"iepe\": " + (s.iepe ? (*s.iepe ? "true" : "false") : "null") +
                    ", \"coupling\": " + (s.coupling ? std::to_string(*s.coupling) : "null") +
                    ", \"sensor_model\": " + json_string(s.sensor_model) +
                    ", \"sensor_serial\": " + json_string(s.sensor_serial) +
                    ", \"calibration_date\": " + json_string(s.calibration_date) +
                    ", \"scale\": " + json_number(s.scale) + ", \"output_unit\": " + json_string(s.output_unit()) +
                    (s.levels.any() ? ", \"levels\": " + levels_setup_json(s) : std::string()) + "}";
    }
    return "{\"file\": " + json_string(setup.source) +
           ", \"volts_per_count\": " + json_number(setup.default_volts_per_count) +
           ", \"period\": " + json_number(setup.default_period_s) + ", \"channels\": [" +
           channels + (channels.empty() ? "]}" : "\n  ]}");
}

std::string gap_cause_members(const Gap &gap) {
    return ", \"cause\": " + json_string(gap_cause_name(gap.cause)) +
           ", \"estimated\": " + (gap.estimated ? "true" : "false") +
           ", \"seconds\": " + (gap.cause == GapCause::reconnect ? json_number(gap.seconds) : "null");
}

std::string gaps_json(const std::vector<Gap> &gaps) {
    std::string out;
    for (const Gap &g : gaps)
        out += std::string(out.empty() ? "\n" : ",\n") + "    {\"channel\": " + std::to_string(g.channel) +
               ", \"sample_index\": " + std::to_string(g.sample_index) +
               ", \"missing_records\": " + std::to_string(g.missing_records) +
               ", \"frame_head0_before\": " + std::to_string(g.frame_head0_before) +
               ", \"frame_head0_after\": " + std::to_string(g.frame_head0_after) + gap_cause_members(g) + "}";
    return "[" + out + (out.empty() ? "]" : "\n  ]");
}

std::string recordings_json(const std::vector<const RecordingSink *> &sinks) {
    std::string out;
    for (const RecordingSink *sink : sinks) {
        std::string segments;
        for (const SegmentRecord &segment : sink->segments()) {
            std::string files, channels;
            for (const std::string &f : segment.files) files += (files.empty() ? "" : ", ") + json_string(f);
            for (const auto &[c, name] : segment.channel_file) {
                auto first = segment.first_sample.find(c);
                auto samples = segment.samples.find(c);
                channels += std::string(channels.empty() ? "" : ", ") + "{\"channel\": " + std::to_string(c) +
                            ", \"file\": " + json_string(name) + ", \"first_sample\": " +
                            std::to_string(first == segment.first_sample.end() ? 0 : first->second) +
                            ", \"samples\": " + std::to_string(samples == segment.samples.end() ? 0 : samples->second) +
                            "}";
            }
            segments += std::string(segments.empty() ? "\n" : ",\n") + "      {\"index\": " +
                        std::to_string(segment.index) + ", \"start_time\": " + time_text(segment.start_time) +
                        ", \"files\": [" + files + "],\n       \"channels\": [" + channels + "]}";
        }
        std::string values = sink->format() == RecordingFormat::h5
                                 ? "int32 counts; units from each dataset's scale_factor and add_offset"
                                 : "24-bit PCM counts (one count per step of the 24-bit sample); units from channel_setup "
                                   "(scale, offset)";
        out += std::string(out.empty() ? "\n" : ",\n") + "    {\"format\": " + json_string(format_name(sink->format())) +
               ", \"values\": " + json_string(values) + ", \"segments\": [" + segments +
               (segments.empty() ? "]}" : "\n    ]}");
    }
    return "[" + out + (out.empty() ? "]" : "\n  ]");
}

std::string rate_warning(std::optional<double> declared, const MeasuredRate &measured) {
    if (!declared || !measured.rate || *measured.rate <= 0) return "";
    double off = (*declared / *measured.rate - 1.0) * 100.0;
    if (std::fabs(off) <= 1.0) return "";
    char text[256];
    std::snprintf(text, sizeof text,
                  "The declared rate of %.6g Hz is %.1f %% off the rate measured over the run, %.6g Hz (%s); check "
                  "--rate against the device's setting.",
                  *declared, off, *measured.rate, measured.basis.c_str());
    return text;
}

} // namespace daq_acquire
