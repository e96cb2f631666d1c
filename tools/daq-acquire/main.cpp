// daq-acquire: connect to the device, configure it, acquire the selected
// channels into dump files, and report what was read.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "acquire_report.h"
#include "daq_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace daq_acquire;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

bool interrupted() { return g_interrupted != 0; }

struct Options {
    std::string host = "127.0.0.1";
    int32_t port = 25556;
    std::string user = "daq";
    std::string password_env = "DAQ_PASSWORD";
    std::string channels_text = "all";
    std::vector<unsigned> channels;
    uint64_t records = 0;   // per channel; 0: no limit
    double seconds = -1.0;  // < 0: not given
    uint32_t batch = 64;
    uint32_t capacity = DAQ_MAX_RECORDS;
    std::string output = ".";
    std::string library_log = "daq_sdk.log";
    double idle_timeout = 10.0;
    bool quiet = false;
};

// Reads a line from the terminal on standard input without echoing it.
// False when interrupted or at the end of input.
bool prompt_password(const std::string &prompt, std::string &password) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    termios saved{};
    bool restore = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    password.clear();
    bool ok = false;
    for (;;) {
        char ch;
        ssize_t n = ::read(STDIN_FILENO, &ch, 1);
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        if (n <= 0) break;
        if (ch == '\n') {
            ok = true;
            break;
        }
        password += ch;
    }
    if (restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (!ok) std::fprintf(stderr, "\n");
    return ok && !interrupted();
}

// One reader per channel: takes batches until told to stop, the target is
// reached, or the connection ends.
struct Reader {
    unsigned channel = 0;
    std::mutex mu;
    ChannelStats stats;           // guarded by mu
    int32_t final_status = DAQ_OK; // set once the thread ends on a failure
    std::atomic<bool> done{false};
    Clock::time_point last_data = Clock::now(); // guarded by mu
    std::thread thread;
};

bool is_run_marker(uint32_t sequence) { return sequence == 0xFFFF || sequence == 0xFFFE; }

void read_channel(Reader &r, const daq_handle &handle, const Options &opt, const std::atomic<bool> &stop) {
    std::vector<daq_channel_record> batch(opt.batch);
    // The library begins a new dump file when one batch passes from the
    // records of a run's opening packet to later ones, so a batch that
    // straddles that point would split the run over two files. Taking the
    // opening records one at a time keeps each channel's run in one file.
    bool past_opening = false;
    uint32_t single_reads = 0;
    for (;;) {
        if (stop.load()) break;
        uint32_t want = past_opening ? opt.batch : 1;
        if (opt.records > 0) {
            uint64_t have;
            {
                std::lock_guard<std::mutex> lock(r.mu);
                have = r.stats.records();
            }
            if (have >= opt.records) break;
            want = static_cast<uint32_t>(std::min<uint64_t>(want, opt.records - have));
        }
        int32_t rc = daq_get_channel_data(r.channel, want, batch.data(), &handle);
        if (rc == DAQ_ERR_NO_DATA) continue; // fewer queued than asked for: ask again
        if (rc != DAQ_OK) {
            r.final_status = rc;
            break;
        }
        if (!past_opening && (!is_run_marker(batch[0].sequence_num) || ++single_reads >= 4096)) past_opening = true;
        std::lock_guard<std::mutex> lock(r.mu);
        for (uint32_t i = 0; i < want; ++i) r.stats.add(batch[i]);
        r.last_data = Clock::now();
    }
    r.done.store(true);
}

int terminal_width() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 80;
}

void show_progress(std::vector<Reader> &readers, double elapsed) {
    std::vector<uint64_t> counts;
    uint64_t samples = 0, lost = 0;
    for (Reader &r : readers) {
        std::lock_guard<std::mutex> lock(r.mu);
        counts.push_back(r.stats.records());
        samples += r.stats.samples();
        lost += r.stats.lost();
    }
    char head[64];
    std::snprintf(head, sizeof head, "%6.1f s  records", elapsed);
    std::string all;
    for (uint64_t c : counts) all += " " + std::to_string(c);
    uint64_t lo = *std::min_element(counts.begin(), counts.end());
    uint64_t hi = *std::max_element(counts.begin(), counts.end());
    char tail[128];
    std::snprintf(tail, sizeof tail, "  | %.0f samples/s | %s", elapsed > 0 ? static_cast<double>(samples) / elapsed : 0.0,
                  lost == 0 ? "no overflow" : ("OVERFLOW: " + std::to_string(lost) + " records lost").c_str());
    std::string line = head + all + tail;
    if (static_cast<int>(line.size()) >= terminal_width()) {
        line = std::string(head) + " " + std::to_string(lo) + (lo == hi ? "" : ".." + std::to_string(hi)) +
               " per channel" + tail;
    }
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
}

std::vector<FileEntry> list_directory() {
    std::vector<FileEntry> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(".", ec)) {
        std::error_code size_ec;
        if (!entry.is_regular_file(size_ec)) continue;
        uint64_t size = entry.file_size(size_ec);
        out.push_back({entry.path().filename().string(), size_ec ? 0 : size});
    }
    return out;
}

const char *kDescription =
    "daq-acquire connects to the 12-channel acquisition device (or daq-sim), enables the selected channels, "
    "starts acquisition, reads every selected channel on a thread of its own until the time or record limit "
    "or Ctrl-C, stops acquisition, disconnects and prints a summary per channel. The library writes the samples "
    "it hands out to dump files data_ch<channel>_<time>.txt; daq-acquire runs in the output directory so that "
    "they land there.";

const char *kFooter =
    "The password is read from the environment variable named by --password-env (DAQ_PASSWORD), or asked for "
    "without echo when standard input is a terminal.\n"
    "Without --records and --seconds, daq-acquire runs for 5 seconds; --seconds 0 runs until Ctrl-C.\n"
    "Exit codes: 0 done (also when stopped with Ctrl-C during the acquisition), 1 a failure (explained on "
    "standard error), 2 bad arguments, 130 interrupted before the acquisition began.";

} // namespace

int main(int argc, char **argv) {
    Options opt;
    CLI::App app{kDescription, "daq-acquire"};
    app.footer(kFooter);
    app.get_formatter()->column_width(30);
    app.add_option("-H,--host", opt.host, "device address (dotted-decimal IPv4)")
        ->capture_default_str()
        ->check(CLI::ValidIPV4);
    app.add_option("-p,--port", opt.port, "data port of the device")->capture_default_str()->check(CLI::Range(1, 65535));
    app.add_option("-u,--user", opt.user, "user name for the login")->capture_default_str();
    app.add_option("--password-env", opt.password_env, "environment variable holding the password")
        ->capture_default_str();
    app.add_option("-c,--channels", opt.channels_text, "channels to acquire: all, or a list such as 0,3,6-8")
        ->capture_default_str()
        ->check([](const std::string &text) {
            std::string error;
            return parse_channel_list(text, error) ? std::string() : error;
        });
    app.add_option("-n,--records", opt.records, "records to read per channel, then stop (0: no limit)")
        ->capture_default_str();
    app.add_option("-t,--seconds", opt.seconds, "seconds to acquire (0: until Ctrl-C)")->check(CLI::NonNegativeNumber);
    app.add_option("-b,--batch", opt.batch, "records asked for per read")
        ->capture_default_str()
        ->check(CLI::Range(1u, static_cast<uint32_t>(DAQ_MAX_RECORDS)));
    app.add_option("-q,--capacity", opt.capacity, "records each channel queue keeps before dropping the oldest")
        ->capture_default_str()
        ->check(CLI::Range(1u, static_cast<uint32_t>(DAQ_MAX_RECORDS)));
    app.add_option("-o,--output", opt.output, "directory for the dump files (created if missing)")
        ->capture_default_str();
    app.add_option("--library-log", opt.library_log,
                   "file in the output directory for the library's log lines; - leaves them on standard output")
        ->capture_default_str();
    app.add_option("--idle-timeout", opt.idle_timeout, "seconds without any record before giving up")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_flag("--no-progress", opt.quiet, "no live progress line, even on a terminal");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version end with 0; every usage error with one code.
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }

    std::string error;
    opt.channels = *parse_channel_list(opt.channels_text, error);
    if (opt.channels.empty()) {
        std::fprintf(stderr, "daq-acquire: no channel selected.\n");
        return kExitUsage;
    }
    if (opt.seconds < 0) opt.seconds = opt.records > 0 ? 0.0 : 5.0;

    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND; // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Target target{opt.host, opt.port, opt.user, "the password in " + opt.password_env};
    std::string password;
    if (const char *env = std::getenv(opt.password_env.c_str()); env != nullptr) {
        password = env;
    } else if (::isatty(STDIN_FILENO)) {
        target.password_source = "the password typed at the prompt";
        if (!prompt_password("Password for " + opt.user + "@" + opt.host + ": ", password)) {
            std::fprintf(stderr, "daq-acquire: no password entered.\n");
            return interrupted() ? kExitInterrupted : kExitUsage;
        }
    } else {
        std::fprintf(stderr,
                     "daq-acquire: no password: set the environment variable %s, or run on a terminal to be asked "
                     "for it.\n",
                     opt.password_env.c_str());
        return kExitUsage;
    }

    std::error_code ec;
    std::filesystem::create_directories(opt.output, ec);
    if (ec || ::chdir(opt.output.c_str()) != 0) {
        std::fprintf(stderr, "daq-acquire: cannot use the output directory '%s': %s. Check that it can be created "
                     "and written.\n", opt.output.c_str(), ec ? ec.message().c_str() : std::strerror(errno));
        return kExitFailure;
    }
    std::string out_dir = std::filesystem::current_path(ec).string();

    // The report goes to the original standard output; the library's log
    // lines (keep-alive acks and the like) go to their own file.
    FILE *report = stdout;
    if (opt.library_log != "-") {
        int report_fd = ::dup(STDOUT_FILENO);
        FILE *log = report_fd >= 0 ? std::fopen(opt.library_log.c_str(), "a") : nullptr;
        if (log == nullptr) {
            std::fprintf(stderr, "daq-acquire: cannot open the library log '%s' in %s: %s.\n", opt.library_log.c_str(),
                         out_dir.c_str(), std::strerror(errno));
            return kExitFailure;
        }
        std::fflush(stdout);
        ::dup2(::fileno(log), STDOUT_FILENO);
        std::fclose(log);
        report = ::fdopen(report_fd, "w");
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }

    bool progress = !opt.quiet && ::isatty(STDERR_FILENO);
    int64_t started_at = static_cast<int64_t>(std::time(nullptr));

    daq_set_buffer_size(opt.capacity);
    daq_handle handle{};
    int32_t rc = daq_connect(opt.host.c_str(), opt.port, opt.user.c_str(), password.c_str(), &handle);
    std::fill(password.begin(), password.end(), '\0');
    if (rc != DAQ_OK) {
        std::fprintf(stderr, "daq-acquire: %s\n", connect_failure(rc, target).c_str());
        return kExitFailure;
    }

    int exit_code = kExitOk;
    auto fail = [&](const std::string &sentence) {
        std::fprintf(stderr, "%sdaq-acquire: %s\n", progress ? "\r\033[K" : "", sentence.c_str());
        exit_code = kExitFailure;
    };

    // Configure: the selected channels on, the others off, then start.
    std::vector<bool> selected(DAQ_CHANNELS, false);
    for (unsigned c : opt.channels) selected[c] = true;
    bool configured = true;
    for (unsigned c = 0; c < DAQ_CHANNELS && configured && !interrupted(); ++c) {
        rc = daq_channel_enable_config(c, selected[c] ? 1 : 0, &handle);
        if (rc != DAQ_OK) {
            fail(command_failure(std::string("switching channel ") + std::to_string(c) + (selected[c] ? " on" : " off"),
                                 rc, target));
            configured = false;
        }
    }
    if (configured && !interrupted()) {
        rc = daq_power_config(1, &handle);
        if (rc != DAQ_OK) {
            fail(command_failure("starting acquisition (power on)", rc, target));
            configured = false;
        }
    }
    if (!configured || interrupted()) {
        daq_disconnect(&handle);
        if (configured) std::fprintf(stderr, "daq-acquire: interrupted before the acquisition began.\n");
        return configured ? kExitInterrupted : exit_code;
    }

    std::fprintf(report, "daq-acquire: acquiring channel%s %s from %s:%d into %s\n", opt.channels.size() > 1 ? "s" : "",
                 format_channel_list(opt.channels).c_str(), opt.host.c_str(), opt.port, out_dir.c_str());
    std::fflush(report);

    std::atomic<bool> stop{false};
    std::vector<Reader> readers(opt.channels.size());
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < readers.size(); ++i) {
        readers[i].channel = opt.channels[i];
        readers[i].stats.set_channel(opt.channels[i]);
        readers[i].last_data = t0;
    }
    for (Reader &r : readers) r.thread = std::thread(read_channel, std::ref(r), std::cref(handle), std::cref(opt), std::cref(stop));

    std::string reason = "time limit reached";
    Clock::time_point next_progress = t0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Clock::time_point now = Clock::now();
        double elapsed = std::chrono::duration<double>(now - t0).count();
        if (interrupted()) {
            reason = "interrupted";
            break;
        }
        if (opt.seconds > 0 && elapsed >= opt.seconds) break;
        bool all_done = true;
        Clock::time_point latest = t0;
        for (Reader &r : readers) {
            if (!r.done.load()) all_done = false;
            std::lock_guard<std::mutex> lock(r.mu);
            latest = std::max(latest, r.last_data);
        }
        if (all_done) {
            reason = opt.records > 0 ? "record limit reached" : "all readers ended";
            break;
        }
        if (std::chrono::duration<double>(now - latest).count() >= opt.idle_timeout) {
            fail("No records arrived on any channel for " + std::to_string(static_cast<int>(opt.idle_timeout)) +
                 " s (DAQ_ERR_NO_DATA on every read). Check that the device is acquiring and that the selected "
                 "channels are enabled.");
            reason = "no data";
            break;
        }
        if (daq_get_connect_status(&handle) != DAQ_OK) {
            reason = "data connection ended";
            break;
        }
        if (progress && now >= next_progress) {
            show_progress(readers, elapsed);
            next_progress = now + std::chrono::milliseconds(250);
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    stop.store(true);
    bool data_lost = daq_get_connect_status(&handle) != DAQ_OK;
    // Stop the device even when only the data connection broke; a failure
    // then adds nothing to the report of the lost connection.
    rc = daq_power_config(0, &handle);
    if (rc != DAQ_OK && !data_lost) fail(command_failure("stopping acquisition (power off)", rc, target));
    for (Reader &r : readers) r.thread.join();
    daq_disconnect(&handle);
    if (progress) std::fprintf(stderr, "\r\033[K");

    bool reported_loss = false;
    for (Reader &r : readers) {
        if (r.final_status == DAQ_OK) continue;
        if (r.final_status == DAQ_ERR_HANDLE) {
            if (reported_loss) continue;
            reported_loss = true;
        }
        fail(read_failure(r.channel, r.final_status, target));
    }
    if (data_lost && !reported_loss) fail(read_failure(readers.front().channel, DAQ_ERR_HANDLE, target));

    std::vector<FileEntry> listing = list_directory();
    std::vector<ChannelSummary> summary;
    for (Reader &r : readers) {
        ChannelSummary s;
        s.channel = r.channel;
        s.stats = r.stats;
        s.dump_files = dump_files_of(r.channel, listing, started_at);
        summary.push_back(std::move(s));
    }
    std::fprintf(report, "daq-acquire: stopped (%s) after %.1f s; acquisition off, disconnected\n", reason.c_str(),
                 elapsed);
    std::fprintf(report, "%s", format_summary(summary, elapsed).c_str());
    for (const ChannelSummary &s : summary)
        if (s.stats.foreign() > 0)
            fail("Channel " + std::to_string(s.channel) + " handed out " + std::to_string(s.stats.foreign()) +
                 " record(s) of another channel. This is a fault in the library; please report it.");
    std::fprintf(report, "Dump files are in %s%s\n", out_dir.c_str(),
                 opt.library_log == "-" ? "" : ("; library log: " + opt.library_log).c_str());
    std::fflush(report);
    return exit_code;
}
