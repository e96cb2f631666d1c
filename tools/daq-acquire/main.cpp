// daq-acquire: connect to the device, send the chosen settings, acquire the
// selected channels into dump files, save every record received, and report
// what reached the files (summary and run.json).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "acquire_report.h"
#include "cli_checks.h"
#include "cli_values.h"
#include "daq_sdk.h"
#include "daq_sdk_ext.h"
#include "host_address.h"
#include "interrupt.h"
#include "password_prompt.h"
#include "run_record.h"
#include "terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace daq_acquire;
using daq_tools::interrupt_count;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
// The smallest queue worth having: one data packet of the simulator's
// default size (16 frames) must fit, or records are dropped within a packet.
constexpr uint32_t kMinCapacity = 16;
constexpr const char *kRunFile = "run.json";

// A value for some channels, from "VALUE:CHANNELS" ("on:0-3", "2:all").
struct ChannelSetting {
    int32_t value = 0;
    std::vector<unsigned> channels;
};

struct Options {
    std::string host = "127.0.0.1";
    int32_t port = 25556;
    std::string user = "daq";
    std::string password_env = "DAQ_PASSWORD";
    std::string channels_text = "all";
    std::vector<unsigned> channels;
    uint64_t records = 0;  // per channel; 0: no limit
    double seconds = -1.0; // < 0: not given
    uint32_t batch = 64;
    uint32_t capacity = DAQ_MAX_RECORDS;
    std::string output = ".";
    std::string library_log = "daq_sdk.log";
    double idle_timeout = 10.0;
    bool no_progress = false;
    bool fail_on_loss = false;
    // Device settings, sent before acquisition starts.
    std::vector<std::string> iepe_texts, coupling_texts, voltage_current_texts, sample_mode_texts;
    std::vector<ChannelSetting> iepe, coupling, voltage_current, sample_mode;
    std::string mode_ab_text;
    std::string buffer_text;
};

// "VALUE:CHANNELS" with VALUE read by value_of; a sentence on failure.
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

// The library's log lines, each with a UTC time stamp, into daq_sdk.log.
struct LibraryLog {
    FILE *file = nullptr;
    std::atomic<uint64_t> failed_writes{0};
};

void write_library_line(const char *line, void *context) {
    auto *log = static_cast<LibraryLog *>(context);
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::string stamp = utc_iso8601(seconds);
    stamp.insert(stamp.size() - 1,
                 "." + std::string(millis < 100 ? (millis < 10 ? "00" : "0") : "") + std::to_string(millis));
    bool ok = std::fprintf(log->file, "%s %s", stamp.c_str(), line) > 0;
    size_t n = std::strlen(line);
    if (n == 0 || line[n - 1] != '\n') ok = std::fputc('\n', log->file) != EOF && ok;
    if (std::fflush(log->file) != 0 || !ok) log->failed_writes.fetch_add(1);
}

bool fetch_stats(daq_stats &stats) {
    stats = daq_stats{};
    stats.size = sizeof stats;
    return daq_get_stats(&stats) == DAQ_OK;
}

bool is_run_marker(uint32_t sequence) { return sequence == 0xFFFF || sequence == 0xFFFE; }

// One reader per channel. Everything after `thread` is guarded by mu.
struct Reader {
    unsigned channel = 0;
    std::thread thread;
    int32_t final_status = DAQ_OK; // set once the thread ends on a failure
    std::atomic<bool> done{false};
    std::mutex mu;
    ChannelStats stats;
    uint64_t saved_records = 0;
    uint64_t saved_samples = 0;
    uint64_t unsaved_records = 0;
    uint64_t dump_errors_seen = 0;
    bool past_opening = false;
    uint32_t single_reads = 0;
    // Saved records and samples per dump file the library began (a new one
    // at each run change inside a batch).
    std::vector<std::pair<uint64_t, uint64_t>> segments{{0, 0}};
};

// Accounts for one batch just taken: statistics, and whether the library
// wrote it whole (its dump error count did not grow).
void account_batch(Reader &r, const daq_channel_record *batch, uint32_t taken) {
    daq_stats stats;
    bool have_stats = fetch_stats(stats);
    std::lock_guard<std::mutex> lock(r.mu);
    uint64_t errors = have_stats ? stats.channel[r.channel].dump_errors : r.dump_errors_seen;
    bool saved = errors == r.dump_errors_seen;
    r.dump_errors_seen = errors;
    uint64_t samples = 0;
    for (uint32_t i = 0; i < taken; ++i) {
        if (i > 0 && is_run_marker(batch[i - 1].sequence_num) && batch[i].sequence_num != batch[i - 1].sequence_num)
            r.segments.emplace_back(0, 0);
        r.stats.add(batch[i]);
        uint64_t n = std::min<uint32_t>(batch[i].sample_count, DAQ_SAMPLES_PER_RECORD);
        samples += n;
        if (saved) {
            r.segments.back().first += 1;
            r.segments.back().second += n;
        }
    }
    if (saved) {
        r.saved_records += taken;
        r.saved_samples += samples;
    } else {
        r.unsaved_records += taken;
    }
    // The library begins a new dump file when one batch passes from the
    // records of a run's opening packet to later ones, so a batch that
    // straddles that point would split the run over two files. Taking the
    // opening records one at a time keeps each channel's run in one file.
    if (!r.past_opening && taken > 0 && (!is_run_marker(batch[0].sequence_num) || ++r.single_reads >= 4096))
        r.past_opening = true;
}

// Records the next read may take: 1 while in the run's opening packet, the
// batch size afterwards, never beyond the record limit (0: limit reached).
uint32_t next_want(Reader &r, const Options &opt, bool ignore_limit) {
    std::lock_guard<std::mutex> lock(r.mu);
    uint32_t want = r.past_opening ? opt.batch : 1;
    if (opt.records > 0 && !ignore_limit) {
        uint64_t have = r.stats.records();
        if (have >= opt.records) return 0;
        want = static_cast<uint32_t>(std::min<uint64_t>(want, opt.records - have));
    }
    return want;
}

void read_channel(Reader &r, const daq_handle &handle, const Options &opt, const std::atomic<bool> &stop) {
    std::vector<daq_channel_record> batch(opt.batch);
    while (!stop.load()) {
        uint32_t want = next_want(r, opt, false);
        if (want == 0) break;
        uint32_t taken = 0;
        // Waits for a whole batch, at most 100 ms, then takes what is there;
        // never for more than half the queue, or the packet that arrives
        // before the reader has taken a full queue would drop records.
        uint32_t wait_for = std::min(want, std::max<uint32_t>(1, opt.capacity / 2));
        int32_t rc = daq_read_channel(r.channel, wait_for, want, 100, batch.data(), &taken, &handle);
        if (rc == DAQ_ERR_NO_DATA) {
            // After the end of the data connection the read no longer waits.
            if (daq_get_connect_status(&handle) != DAQ_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (rc != DAQ_OK) {
            r.final_status = rc;
            break;
        }
        account_batch(r, batch.data(), taken);
    }
    r.done.store(true);
}

// Takes every record still queued on the reader's channel, on the calling
// thread, until the queue is empty or cannot be read.
void drain_channel(Reader &r, const daq_handle &handle, const Options &opt) {
    std::vector<daq_channel_record> batch(opt.batch);
    for (;;) {
        uint32_t want = next_want(r, opt, true);
        uint32_t taken = 0;
        int32_t rc = daq_read_channel(r.channel, 1, want, 0, batch.data(), &taken, &handle);
        if (rc != DAQ_OK || taken == 0) return;
        account_batch(r, batch.data(), taken);
    }
}

std::string progress_line(std::vector<Reader> &readers, double elapsed, uint64_t dropped, uint64_t unsaved) {
    std::vector<uint64_t> counts;
    uint64_t samples = 0;
    for (Reader &r : readers) {
        std::lock_guard<std::mutex> lock(r.mu);
        counts.push_back(r.saved_records);
        samples += r.saved_samples;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%6.1f s  records", elapsed);
    std::string all;
    for (uint64_t c : counts)
        all += " " + std::to_string(c);
    uint64_t lo = *std::min_element(counts.begin(), counts.end());
    uint64_t hi = *std::max_element(counts.begin(), counts.end());
    std::string state = dropped == 0 && unsaved == 0 ? "no overflow" : "";
    if (dropped > 0) state += "OVERFLOW: " + std::to_string(dropped) + " dropped";
    if (unsaved > 0) state += std::string(state.empty() ? "" : ", ") + "NOT SAVED: " + std::to_string(unsaved);
    char rate[64];
    std::snprintf(rate, sizeof rate, "  | %.0f samples/s | ",
                  elapsed > 0 ? static_cast<double>(samples) / elapsed : 0.0);
    std::string tail = rate + state;
    int columns = daq_tools::terminal_columns(daq_tools::Stream::error);
    if (columns <= 0) columns = 80;
    std::string line = head + all + tail;
    if (static_cast<int>(line.size()) >= columns)
        line = std::string(head) + " " + std::to_string(lo) + (lo == hi ? "" : ".." + std::to_string(hi)) +
               " per channel" + tail;
    // One column spare, so that the cursor never wraps to the next line.
    return fit_line(line, columns - 1);
}

std::vector<FileEntry> list_directory(const std::string &directory) {
    std::vector<FileEntry> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(directory, ec)) {
        std::error_code size_ec;
        if (!entry.is_regular_file(size_ec)) continue;
        uint64_t size = entry.file_size(size_ec);
        out.push_back({entry.path().filename().string(), size_ec ? 0 : size});
    }
    return out;
}

std::string tool_version() { return DAQ_TOOLS_VERSION; }

const char *kDescription =
    "daq-acquire connects to the 12-channel acquisition device (or daq-sim), sends the device settings given, "
    "enables the selected channels, starts acquisition and reads every selected channel on a thread of its own "
    "until the time or record limit, Ctrl-C or the end of the data connection. It then switches acquisition off, "
    "saves every record still queued, disconnects and prints a summary per channel. The library writes the samples "
    "to dump files data_ch<channel>_<time>.txt in the output directory; run.json there records the run.";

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
    "The password is read from the environment variable named by --password-env (DAQ_PASSWORD), or asked for "
    "without echo when standard input is a terminal; an empty password is refused.\n"
    "Without --records and --seconds, daq-acquire runs for 5 seconds; --seconds 0 runs until Ctrl-C. Ctrl-C stops "
    "and saves what is queued; a second Ctrl-C stops at once without saving the queued records.\n"
    "Exit codes: 0 every record received was saved (records lost before reaching the library are reported, and "
    "make it 1 with --fail-on-loss), 1 a failure or records not saved (explained on standard error), 2 bad "
    "arguments or no password, 130 interrupted before the acquisition began or by a second Ctrl-C.";

using daq_tools::decimal_check;
using daq_tools::integer_check;
using daq_tools::sentence_check;

// Sends the configuration calls and records each with its status, for the
// report and run.json.
class Session {
  public:
    Session(const daq_handle &handle, const Target &target, RunRecord &record)
        : handle_(handle), target_(target), record_(record) {}

    // Sends one setting and records it; on failure adds the sentence to errors.
    bool send(const std::string &call, std::vector<std::pair<std::string, int64_t>> arguments, int32_t status,
              const std::string &action, std::vector<std::string> &errors) {
        record_.settings.push_back({call, std::move(arguments), status});
        if (status == DAQ_OK) return true;
        errors.push_back(command_failure(action, status, target_));
        return false;
    }
    const daq_handle &handle() const { return handle_; }

  private:
    const daq_handle &handle_;
    const Target &target_;
    RunRecord &record_;
};

// The settings, channel switches and power on; false on the first failure.
bool configure(Session &s, const Options &opt, const std::vector<bool> &selected, std::vector<std::string> &errors) {
    const daq_handle &h = s.handle();
    auto stop = [&] { return interrupt_count() > 0; };
    if (!opt.buffer_text.empty()) {
        int32_t n = static_cast<int32_t>(*daq_tools::parse_integer(opt.buffer_text, INT32_MIN, INT32_MAX));
        if (!s.send("daq_buffer_config", {{"buffer", n}}, daq_buffer_config(n, &h), "the buffer setting", errors))
            return false;
    }
    if (!opt.mode_ab_text.empty()) {
        size_t comma = opt.mode_ab_text.find(',');
        auto a = *daq_tools::parse_integer(opt.mode_ab_text.substr(0, comma), INT32_MIN, INT32_MAX);
        auto b = *daq_tools::parse_integer(opt.mode_ab_text.substr(comma + 1), INT32_MIN, INT32_MAX);
        int32_t rc = daq_mode_config(static_cast<int32_t>(a), static_cast<int32_t>(b), &h);
        if (!s.send("daq_mode_config", {{"sample_A", a}, {"sample_B", b}}, rc, "the sample mode A/B setting", errors))
            return false;
    }
    auto per_channel = [](const std::vector<ChannelSetting> &list) {
        std::map<unsigned, int32_t> values; // later options win
        for (const ChannelSetting &cs : list)
            for (unsigned c : cs.channels)
                values[c] = cs.value;
        return values;
    };
    for (const auto &[c, mode] : per_channel(opt.sample_mode)) {
        if (stop()) return false;
        if (!s.send("daq_sample_config", {{"channel_num", c}, {"mode", mode}}, daq_sample_config(c, mode, &h),
                    "the sample mode of channel " + std::to_string(c), errors))
            return false;
    }
    for (const auto &[c, vc] : per_channel(opt.voltage_current)) {
        if (stop()) return false;
        if (!s.send("daq_collect_voltage_current_config", {{"channel_num", c}, {"voltage_current", vc}},
                    daq_collect_voltage_current_config(c, vc, &h),
                    "the voltage/current selection of channel " + std::to_string(c), errors))
            return false;
    }
    std::map<unsigned, int32_t> iepe = per_channel(opt.iepe), coupling = per_channel(opt.coupling);
    std::map<unsigned, std::pair<int32_t, int32_t>> iepe_calls;
    for (const auto &[c, v] : iepe)
        iepe_calls[c].first = v;
    for (const auto &[c, v] : coupling)
        iepe_calls[c].second = v;
    for (const auto &[c, values] : iepe_calls) {
        if (stop()) return false;
        if (!s.send("daq_iepe_coupling_config",
                    {{"channel_num", c}, {"iepe", values.first}, {"coupling_mode", values.second}},
                    daq_iepe_coupling_config(c, values.first, values.second, &h),
                    "the IEPE and coupling setting of channel " + std::to_string(c), errors))
            return false;
    }
    for (unsigned c = 0; c < DAQ_CHANNELS; ++c) {
        if (stop()) return false;
        int32_t on = selected[c] ? 1 : 0;
        if (!s.send("daq_channel_enable_config", {{"channel_num", c}, {"switch_value", on}},
                    daq_channel_enable_config(c, on, &h),
                    std::string("switching channel ") + std::to_string(c) + (on ? " on" : " off"), errors))
            return false;
    }
    if (stop()) return false;
    return s.send("daq_power_config", {{"daq_status", 1}}, daq_power_config(1, &h), "starting acquisition (power on)",
                  errors);
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    CLI::App app{kDescription, "daq-acquire"};
    app.footer(kFooter);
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
        ->check(integer_check(1, DAQ_MAX_RECORDS));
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
                 "exit with 1 also when records were dropped by the queue or are missing by the frame counter");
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
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }
    auto usage_error = [](const std::string &sentence) {
        std::fprintf(stderr, "daq-acquire: %s\nRun with --help for more information.\n", sentence.c_str());
        return kExitUsage;
    };

    std::string error;
    opt.channels = *parse_channel_list(opt.channels_text, error);
    if (opt.channels.empty()) return usage_error("no channel selected.");
    if (opt.capacity < kMinCapacity)
        return usage_error("--capacity " + std::to_string(opt.capacity) + " is too small: a queue must hold at least " +
                           std::to_string(kMinCapacity) +
                           " records (one data packet), or records are dropped within "
                           "every packet.");
    auto read_settings = [&](const std::vector<std::string> &texts, bool is_switch, int64_t min, int64_t max,
                             std::vector<ChannelSetting> &out) {
        for (const std::string &t : texts) {
            ChannelSetting cs;
            parse_channel_setting(t, is_switch, min, max, cs);
            out.push_back(cs);
        }
    };
    read_settings(opt.sample_mode_texts, false, INT32_MIN, INT32_MAX, opt.sample_mode);
    read_settings(opt.voltage_current_texts, false, INT32_MIN, INT32_MAX, opt.voltage_current);
    read_settings(opt.iepe_texts, true, 0, 1, opt.iepe);
    read_settings(opt.coupling_texts, false, 0, 3, opt.coupling);
    if (opt.seconds < 0) opt.seconds = opt.records > 0 ? 0.0 : 5.0;

    daq_tools::install_interrupt_handlers();

    std::string address, reason;
    if (!daq_tools::resolve_ipv4(daq_tools::trim(opt.host), address, reason)) {
        std::fprintf(stderr,
                     "daq-acquire: cannot find the device '%s': %s. Check the host name or give its IPv4 "
                     "address (--host 192.168.1.10).\n",
                     opt.host.c_str(), reason.c_str());
        return kExitFailure;
    }

    Target target{opt.host == address ? address : opt.host + " (" + address + ")", opt.port, opt.user,
                  "the password in " + opt.password_env};
    std::string password;
    if (const char *env = std::getenv(opt.password_env.c_str()); env != nullptr) {
        password = env;
        if (password.empty())
            return usage_error("the environment variable " + opt.password_env +
                               " is empty; set it to the "
                               "device's password.");
    } else if (daq_tools::is_terminal(daq_tools::Stream::input)) {
        target.password_source = "the password typed at the prompt";
        if (!daq_tools::read_password("Password for " + opt.user + "@" + opt.host + ": ", password)) {
            std::fprintf(stderr, "daq-acquire: no password entered.\n");
            return interrupt_count() > 0 ? kExitInterrupted : kExitUsage;
        }
        if (password.empty()) return usage_error("the password is empty.");
    } else {
        return usage_error("no password: set the environment variable " + opt.password_env +
                           ", or run on a terminal to be asked for it.");
    }

    std::error_code ec;
    std::filesystem::create_directories(opt.output, ec);
    std::string out_dir;
    if (!ec) out_dir = std::filesystem::absolute(opt.output, ec).lexically_normal().string();
    if (!out_dir.empty() && out_dir.size() > 1 && out_dir.back() == '/') out_dir.pop_back();
    if (ec || !std::filesystem::is_directory(out_dir, ec)) {
        std::fprintf(stderr,
                     "daq-acquire: cannot use the output directory '%s': %s. Check that it can be created "
                     "and written.\n",
                     opt.output.c_str(), ec ? ec.message().c_str() : "not a directory");
        return kExitFailure;
    }

    // Dump files of earlier runs into this directory, even within the same
    // second, are not this run's.
    std::set<std::string> earlier_files;
    for (const FileEntry &e : list_directory(out_dir)) earlier_files.insert(e.name);

    RunRecord record;
    record.tool_version = tool_version();
    record.library_version = daq_version();
    record.host = opt.host;
    record.address = address;
    record.data_port = opt.port;
    record.user = opt.user;
    record.start_time = std::time(nullptr);
    record.channels = opt.channels;
    record.queue_capacity = opt.capacity;
    record.batch = opt.batch;
    // A provisional run.json first: a run that is killed leaves a file saying
    // it did not finish, and an output that cannot be written is found now.
    if (!write_file_atomically(out_dir, kRunFile, run_json(record), error)) {
        std::fprintf(stderr, "daq-acquire: %s Check that the output directory is writable and has free space.\n",
                     error.c_str());
        return kExitFailure;
    }

    LibraryLog library_log;
    std::string library_log_path = (std::filesystem::path(out_dir) / opt.library_log).string();
    if (opt.library_log != "-") {
        library_log.file = std::fopen(library_log_path.c_str(), "a");
        if (library_log.file == nullptr) {
            std::fprintf(stderr, "daq-acquire: cannot open the library log %s: %s.\n", library_log_path.c_str(),
                         std::strerror(errno));
            return kExitFailure;
        }
        std::fprintf(library_log.file, "==== daq-acquire %s run at %s: %s (%s) data port %d, channels %s\n",
                     tool_version().c_str(), utc_iso8601(record.start_time).c_str(), opt.host.c_str(), address.c_str(),
                     opt.port, format_channel_list(opt.channels).c_str());
        std::fflush(library_log.file);
        daq_set_log_function(write_library_line, &library_log);
    }
    int32_t rc = daq_set_dump_directory(out_dir.c_str());
    if (rc != DAQ_OK) {
        std::fprintf(stderr, "daq-acquire: the library cannot write its dump files into %s (%s).\n", out_dir.c_str(),
                     daq_strerror(rc));
        return kExitFailure;
    }

    bool progress = !opt.no_progress && daq_tools::is_terminal(daq_tools::Stream::error);
    int exit_code = kExitOk;
    std::vector<std::string> errors; // every failure sentence, also for run.json
    auto fail = [&](const std::string &sentence) {
        std::fprintf(stderr, "%sdaq-acquire: %s\n", progress ? "\r\033[K" : "", sentence.c_str());
        errors.push_back(sentence);
        exit_code = kExitFailure;
    };
    auto finish_record = [&](const std::string &stop_reason, double seconds) {
        record.finished = true;
        record.end_time = std::time(nullptr);
        record.stop_reason = stop_reason;
        record.seconds = seconds;
        record.errors = errors;
        std::string write_error;
        if (!write_file_atomically(out_dir, kRunFile, run_json(record), write_error)) {
            fail(write_error + " The run's record is incomplete.");
            record.errors = errors;
        }
    };

    daq_set_buffer_size(opt.capacity);
    daq_handle handle{};
    rc = daq_connect(address.c_str(), opt.port, opt.user.c_str(), password.c_str(), &handle);
    std::fill(password.begin(), password.end(), '\0');
    if (rc != DAQ_OK) {
        fail(connect_failure(rc, target));
        finish_record("connection failed", 0);
        return kExitFailure;
    }

    std::vector<bool> selected(DAQ_CHANNELS, false);
    for (unsigned c : opt.channels)
        selected[c] = true;
    Session session(handle, target, record);
    std::vector<std::string> config_errors;
    bool configured = configure(session, opt, selected, config_errors);
    for (const std::string &e : config_errors)
        fail(e);
    if (!configured) {
        // Acquisition may have started before a later step failed.
        if (!record.settings.empty() && record.settings.back().call == "daq_power_config") daq_power_config(0, &handle);
        daq_disconnect(&handle);
        bool interrupted = config_errors.empty();
        if (interrupted) std::fprintf(stderr, "daq-acquire: interrupted before the acquisition began.\n");
        finish_record(interrupted ? "interrupted before the acquisition began" : "configuration failed", 0);
        return interrupted ? kExitInterrupted : kExitFailure;
    }

    std::printf("daq-acquire: acquiring channel%s %s from %s:%d into %s\n", opt.channels.size() > 1 ? "s" : "",
                format_channel_list(opt.channels).c_str(), opt.host.c_str(), opt.port, out_dir.c_str());
    std::fflush(stdout);
    std::string initial = run_json(record);
    if (!write_file_atomically(out_dir, kRunFile, initial, error)) fail(error);

    std::atomic<bool> stop{false};
    std::vector<Reader> readers(opt.channels.size());
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < readers.size(); ++i) {
        readers[i].channel = opt.channels[i];
        readers[i].stats.set_channel(opt.channels[i]);
    }
    for (Reader &r : readers)
        r.thread = std::thread(read_channel, std::ref(r), std::cref(handle), std::cref(opt), std::cref(stop));

    std::string stop_reason = "time limit reached";
    bool data_ended = false;
    Clock::time_point next_progress = t0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Clock::time_point now = Clock::now();
        double elapsed = std::chrono::duration<double>(now - t0).count();
        if (interrupt_count() > 0) {
            stop_reason = "interrupted";
            break;
        }
        if (opt.seconds > 0 && elapsed >= opt.seconds) break;
        bool all_done = true;
        for (Reader &r : readers)
            if (!r.done.load()) all_done = false;
        if (all_done) {
            stop_reason = opt.records > 0 ? "record limit reached" : "all readers ended";
            break;
        }
        daq_stats stats;
        bool have_stats = fetch_stats(stats);
        if (daq_get_connect_status(&handle) != DAQ_OK || (have_stats && stats.data_connected == 0)) {
            stop_reason = "data connection ended";
            data_ended = true;
            break;
        }
        if (have_stats && static_cast<double>(stats.data_idle_ms) >= opt.idle_timeout * 1000.0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(stats.data_idle_ms) / 1000.0);
            fail(std::string("No data packet arrived for ") + seconds +
                 " s although the data connection is open. "
                 "Check that the device is acquiring and that the selected channels are enabled.");
            stop_reason = "no data";
            break;
        }
        if (progress && now >= next_progress && have_stats) {
            uint64_t dropped = 0, unsaved = 0;
            for (Reader &r : readers) {
                dropped += stats.channel[r.channel].records_dropped + stats.channel[r.channel].records_lost;
                std::lock_guard<std::mutex> lock(r.mu);
                unsaved += r.unsaved_records;
            }
            std::fprintf(stderr, "\r\033[K%s", progress_line(readers, elapsed, dropped, unsaved).c_str());
            std::fflush(stderr);
            next_progress = now + std::chrono::milliseconds(250);
        }
    }
    if (progress) std::fprintf(stderr, "\r\033[K");
    if (stop_reason == "interrupted") {
        std::fprintf(stderr, "daq-acquire: stopping... (Ctrl-C again to stop without saving the queued records)\n");
        std::fflush(stderr);
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    stop.store(true);
    for (Reader &r : readers)
        r.thread.join();
    if (!data_ended && daq_get_connect_status(&handle) != DAQ_OK) data_ended = true;
    // Stop the device even when only the data connection broke; a failure
    // then adds nothing to the report of the lost connection.
    rc = daq_power_config(0, &handle);
    const bool powered_off = rc == DAQ_OK;
    record.settings.push_back({"daq_power_config", {{"daq_status", 0}}, rc});
    if (rc != DAQ_OK && !data_ended) fail(command_failure("stopping acquisition (power off)", rc, target));

    // Save what is still queued, and what is still arriving from before the
    // power off: until the data side has been quiet for 300 ms (3 s at most).
    bool hurried = interrupt_count() >= 2;
    Clock::time_point drain_until = Clock::now() + std::chrono::seconds(3);
    while (!hurried) {
        for (Reader &r : readers)
            drain_channel(r, handle, opt);
        daq_stats stats;
        bool have_stats = fetch_stats(stats);
        bool quiet = !have_stats || stats.data_connected == 0 || stats.data_idle_ms >= 300;
        bool empty = true;
        if (have_stats)
            for (Reader &r : readers)
                empty = empty && stats.channel[r.channel].queued == 0;
        if ((quiet && empty) || Clock::now() >= drain_until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hurried = interrupt_count() >= 2;
    }
    // Closing the dump files flushes them: errors of the last writes show now.
    daq_set_dump_enabled(0);
    daq_disconnect(&handle);
    daq_set_dump_enabled(1);
    if (hurried) stop_reason = "interrupted twice: stopped without saving the queued records";

    for (Reader &r : readers) {
        if (r.final_status == DAQ_OK) continue;
        if (r.final_status == DAQ_ERR_HANDLE) {
            data_ended = true;
            continue;
        }
        fail(read_failure(r.channel, r.final_status, target));
    }
    if (data_ended) fail(read_failure(readers.front().channel, DAQ_ERR_HANDLE, target));

    daq_stats final_stats;
    bool have_final = fetch_stats(final_stats);
    std::vector<FileEntry> listing = list_directory(out_dir);
    listing.erase(std::remove_if(listing.begin(), listing.end(),
                                 [&](const FileEntry &e) { return earlier_files.count(e.name) > 0; }),
                  listing.end());
    std::vector<ChannelSummary> summary;
    for (Reader &r : readers) {
        ChannelSummary s;
        s.channel = r.channel;
        s.stats = r.stats;
        s.saved_records = r.saved_records;
        s.saved_samples = r.saved_samples;
        s.unsaved_records = r.unsaved_records;
        s.dump_files = dump_files_of(r.channel, listing, static_cast<int64_t>(record.start_time));
        if (have_final) {
            const daq_channel_stats &cs = final_stats.channel[r.channel];
            s.dropped = cs.records_dropped + cs.records_lost;
            s.dump_errors = cs.dump_errors;
            uint64_t accounted = cs.records_read + cs.records_dropped;
            s.left_in_queue = cs.records_queued > accounted ? cs.records_queued - accounted : 0;
            // Errors that showed only when the files were closed: the
            // library's own count of samples written is then the truth.
            if (cs.dump_errors > r.dump_errors_seen && cs.dump_samples < s.saved_samples) {
                s.saved_samples = cs.dump_samples;
                s.unsaved_records = std::max<uint64_t>(s.unsaved_records, 1);
            }
        }
        s.gaps = s.stats.gaps() > s.dropped ? s.stats.gaps() - s.dropped : 0;
        std::vector<std::pair<uint64_t, uint64_t>> segments;
        for (const auto &seg : r.segments)
            if (seg.second > 0) segments.push_back(seg);
        if (segments.size() == s.dump_files.size()) {
            for (const auto &seg : segments) {
                s.file_records.push_back(seg.first);
                s.file_samples.push_back(seg.second);
            }
        }
        summary.push_back(std::move(s));
    }

    // Everything that did not reach the files, one sentence each.
    uint64_t lost_anywhere = 0;
    // After a second Ctrl-C the counts still tell whether anything received was left unsaved.
    bool all_saved = true;
    for (const ChannelSummary &s : summary) {
        std::string files = s.dump_files.empty() ? out_dir + "/data_ch" + std::to_string(s.channel) + "_*.txt"
                                                 : out_dir + "/" + s.dump_files.back();
        if (s.unsaved_records > 0 || s.dump_errors > 0)
            fail("Channel " + std::to_string(s.channel) + ": " + std::to_string(s.dump_errors) +
                 " batch(es) could not be written to " + files + "; " + std::to_string(s.unsaved_records) +
                 " record(s) read are not in the file. Check the free space and that the directory is writable.");
        if (s.left_in_queue > 0)
            fail("Channel " + std::to_string(s.channel) + ": " + std::to_string(s.left_in_queue) +
                 " record(s) were still queued when the connection was closed and are not saved.");
        if (s.dropped > 0)
            std::fprintf(stderr,
                         "daq-acquire: channel %u: %llu record(s) dropped by the library (queue of %u full). "
                         "Raise --capacity, or give a smaller --batch so that each read comes sooner.\n",
                         s.channel, static_cast<unsigned long long>(s.dropped), opt.capacity);
        if (s.gaps > 0)
            std::fprintf(stderr,
                         "daq-acquire: channel %u: %llu record(s) missing by the device's frame counter "
                         "(not received from the device).\n",
                         s.channel, static_cast<unsigned long long>(s.gaps));
        if (s.stats.foreign() > 0)
            fail("Channel " + std::to_string(s.channel) + " handed out " + std::to_string(s.stats.foreign()) +
                 " record(s) of another channel. This is a fault in the library; please report it.");
        if (records_not_saved(s) > 0) all_saved = false;
        lost_anywhere += s.dropped + s.gaps;
    }
    if (!have_final) fail("The library's statistics could not be read, so the saved counts cannot be checked.");
    if (library_log.failed_writes.load() > 0)
        std::fprintf(stderr, "daq-acquire: %llu library log line(s) could not be written to %s.\n",
                     static_cast<unsigned long long>(library_log.failed_writes.load()), library_log_path.c_str());
    if (lost_anywhere > 0 && opt.fail_on_loss) {
        fail(std::to_string(lost_anywhere) + " record(s) were lost before reaching the files (--fail-on-loss).");
    }
    record.complete = all_saved && !hurried && exit_code == kExitOk && have_final;
    record.results = summary;
    finish_record(stop_reason, elapsed);

    int columns = daq_tools::terminal_columns(daq_tools::Stream::output);
    char stopped[96];
    std::snprintf(stopped, sizeof stopped, ") after %.1f s; %s, disconnected", elapsed,
                  powered_off ? "acquisition off" : "acquisition may still be on");
    std::printf("%s\n", fit_line("daq-acquire: stopped (" + stop_reason + stopped, columns).c_str());
    std::printf("%s", format_summary(summary, elapsed, columns, out_dir + "/" + kRunFile).c_str());
    std::string note = gaps_note(summary);
    for (size_t start = 0; start < note.size();) {
        size_t end = note.find('\n', start);
        std::printf("%s\n", fit_line(note.substr(start, end - start), columns).c_str());
        start = end + 1;
    }
    // A run can fail (the device ended it, a command failed) with every record it received saved.
    const char *verdict = record.complete ? "Complete: every record received was saved."
                          : !all_saved || !have_final ? "INCOMPLETE: not every record received was saved."
                          : hurried ? "INCOMPLETE: stopped at once; every record received by then was saved."
                                    : "INCOMPLETE: the run failed (see above), but every record received was saved.";
    std::printf("%s\n", fit_line(verdict, columns).c_str());
    std::printf("Files in %s (run.json%s)\n", out_dir.c_str(),
                opt.library_log == "-" ? "" : (", " + opt.library_log).c_str());
    std::fflush(stdout);
    if (hurried) return kExitInterrupted;
    return exit_code;
}
