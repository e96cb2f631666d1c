// A run's publishing (see publishing.h).
#include "run/publishing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "publish/mqtt_target.h"
#include "json_text.h"

namespace daq_acquire {

using daq_tools::json_string;

namespace {

// Seconds given to the last messages (run end, final status) at the stop.
constexpr double kFinalDelivery = 3.0;

// run.json's text on one line: its line ends and indents are layout only
// (strings hold none: they are escaped).
std::string one_line(const std::string &text) {
    std::string out;
    bool skipping = false;
    for (char c : text) {
        if (c == '\n') {
            skipping = true;
            continue;
        }
        if (skipping && c == ' ') continue;
        if (skipping && !out.empty() && out.back() == ',') out += ' ';
        skipping = false;
        out += c;
    }
    return out;
}

} // namespace

StatusReport run_status(const Readers *readers, const SinkList &sinks, const daq_stats *stats, uint32_t capacity,
                        double elapsed, const std::string &run_dir) {
    StatusReport s;
    s.elapsed = elapsed;
    s.run_dir = run_dir;
    size_t channels = readers != nullptr ? readers->size() : DAQ_CHANNELS;
    for (size_t i = 0; i < channels; ++i) {
        unsigned channel = readers != nullptr ? readers->channel(i) : static_cast<unsigned>(i);
        if (readers != nullptr) {
            ReaderCounts counts = readers->counts(i);
            s.records += counts.stats.records();
            s.records_saved += counts.saved_records;
            s.records_not_saved += counts.unsaved_records;
            s.gaps += counts.stats.gaps() + counts.reconnect_missing_records;
        } else if (stats != nullptr) {
            s.records += stats->channel[channel].records_read;
        }
        if (stats != nullptr) {
            const daq_channel_stats &cs = stats->channel[channel];
            s.records_dropped += cs.records_dropped + cs.records_lost;
            s.write_errors += cs.dump_errors;
            if (capacity > 0) s.queue_fill = std::max(s.queue_fill, static_cast<double>(cs.queued) / capacity);
        }
    }
    if (stats != nullptr) {
        s.idle_ms = stats->data_idle_ms;
        s.data_connected = stats->data_connected != 0;
    }
    for (const auto &sink : sinks.sinks())
        for (const std::string &f : sink->current_files())
            s.files.push_back(f);
    std::error_code ec;
    std::filesystem::space_info space = std::filesystem::space(run_dir, ec);
    if (!ec) s.free_bytes = space.available;
    return s;
}

namespace {

// The broker's address and credentials from the options, or the usage error's exit code.
std::optional<int> broker_settings(const Options &opt, MqttSettings &settings) {
    std::string problem = parse_mqtt_url(opt.publish_url, settings.target);
    if (!problem.empty()) return usage_error("--publish: " + problem + ".");
    if (!opt.mqtt_cafile.empty() || !opt.mqtt_capath.empty()) settings.target.tls = true;
    if (!settings.target.user.empty()) {
        const char *password = std::getenv(opt.mqtt_password_env.c_str());
        if (password == nullptr || *password == '\0')
            return usage_error("no password for the broker user " + settings.target.user +
                               ": set the environment variable " + opt.mqtt_password_env +
                               " (or name another with --mqtt-password-env).");
        settings.password = password;
    }
    return std::nullopt;
}

} // namespace

std::optional<int> check_publish_options(const Options &opt) {
    if (opt.publish_url.empty()) return std::nullopt;
    MqttSettings settings;
    return broker_settings(opt, settings);
}

std::optional<int> Publishing::start(SinkList &sinks) {
    if (opt_.publish_url.empty()) return std::nullopt;
    MqttSettings settings;
    if (auto code = broker_settings(opt_, settings)) return code;
    settings.cafile = opt_.mqtt_cafile;
    settings.capath = opt_.mqtt_capath;
    settings.certfile = opt_.mqtt_certfile;
    settings.keyfile = opt_.mqtt_keyfile;
    settings.queue_limit = opt_.mqtt_queue;
    std::vector<ChannelLabel> labels;
    // Units where the channel setup gives them (the same rule as every sink's), counts otherwise.
    for (unsigned c : opt_.channels) {
        const daq_tools::ChannelSpec &spec = opt_.setup.channel(c);
        ChannelLabel label;
        label.channel = c;
        label.name = spec.display_name();
        label.quantity = spec.quantity;
        label.in_units = spec.in_units();
        label.unit = spec.output_unit();
        label.scale = spec.in_units() ? spec.scale : 1.0;
        label.offset = spec.in_units() ? spec.offset : 0.0;
        labels.push_back(label);
    }
    std::string device = topic_level(opt_.device_name.empty() ? opt_.host : opt_.device_name);
    publisher_ = std::make_unique<RunPublisher>(std::move(settings), device, std::move(labels), run_dir_);
    std::string error;
    if (!publisher_->start(error)) {
        publisher_.reset();
        std::fprintf(stderr, "daq-acquire: %s\n", error.c_str());
        return kExitFailure;
    }
    sinks.add(publisher_->make_sink());
    sinks_ = &sinks;
    return std::nullopt;
}

void Publishing::set_state(const std::string &state) {
    if (publisher_) publisher_->set_state(state);
}

void Publishing::event(const std::string &kind, const std::string &body) {
    if (publisher_) publisher_->event(kind, body);
}

void Publishing::update(const Readers *readers, const daq_stats *stats, double elapsed, bool final) {
    if (!publisher_) return;
    // Published once a second: a few updates a second are plenty.
    auto now = std::chrono::steady_clock::now();
    if (!final && now < next_update_) return;
    next_update_ = now + std::chrono::milliseconds(200);
    publisher_->update_status(run_status(readers, *sinks_, stats, opt_.capacity, elapsed, run_dir_));
}

void Publishing::run_started(const RunRecord &record) {
    if (!publisher_) return;
    publisher_->set_state("acquiring");
    publisher_->event("run_start", "\"run_dir\": " + json_string(run_dir_) +
                                       ", \"run\": " + one_line(run_json(record)));
}

void Publishing::finish(RunRecord &record, const std::string &stop_reason, double seconds, const Failures &failures) {
    if (!publisher_) return;
    RunRecord final_record = record;
    final_record.finished = true;
    final_record.stop_reason = stop_reason;
    final_record.end_time = std::time(nullptr);
    final_record.seconds = seconds;
    final_record.errors = failures.sentences();
    publisher_->event("run_end", "\"run_dir\": " + json_string(run_dir_) +
                                     ", \"run\": " + one_line(run_json(final_record)));
    PublishCounters counters = publisher_->finish(failures.any() ? "failed" : "stopped", kFinalDelivery);
    record.publish = publish_json(publisher_->address(), publisher_->device(), counters);
    if (counters.dropped > 0)
        std::fprintf(stderr, "daq-acquire: %llu of %llu publication(s) to the broker were dropped (broker slow or "
                             "away); the files are not affected.\n",
                     static_cast<unsigned long long>(counters.dropped),
                     static_cast<unsigned long long>(counters.posted));
    publisher_.reset();
}

} // namespace daq_acquire
