// daq-acquire's command line (see options.h).
#include "run/options.h"

#include "levels/levels_stage.h"
#include "json_text.h"

#include "run/sizes.h"

#include <cstdio>
#include <filesystem>
#include <tuple>

#include <CLI/CLI.hpp>

#include "run/acquire_report.h"
#include "cli_checks.h"
#include "cli_usage.h"
#include "cli_values.h"
#include "daq_sdk_ext.h"
#include "publish/mqtt_target.h"

namespace daq_acquire {

using daq_tools::json_number;

namespace {

using daq_tools::decimal_check;
using daq_tools::integer_check;
using daq_tools::sentence_check;

const char *kDescription =
    "daq-acquire connects to the 12-channel acquisition device (or daq-sim), sends the device settings given, "
    "enables the selected channels, starts acquisition and reads every selected channel on a thread of its own "
    "until the time or record limit, Ctrl-C or the end of the data connection. It then switches acquisition off, "
    "saves every record still queued, disconnects and prints a summary per channel. The library writes the samples "
    "to dump files data_ch<channel>_<time>.txt in the output directory (--format hex, the default); --format h5, "
    "rf64 or w64 record into recording files of those formats instead or as well; run.json there records the run.";

const char *kFooter =
    "Device settings (sent before acquisition starts, in this order, and recorded in run.json; the values mean "
    "what the device defines):\n"
    "  --buffer N               daq_buffer_config: wire field \"buffer\" = N x 0.125\n"
    "  --mode-ab A,B            daq_mode_config: wire fields \"sample_A\", \"sample_B\"\n"
    "  --sample-mode M:CH       daq_sample_config per channel: wire field \"mode\"\n"
    "  --voltage-current V:CH   daq_collect_voltage_current_config per channel: wire field \"voltage_current\"\n"
    "  --iepe on|off:CH         daq_iepe_coupling_config per channel: wire field \"iepe\"\n"
    "  --coupling N:CH          daq_iepe_coupling_config coupling_mode 0-3: bit 0 is wire field \"coupling\",\n"
    "                           bit 1 \"voltage_current\"; a channel named in only one of --iepe and --coupling\n"
    "                           gets iepe off or coupling mode 0 for the other value.\n"
    "  CH is a channel list such as 0-3,6 or all; each option can be given more than once.\n"
    "Files (see the README's Recordings section):\n"
    "  --format h5              recording.h5: per channel an int32 dataset of counts with units, scale_factor and\n"
    "                           add_offset attributes, each record's head words, a min/max envelope, and a gaps\n"
    "                           table; --compress shuffles and deflates the samples and records\n"
    "  --format rf64|w64        recording_chNN.rf64/.w64: 24-bit PCM counts, one file per channel (needs --rate)\n"
    "  --setup FILE             channel setup (TOML): names, units, sensitivities, IEPE and coupling (sent to the\n"
    "                           device like --iepe/--coupling, which must agree with it)\n"
    "  --rate HZ                the sample rate as set on the device; the measured one is stored too\n"
    "  --rotate 10m|1h|2GB      a new file set at each boundary (not for hex), listed in run.json in order\n"
    "  Files are flushed about once a second: a run killed at any moment leaves readable files.\n"
    "The password is read from the environment variable named by --password-env (DAQ_PASSWORD), or asked for "
    "without echo when standard input is a terminal; an empty password is refused.\n"
    "Without --records and --seconds, daq-acquire runs for 5 seconds; --seconds 0 runs until Ctrl-C. Ctrl-C stops "
    "and saves what is queued; a second Ctrl-C stops at once without saving the queued records.\n"
    "Triggered capture (--trigger): the library watches the trigger channel and cuts a window of every selected "
    "channel around each crossing, --pre before the trigger sample and --post from it on; each event goes to "
    "event_NNNNNN.npy (int32 counts, a row per channel) and into run.json's \"capture\" with its trigger index "
    "(samples since the run began), time and flags. No dump files are written. Times need --rate.\n"
    "With --reconnect, a connection the device drops (a restart, missed keep-alives) is made again with a backoff "
    "(1 s doubling to 10 s) until the run's time or record limit or Ctrl-C; the device is configured again and the "
    "run goes on in the same files, the time without connection marked in each as a gap of the samples estimated "
    "from the rate (--rate, else the measured one) and listed in run.json's \"reconnects\". Not with --trigger.\n"
    "An output directory that already holds a run (run.json) is refused: give each run a directory of its own.\n"
    "The run stops before the output's file system has less than --min-free left, and at the first failed write "
    "unless --on-write-error continue is given.\n"
    "Exit codes: 0 every record received was saved (run.json says \"complete\": true), 1 a failure (explained on "
    "standard error), 2 bad arguments, no password or an output directory that holds a run, 3 records dropped or "
    "missing but the run otherwise went as asked (0 with --allow-loss, 1 with --fail-on-loss), 4 stopped for the "
    "files: free space below --min-free or a failed write, 130 interrupted before the acquisition began or by a "
    "second Ctrl-C.";

// Reads each "VALUE:CHANNELS" text, already checked, into out.
void read_settings(const std::vector<std::string> &texts, bool is_switch, int64_t min, int64_t max,
                   std::vector<ChannelSetting> &out) {
    for (const std::string &t : texts) {
        ChannelSetting cs;
        parse_channel_setting(t, is_switch, min, max, cs);
        out.push_back(cs);
    }
}

// The trigger channel's units, from the channel setup (none: counts).
TriggerScale trigger_scale(const Options &opt) {
    TriggerScale scale;
    TriggerSpec spec;
    if (!parse_trigger_spec(opt.trigger.trigger, spec).empty() || spec.channel >= opt.setup.channels.size()) return scale;
    const daq_tools::ChannelSpec &channel = opt.setup.channels[spec.channel];
    if (!channel.in_units()) return scale;
    scale.unit = channel.unit;
    scale.scale = channel.scale;
    scale.offset = channel.offset;
    return scale;
}

// The formats, the setup file, the rate and the rotation, checked together.
std::optional<int> read_file_options(Options &opt) {
    if (!opt.format_texts.empty()) {
        opt.hex = false;
        for (const std::string &text : opt.format_texts) {
            std::string name = daq_tools::lower(daq_tools::trim(text));
            if (name == "hex") {
                opt.hex = true;
                continue;
            }
            std::optional<RecordingFormat> format;
            for (RecordingFormat f : {RecordingFormat::h5, RecordingFormat::rf64, RecordingFormat::w64})
                if (name == format_name(f) || (f == RecordingFormat::h5 && (name == "hdf5" || name == "hdf")))
                    format = f;
            if (!format) return usage_error("--format '" + text + "' is not a format: give hex, h5, rf64 or w64.");
            if (!format_available(*format))
                return usage_error("--format " + name + ": this build of daq-acquire cannot write " + name +
                                   " files (the Windows build has no HDF5: record with rf64, w64 or hex and "
                                   "convert with daq-py, or record on Linux; see docs/windows.md).");
            bool seen = false;
            for (RecordingFormat f : opt.recordings) seen = seen || f == *format;
            if (!seen) opt.recordings.push_back(*format);
        }
    }
    if (!opt.rotate_text.empty()) {
        std::string error;
        opt.rotation = *parse_rotation(opt.rotate_text, error);
        if (opt.hex)
            return usage_error("--rotate applies to h5, rf64 and w64 files; the library's dump files (hex) are not "
                               "rotated. Give --format h5 (or rf64, w64) without hex.");
    }
    if (opt.compress) {
        bool h5 = false;
        for (RecordingFormat f : opt.recordings) h5 = h5 || f == RecordingFormat::h5;
        if (!h5)
            return usage_error("--compress applies to h5 files (rf64, w64 and the dump files are written as they "
                               "are): give --format h5.");
    }
    for (RecordingFormat f : opt.recordings)
        if (f != RecordingFormat::h5 && !opt.rate)
            return usage_error("--format " + format_name(f) + " needs the sample rate: give --rate HZ as set on the "
                               "device.");
    if (opt.setup_path.empty()) return std::nullopt;
    std::vector<std::string> errors;
    if (!daq_tools::load_channel_setup(opt.setup_path, opt.setup, errors)) {
        for (const std::string &e : errors) std::fprintf(stderr, "daq-acquire: %s\n", e.c_str());
        return usage_error("the channel setup file " + opt.setup_path + " cannot be used (" +
                           std::to_string(errors.size()) + " problem" + (errors.size() == 1 ? "" : "s") + " above).");
    }
    for (const std::string &w : opt.setup.warnings) std::fprintf(stderr, "daq-acquire: %s\n", w.c_str());
    // IEPE and coupling of the file go to the device through the same
    // settings as --iepe and --coupling; the two must not disagree.
    auto last_value = [](const std::vector<ChannelSetting> &list, unsigned c) -> std::optional<int32_t> {
        std::optional<int32_t> v;
        for (const ChannelSetting &cs : list)
            for (unsigned x : cs.channels)
                if (x == c) v = cs.value;
        return v;
    };
    for (const daq_tools::ChannelSpec &spec : opt.setup.channels) {
        if (!spec.listed) continue;
        std::string where = opt.setup_path + ":" + std::to_string(spec.line);
        if (spec.iepe) {
            auto given = last_value(opt.iepe, spec.channel);
            if (given && *given != (*spec.iepe ? 1 : 0))
                return usage_error("channel " + std::to_string(spec.channel) + ": --iepe " + (*given ? "on" : "off") +
                                   " disagrees with iepe = " + (*spec.iepe ? "true" : "false") + " in " + where + ".");
            if (!given) opt.iepe.push_back(ChannelSetting{*spec.iepe ? 1 : 0, {spec.channel}});
        }
        if (spec.coupling) {
            auto given = last_value(opt.coupling, spec.channel);
            if (given && *given != *spec.coupling)
                return usage_error("channel " + std::to_string(spec.channel) + ": --coupling " +
                                   std::to_string(*given) + " disagrees with coupling = " +
                                   std::to_string(*spec.coupling) + " in " + where + ".");
            if (!given) opt.coupling.push_back(ChannelSetting{*spec.coupling, {spec.channel}});
        }
    }
    // Levels are worked out at the declared rate: each processor is made
    // once here, so that a band or a corner the rate cannot have is said now.
    if (LevelsStage::wanted(opt.setup, opt.channels)) {
        if (!opt.trigger.trigger.empty()) {
            std::fprintf(stderr, "daq-acquire: note: a triggered run (--trigger) keeps windows, not a continuous "
                                 "signal: the levels the channel setup asks for are worked out in continuous runs "
                                 "only.\n");
        } else if (!opt.rate) {
            std::fprintf(stderr, "daq-acquire: note: the channel setup %s asks for levels (bands, weighting or "
                                 "severity), which need the sample rate: give --rate HZ as set on the device to have "
                                 "them; this run works out none.\n",
                         opt.setup_path.c_str());
        } else {
            LevelsStage check(opt.setup, opt.channels, *opt.rate);
            errors.clear();
            if (!check.prepare(errors)) {
                for (const std::string &e : errors) std::fprintf(stderr, "daq-acquire: %s\n", e.c_str());
                return usage_error("the levels the channel setup asks for cannot be had at --rate " +
                                   json_number(*opt.rate) + " (" + std::to_string(errors.size()) + " problem" +
                                   (errors.size() == 1 ? "" : "s") + " above).");
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::string tool_version() { return DAQ_TOOLS_VERSION; }

std::string parse_channel_setting(const std::string &text, bool switch_value, int64_t min, int64_t max,
                                  ChannelSetting &out) {
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return "'" + text + "' needs the form VALUE:CHANNELS, for example " + (switch_value ? "on:0-3" : "1:0-3");
    std::string value = text.substr(0, colon);
    if (switch_value) {
        auto v = daq_tools::parse_switch(value);
        if (!v) return "'" + value + "' is not on or off";
        out.value = *v;
    } else {
        auto v = daq_tools::parse_integer(value, min, max);
        if (!v) return daq_tools::integer_problem(value, min, max);
        out.value = static_cast<int32_t>(*v);
    }
    std::string error;
    auto channels = parse_channel_list(text.substr(colon + 1), error);
    if (!channels) return error;
    if (channels->empty()) return "no channel given";
    out.channels = *channels;
    return "";
}

int usage_error(const std::string &sentence) {
    std::fprintf(stderr, "daq-acquire: %s\ndaq-acquire --help lists every option.\n", sentence.c_str());
    return kExitUsage;
}

// 16 to the library's maximum; below 16 the sentence says why 16 is the least.
std::string capacity_problem(const std::string &text) {
    std::string problem = daq_tools::integer_problem(text, kMinCapacity, DAQ_MAX_RECORDS);
    if (!problem.empty() && daq_tools::parse_integer(text, INT64_MIN, kMinCapacity - 1))
        problem = "'" + daq_tools::trim(text) + "' is too small: a queue must hold at least " +
                  std::to_string(kMinCapacity) + " records (one data packet), or records are dropped within every "
                  "packet";
    return problem;
}

std::optional<int> parse_options(int argc, char **argv, Options &opt) {
    CLI::App app{kDescription, "daq-acquire"};
    app.footer(kFooter);
    daq_tools::prefix_usage_errors(app, "daq-acquire");
    app.get_formatter()->column_width(30);
    app.set_version_flag("--version",
                         [] { return "daq-acquire " + tool_version() + " (library daq_sdk " + daq_version() + ")"; });
    app.add_option("-H,--host", opt.host, "device address: dotted-decimal IPv4 or a host name")->capture_default_str();
    app.add_option("-p,--port", opt.port, "data port of the device")
        ->capture_default_str()
        ->check(integer_check(1, 65535));
    app.add_option("-u,--user", opt.user, "user name for the login")->capture_default_str();
    app.add_option("--password-env", opt.password_env, "environment variable holding the password")
        ->capture_default_str();
    app.add_option("-c,--channels", opt.channels_text, "channels to acquire: all, or a list such as 0,3,6-8")
        ->capture_default_str()
        ->check(sentence_check([](const std::string &text) {
            std::string error;
            return parse_channel_list(text, error) ? std::string() : error;
        }));
    app.add_option("-n,--records", opt.records, "records to read per channel, then stop (0: no limit)")
        ->capture_default_str()
        ->check(integer_check(0, INT64_MAX / 2));
    app.add_option("-t,--seconds", opt.seconds, "seconds to acquire (0: until Ctrl-C)")
        ->check(decimal_check(0, "seconds"));
    app.add_option("-b,--batch", opt.batch, "records asked for per read")
        ->capture_default_str()
        ->check(integer_check(1, DAQ_MAX_RECORDS));
    app.add_option("-q,--capacity", opt.capacity,
                   "records each channel queue keeps before dropping the oldest (16 or more)")
        ->capture_default_str()
        ->check(sentence_check(capacity_problem));
    app.add_option("-o,--output", opt.output, "directory for the dump files and run.json (created if missing)")
        ->capture_default_str();
    app.add_option("--library-log", opt.library_log,
                   "file in the output directory for the library's log lines; - leaves them on standard output")
        ->capture_default_str();
    app.add_option("--idle-timeout", opt.idle_timeout, "seconds without any data packet before giving up")
        ->capture_default_str()
        ->check(decimal_check(0.1, "seconds"));
    app.add_flag("--no-progress", opt.no_progress, "no live progress line, even on a terminal");
    app.add_flag("--fail-on-loss", opt.fail_on_loss,
                 "exit with 1 (not 3) when records were dropped by the queue or are missing by the frame counter");
    app.add_flag("--allow-loss", opt.allow_loss,
                 "exit with 0 (not 3) when records were dropped or are missing but nothing else went wrong");
    app.add_option("--min-free", opt.min_free_text,
                   "stop before the output's file system has less free: a size (500M, 2G) or a percentage "
                   "(default 1G or 2%, whichever is less; 0: no limit)")
        ->check(sentence_check([](const std::string &text) {
            std::string error;
            return parse_size(text, 100, error) ? std::string() : error;
        }));
    std::string on_write_error = "stop";
    app.add_option("--on-write-error", on_write_error,
                   "stop: end the run at the first failed write; continue: go on and count what is not saved")
        ->capture_default_str()
        ->check(CLI::IsMember({"stop", "continue"}, CLI::ignore_case));
    app.add_option("--drain-limit", opt.drain_limit,
                   "seconds to wait after the power off for the data connection to go quiet")
        ->capture_default_str()
        ->check(decimal_check(0.5, "seconds"));
    app.add_option("--status-interval", opt.status_interval,
                   "seconds between status lines on standard error when it is no terminal (0: none)")
        ->capture_default_str()
        ->check(decimal_check(0, "seconds"));
    auto *files = app.add_option_group("Files", "what the run writes (see below)");
    files->add_option("-f,--format", opt.format_texts,
                      "hex (the library's dump files, the default), h5, rf64, w64; several with commas")
        ->delimiter(',');
    files->add_option("--setup", opt.setup_path, "channel setup file (TOML): names, units, sensors, IEPE, coupling");
    files->add_option("--rate", opt.rate, "the sample rate per channel in Hz, as set on the device")
        ->check(decimal_check(0.001, "Hz"));
    files->add_flag("--compress", opt.compress,
                    "h5: shuffle and deflate the samples and the record table (less disk for some CPU)");
    files->add_option("--rotate", opt.rotate_text, "a new file set every DURATION or SIZE: 10m, 1h, 2GB")
        ->check(sentence_check([](const std::string &text) {
            std::string error;
            return parse_rotation(text, error) ? std::string() : error;
        }));
    auto *publishing = app.add_option_group("Publishing", "to an MQTT broker (see docs/mqtt.md)");
    publishing->add_option("--publish", opt.publish_url,
                           "mqtt://[USER@]HOST[:PORT]/PREFIX (mqtts:// for TLS): status, features and events");
    publishing->add_option("--device-name", opt.device_name, "this device's topic level (default: the host)");
    publishing->add_option("--mqtt-password-env", opt.mqtt_password_env,
                           "environment variable holding the broker password (when the address has a user)")
        ->capture_default_str();
    publishing->add_option("--mqtt-cafile", opt.mqtt_cafile, "CA certificates (PEM) for TLS to the broker");
    publishing->add_option("--mqtt-capath", opt.mqtt_capath, "directory of CA certificates for TLS");
    publishing->add_option("--mqtt-certfile", opt.mqtt_certfile, "client certificate (PEM) for TLS");
    publishing->add_option("--mqtt-keyfile", opt.mqtt_keyfile, "client key (PEM) for TLS");
    publishing->add_option("--mqtt-queue", opt.mqtt_queue,
                           "messages kept while the broker is slow or away; beyond it the oldest are dropped")
        ->capture_default_str()
        ->check(integer_check(1, 1000000));
    app.add_flag("--reconnect", opt.reconnect,
                 "when the device drops the connection, connect again (1 s doubling to 10 s between attempts), "
                 "configure it again and go on in the same run, the time without connection marked as a gap");
    app.add_flag("--wait-for-start", opt.wait_for_start,
                 "after configuring the device, print a ready line and switch acquisition on only when a line "
                 "'start' arrives on standard input (the common start of daq-fleet)");
    app.add_flag("--stop-when-input-ends", opt.stop_when_input_ends,
                 "with --wait-for-start: when standard input ends after the start line (its supervisor is gone), "
                 "stop as after Ctrl-C")
        ->needs("--wait-for-start");
    auto *capture = app.add_option_group("Triggered capture", "one file per event instead of dump files (see below)");
    capture->add_option("--trigger", opt.trigger.trigger, "CH:rising|falling|either:LEVEL[unit], e.g. 0:rising:20000");
    capture->add_option("--hysteresis", opt.trigger.hysteresis,
                        "counts (or the level's unit) the signal must go back past the level before the next crossing")
        ->capture_default_str();
    capture->add_option("--pre", opt.trigger.pre, "history before the trigger: 50ms, 0.2s, or samples (400)")
        ->capture_default_str();
    capture->add_option("--post", opt.trigger.post, "from the trigger sample on: 200ms, or samples")->capture_default_str();
    capture->add_option("--holdoff", opt.trigger.holdoff, "after each event, time or samples in which no crossing counts")
        ->capture_default_str();
    capture->add_option("--events", opt.trigger.events, "events to capture, then stop (0: until the time limit or Ctrl-C)")
        ->capture_default_str()
        ->check(integer_check(0, UINT32_MAX));
    auto *settings = app.add_option_group("Device settings", "sent before acquisition starts (see below)");
    settings->add_option("--buffer", opt.buffer_text, "buffer setting N (daq_buffer_config)")
        ->check(integer_check(INT32_MIN, INT32_MAX));
    settings->add_option("--mode-ab", opt.mode_ab_text, "sample modes A,B (daq_mode_config)")
        ->check(sentence_check([](const std::string &text) -> std::string {
            size_t comma = text.find(',');
            if (comma == std::string::npos) return "'" + text + "' needs the form A,B, for example 1,0";
            std::string a = daq_tools::integer_problem(text.substr(0, comma), INT32_MIN, INT32_MAX);
            return a.empty() ? daq_tools::integer_problem(text.substr(comma + 1), INT32_MIN, INT32_MAX) : a;
        }));
    auto channel_setting = [&](const char *name, std::vector<std::string> &texts, const char *help, bool is_switch,
                               int64_t min, int64_t max) {
        settings->add_option(name, texts, help)
            ->check(sentence_check([is_switch, min, max](const std::string &text) {
                ChannelSetting ignored;
                return parse_channel_setting(text, is_switch, min, max, ignored);
            }));
    };
    channel_setting("--sample-mode", opt.sample_mode_texts, "M:CHANNELS, sample mode per channel (daq_sample_config)",
                    false, INT32_MIN, INT32_MAX);
    channel_setting("--voltage-current", opt.voltage_current_texts,
                    "V:CHANNELS, voltage/current selection (daq_collect_voltage_current_config)", false, INT32_MIN,
                    INT32_MAX);
    channel_setting("--iepe", opt.iepe_texts, "on|off:CHANNELS, IEPE supply (daq_iepe_coupling_config)", true, 0, 1);
    channel_setting("--coupling", opt.coupling_texts, "N:CHANNELS, coupling mode 0-3 (daq_iepe_coupling_config)", false,
                    0, 3);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version end with 0; every usage error with one code.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    opt.continue_on_write_error = daq_tools::lower(on_write_error) == "continue";
    if (opt.allow_loss && opt.fail_on_loss) return usage_error("--allow-loss and --fail-on-loss contradict each other.");
    std::string error;
    opt.channels = *parse_channel_list(opt.channels_text, error);
    if (opt.channels.empty()) return usage_error("no channel selected.");
    if (!opt.publish_url.empty()) {
#ifndef DAQ_HAVE_MQTT
        return usage_error("--publish is not available in this build: the Windows build of daq-acquire has no MQTT "
                           "client library (see docs/windows.md). Publish from the Linux build, or leave out "
                           "--publish.");
#else
        MqttTarget target;
        std::string problem = parse_mqtt_url(opt.publish_url, target);
        if (!problem.empty()) return usage_error("--publish: " + problem + ".");
        for (const auto &[name, path, directory] :
             {std::tuple<const char *, const std::string &, bool>{"--mqtt-cafile", opt.mqtt_cafile, false},
              {"--mqtt-capath", opt.mqtt_capath, true},
              {"--mqtt-certfile", opt.mqtt_certfile, false},
              {"--mqtt-keyfile", opt.mqtt_keyfile, false}}) {
            std::error_code ec;
            if (!path.empty() && !(directory ? std::filesystem::is_directory(path, ec)
                                             : std::filesystem::is_regular_file(path, ec)))
                return usage_error(std::string(name) + " " + path + ": no such " + (directory ? "directory" : "file") +
                                   ".");
        }
        if (opt.mqtt_certfile.empty() != opt.mqtt_keyfile.empty())
            return usage_error("--mqtt-certfile and --mqtt-keyfile go together: give both or neither.");
#endif
    } else if (!opt.mqtt_cafile.empty() || !opt.mqtt_capath.empty() || !opt.mqtt_certfile.empty() ||
               !opt.mqtt_keyfile.empty()) {
        return usage_error("the --mqtt-* options need --publish.");
    }
    read_settings(opt.sample_mode_texts, false, INT32_MIN, INT32_MAX, opt.sample_mode);
    read_settings(opt.voltage_current_texts, false, INT32_MIN, INT32_MAX, opt.voltage_current);
    read_settings(opt.iepe_texts, true, 0, 1, opt.iepe);
    read_settings(opt.coupling_texts, false, 0, 3, opt.coupling);
    if (auto code = read_file_options(opt)) return code;
    if (!opt.trigger.trigger.empty()) {
        if (opt.records > 0) return usage_error("--records and --trigger do not go together: a triggered run counts events (--events).");
        if (opt.reconnect)
            return usage_error("--reconnect is for continuous runs: a triggered run ends when the device drops the "
                               "connection. Leave out --reconnect or --trigger.");
        daq_capture_config config{};
        std::string problem = capture_config_of(opt.trigger, opt.channels, opt.rate, trigger_scale(opt), config);
        if (!problem.empty()) return usage_error(problem + ".");
        opt.capture = config;
        if (!opt.recordings.empty() || !opt.rotate_text.empty())
            return usage_error("--format and --rotate are for continuous runs: a triggered run writes one .npy file "
                               "per event.");
        // A triggered run lasts until its events are made or Ctrl-C, unless --seconds says otherwise.
        if (opt.seconds < 0) opt.seconds = 0.0;
    }
    if (opt.seconds < 0) opt.seconds = opt.records > 0 ? 0.0 : 5.0;
    return std::nullopt;
}

} // namespace daq_acquire
