// A triggered run of daq-acquire (see triggered_run.h).
#include "capture/triggered_run.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "sinks/event_files.h"
#include "interrupt.h"
#include "run/stop_rules.h"
#include "capture/trigger_options.h"
#include "json_text.h"

namespace daq_acquire {

using daq_tools::json_string;

namespace {

using Clock = std::chrono::steady_clock;

// run.json's "capture": the settings and every event written so far.
std::string capture_json(const Options &opt, const daq_capture_config &c, const std::vector<std::string> &events,
                         uint64_t events_lost) {
    char rate[32] = "null";
    if (opt.rate) std::snprintf(rate, sizeof rate, "%.6g", *opt.rate);
    std::string channels;
    for (unsigned ch : opt.channels) channels += (channels.empty() ? "" : ", ") + std::to_string(ch);
    std::string out = "{\n    \"trigger\": " + json_string(opt.trigger.trigger) +
                      ", \"trigger_channel\": " + std::to_string(c.trigger_channel) + ", \"slope\": " +
                      json_string(slope_name(c.slope)) + ", \"level_counts\": " + std::to_string(c.level) +
                      ", \"hysteresis_counts\": " + std::to_string(c.hysteresis) + ",\n    \"pre_samples\": " +
                      std::to_string(c.pre_samples) + ", \"post_samples\": " + std::to_string(c.post_samples) +
                      ", \"holdoff_samples\": " + std::to_string(c.holdoff_samples) +
                      ", \"events_asked\": " + (c.events == 0 ? std::string("null") : std::to_string(c.events)) +
                      ", \"rate\": " + rate + ", \"channels\": [" + channels + "],\n    \"file_format\": " +
                      json_string("npy: int32 counts, one row per channel in the order of channels, one column per "
                                  "sample index from first_index on; -2147483648 where a window has no sample") +
                      ",\n    \"events_lost\": " + std::to_string(events_lost) + ",\n    \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? ",\n      " : "\n      ") + events[i];
    out += events.empty() ? "]\n  }" : "\n    ]\n  }";
    return out;
}

struct EventLog {
    std::vector<std::string> entries;
    uint64_t lost = 0;
};

// Writes one event's file and notes it; false (with the failure said) when
// the file cannot be written.
bool keep_event(const Options &opt, const daq_capture_event &event, const std::vector<int32_t> &samples,
                const std::string &out_dir, RunRecord &record, EventLog &log, Failures &failures,
                Publishing &publishing) {
    const std::string name = event_file_name(event.number);
    std::string error;
    if (!write_file_atomically(out_dir, name, event_npy(event, samples.data()), error)) {
        failures.fail(error + " The capture stopped there.");
        return false;
    }
    // With the setup's units for any of its channels, the event also in units, and the scale beside it.
    std::vector<RowScale> rows;
    bool in_units = false;
    for (uint32_t i = 0; i < event.window_count; ++i) {
        const daq_tools::ChannelSpec &spec = opt.setup.channel(event.window[i].channel);
        RowScale row;
        row.channel = event.window[i].channel;
        row.name = spec.display_name();
        if (spec.in_units()) row.unit = spec.unit, row.scale = spec.scale, row.offset = spec.offset, in_units = true;
        rows.push_back(row);
    }
    std::string extra;
    if (in_units) {
        const std::string units = event_units_file_name(event.number), sidecar = event_sidecar_name(event.number);
        if (!write_file_atomically(out_dir, units, event_units_npy(event, samples.data(), rows), error) ||
            !write_file_atomically(out_dir, sidecar, event_sidecar_json(event, name, units, rows), error)) {
            failures.fail(error + " The capture stopped there.");
            return false;
        }
        extra = ", \"units_file\": " + daq_tools::json_string(units) + ", \"scale_file\": " +
                daq_tools::json_string(sidecar);
    }
    log.entries.push_back(event_json(event, name, opt.rate, extra));
    log.lost = event.events_lost;
    publishing.event("trigger", "\"trigger\": " + log.entries.back());
    record.capture_json = capture_json(opt, *opt.capture, log.entries, log.lost);
    if (!write_file_atomically(out_dir, kRunFile, run_json(record), error, kRunFileReserve)) failures.fail(error);
    std::string flags;
    for (const std::string &f : capture_flag_names(event.flags)) flags += " " + f;
    char time_text[48] = "";
    if (opt.rate) std::snprintf(time_text, sizeof time_text, " (%.6f s)", static_cast<double>(event.trigger_index) / *opt.rate);
    std::printf("daq-acquire: event %llu: trigger index %llu%s of run %llu -> %s%s%s\n",
                static_cast<unsigned long long>(event.number), static_cast<unsigned long long>(event.trigger_index),
                time_text, static_cast<unsigned long long>(event.run), name.c_str(), flags.empty() ? "" : ", flags:",
                flags.c_str());
    std::fflush(stdout);
    return true;
}

} // namespace

bool ArmCapture::before_power_on(Session &session, std::vector<std::string> &errors) {
    const int32_t rc = daq_capture_arm(&config_, &session.handle());
    return session.send("daq_capture_arm",
                        {{"channel_mask", config_.channel_mask},
                         {"trigger_channel", config_.trigger_channel},
                         {"slope", config_.slope},
                         {"level", config_.level},
                         {"hysteresis", config_.hysteresis},
                         {"pre_samples", config_.pre_samples},
                         {"post_samples", config_.post_samples},
                         {"holdoff_samples", config_.holdoff_samples},
                         {"events", config_.events}},
                        rc, "arming the triggered capture", errors);
}

int run_triggered(const Options &opt, Session &session, SinkList &sinks, RunRecord &record,
                  const std::string &out_dir, Failures &failures, bool progress, Publishing &publishing) {
    const daq_capture_config &config = *opt.capture;
    const daq_handle &handle = session.handle();
    EventLog log;
    record.capture_json = capture_json(opt, config, log.entries, 0);
    std::vector<int32_t> samples(opt.channels.size() * (size_t{config.pre_samples} + config.post_samples));
    daq_capture_event event{};
    auto take = [&](int32_t timeout_ms) {
        event = daq_capture_event{};
        event.size = sizeof event;
        return daq_capture_wait(timeout_ms, &event, samples.data(), static_cast<uint32_t>(samples.size()), &handle);
    };
    auto rules = make_stop_rules(opt, 0, out_dir); // event files: no free-space floor here
    const Clock::time_point t0 = Clock::now();
    std::string reason;
    bool write_failed = false;
    while (reason.empty()) {
        daq_stats stats{};
        stats.size = sizeof stats;
        const bool have_stats = daq_get_stats(&stats) == DAQ_OK;
        RunView view;
        view.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        view.interrupts = daq_tools::interrupt_count();
        view.connected = daq_get_connect_status(&handle) == DAQ_OK;
        view.stats = have_stats ? &stats : nullptr;
        publishing.update(nullptr, view.stats, view.elapsed);
        if (auto cause = check_stop_rules(rules, view)) {
            reason = cause->reason;
            if (!cause->failure.empty()) failures.fail(cause->failure);
            if (cause->data_ended) failures.fail("The device ended the data connection after " +
                                                 std::to_string(log.entries.size()) + " event(s).");
            break;
        }
        if (progress) {
            std::fprintf(stderr, "\r\033[Karmed on channel %u: %zu event(s), %.0f s", config.trigger_channel,
                         log.entries.size(), view.elapsed);
            std::fflush(stderr);
        }
        const int32_t rc = take(200);
        if (progress) std::fprintf(stderr, "\r\033[K");
        if (rc == DAQ_OK) {
            if (!keep_event(opt, event, samples, out_dir, record, log, failures, publishing)) {
                reason = "an event file could not be written";
                write_failed = true;
            }
        } else if (rc == DAQ_ERR_DISARMED) {
            reason = "all " + std::to_string(config.events) + " events captured";
        } else if (rc == DAQ_ERR_ENDED || rc == DAQ_ERR_HANDLE) {
            reason = "data connection ended";
            failures.fail("The device ended the data connection after " + std::to_string(log.entries.size()) +
                          " event(s).");
        } else if (rc != DAQ_ERR_NO_DATA) {
            reason = "capture failed";
            failures.fail(std::string("Waiting for an event failed: ") + daq_strerror(rc));
        }
    }
    publishing.set_state("stopping");
    if (reason == "interrupted") {
        std::fprintf(stderr, "daq-acquire: stopping the capture...\n");
        std::fflush(stderr);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // Stop: windows still filling are dropped; events already complete are kept.
    daq_capture_disarm(&handle);
    while (!write_failed && take(0) == DAQ_OK)
        write_failed = !keep_event(opt, event, samples, out_dir, record, log, failures, publishing);
    std::vector<std::string> errors;
    const int32_t off = daq_power_config(0, &handle);
    if (daq_get_connect_status(&handle) == DAQ_OK || off == DAQ_OK)
        session.send("daq_power_config", {{"daq_status", 0}}, off, "stopping acquisition (power off)", errors);
    for (const std::string &e : errors) failures.fail(e);
    for (const std::string &e : sinks.close()) failures.fail(e);
    session.disconnect();
    if (log.lost > 0)
        failures.fail(std::to_string(log.lost) + " event(s) were dropped by the library before they were written.");
    record.capture_json = capture_json(opt, config, log.entries, log.lost);
    record.complete = !failures.any();
    publishing.finish(record, reason, elapsed, failures);
    finish_run_file(out_dir, record, reason, elapsed, failures);
    std::printf("daq-acquire: %zu event(s) captured into %s (stop: %s)%s\n", log.entries.size(), out_dir.c_str(),
                reason.c_str(), record.complete ? "" : "; see the messages above");
    return failures.any() ? kExitFailure : kExitOk;
}

} // namespace daq_acquire
