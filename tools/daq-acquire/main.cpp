// daq-acquire: connect to the device, send the chosen settings, acquire the
// selected channels into the run's sinks (the library's dump files), save
// every record received, and report what reached the files (summary and
// run.json). main() is the outline of a run; each step lives in its own file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daq_sdk.h"
#include "daq_sdk_ext.h"
#include "sinks/dump_file_sink.h"
#include "file_system.h"
#include "interrupt.h"
#include "levels/levels_stage.h"
#include "run/library_log.h"
#include "run/options.h"
#include "run/output_directory.h"
#include "sinks/recording_json.h"
#include "sinks/recording_sink.h"
#ifndef _WIN32
#include "sinks/hdf5_guardian.h"
#endif
#include "run/progress.h"
#include "run/publishing.h"
#include "run/readers.h"
#include "run/reconnect.h"
#include "run/run_record.h"
#include "run/run_report.h"
#include "run/session.h"
#include "run/shutdown.h"
#include "run/sizes.h"
#include "sinks/sink.h"
#include "run/start_signal.h"
#include "run/stop_rules.h"
#include "terminal.h"
#include "capture/triggered_run.h"
#include "directory_listing.h"
#include "failure_texts.h"
#include "json_text.h"
#include "time_stamps.h"

using namespace daq_acquire;
using daq_tools::FileEntry;
using daq_tools::connect_failure;
using daq_tools::json_number;
using daq_tools::json_string;
using daq_tools::list_directory;
using daq_tools::read_failure;
using daq_tools::unix_time_now;
using daq_tools::utc_iso8601;
using Clock = std::chrono::steady_clock;
using daq_tools::interrupt_count;

namespace {

constexpr const char *kInterruptedBefore = "interrupted before the acquisition began";
constexpr const char *kCouldNotStart = "the outputs could not be opened";

// The library's counters over the run's connections (more than one with --reconnect).
LinkCounters g_link_counters;

bool fetch_stats(daq_stats &stats) { return g_link_counters.fetch(stats); }

std::optional<uint64_t> free_bytes(const std::string &directory) {
    auto space = daq_tools::space_of(directory);
    if (!space) return std::nullopt;
    return space->available;
}

// What the run is to write, into run.json from the start.
void add_file_members(RunRecord &record, const Options &opt) {
    std::string formats = opt.hex ? "\"hex\"" : "";
    for (RecordingFormat f : opt.recordings) formats += (formats.empty() ? "\"" : ", \"") + format_name(f) + "\"";
    record.extra.emplace_back("formats", "[" + formats + "]");
    record.extra.emplace_back("sample_rate", opt.rate ? json_number(*opt.rate) : "null");
    record.extra.emplace_back("rotate", opt.rotate_text.empty() ? "null" : json_string(opt.rotate_text));
    record.extra.emplace_back("channel_setup", opt.setup_path.empty() ? "null" : channel_setup_json(opt.setup));
}

RunRecord new_run_record(const Options &opt, const Login &login) {
    RunRecord record;
    record.tool_version = tool_version();
    record.library_version = daq_version();
    record.host = opt.host;
    record.address = login.address;
    record.data_port = opt.port;
    record.user = opt.user;
    record.start_time = std::time(nullptr);
    record.channels = opt.channels;
    record.queue_capacity = opt.capacity;
    record.batch = opt.batch;
    return record;
}

// Connecting, configuring and switching acquisition on, on a thread of its
// own: the library may wait long for the device (a connect to an address
// that does not answer, a slow reply), and an interrupt must end the tool
// within about a second all the same.
struct Setup {
    std::atomic<bool> done{false};
    int32_t connect_status = DAQ_OK;
    bool configured = false;
    std::vector<std::string> errors; // configuration failures
    std::string password;            // wiped by the connect
    Clock::time_point powered_on{};  // when the power on returned
};

void set_up(Setup &setup, Session &session, RunRecord &record, const Login &login, const Options &opt,
            const std::vector<std::unique_ptr<PreStartHook>> &pre_start) {
    // The main thread watches for interrupts while this one may be stuck.
    daq_tools::keep_interrupts_off_this_thread();
    setup.connect_status = session.connect(login.address, opt.port, opt.user, setup.password);
    if (setup.connect_status == DAQ_OK) {
        bool ok = send_device_settings(session, opt, setup.errors);
        for (size_t i = 0; ok && i < pre_start.size(); ++i)
            ok = pre_start[i]->before_power_on(session, setup.errors);
        ok = ok && interrupt_count() == 0;
        if (ok) {
            {
                std::lock_guard<std::mutex> lock(session.record_mutex());
                record.acquisition_on_time = unix_time_now();
            }
            ok = session.power_on(setup.errors);
            setup.powered_on = Clock::now();
            if (opt.wait_for_start) {
                std::printf("daq-acquire: acquisition switched on at %.6f\n", record.acquisition_on_time);
                std::fflush(stdout);
            }
        }
        setup.configured = ok;
    }
    setup.done.store(true);
}

// Waits for the setup; false when an interrupt came and the setup did not
// end within a second of it.
bool wait_for_setup(const Setup &setup) {
    Clock::time_point interrupted{};
    while (!setup.done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (interrupt_count() == 0) continue;
        if (interrupted == Clock::time_point{}) interrupted = Clock::now();
        if (Clock::now() - interrupted >= std::chrono::seconds(1)) return false;
    }
    return true;
}

// The exit code main returns; when a recording's writer was left behind stuck in a write, the process ends
// here instead, since that thread still uses its sink and no destructor may run.
// Set when the stop left a reader behind inside the library, stuck in a dump-file write, or a reconnect's
// attempt waiting for a device that does not answer.
std::atomic<bool> g_readers_left_behind{false};

bool any_writer_left_behind() { return RecordingSink::any_writer_hung().load() || g_readers_left_behind.load(); }

int end_process(int code) {
    if (!any_writer_left_behind()) return code;
#ifndef _WIN32
    finish_hdf5_guardian(); // no exit handler runs after this
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code == kExitOk ? kExitStorage : code);
}

// A write that has not returned for this long is said on standard error, again every as long.
constexpr double kHangingWriteSeconds = 5;

// Says which sink's write has hung, and where; the run goes on, and its end will not wait for that write.
// The library writes the dump files inside the readers' calls: a read that has not returned is such a write.
void note_hanging_writes(const SinkList &sinks, const Readers &readers, const DumpFileSink *dump_files,
                         const std::string &out_dir, bool progress, Clock::time_point &next_note) {
    for (size_t i = 0; dump_files && i < readers.size(); ++i) {
        std::optional<double> waited = readers.read_waiting_seconds(i);
        if (!waited || *waited < kHangingWriteSeconds) continue;
        std::string file = dump_files->current_path(readers.channel(i));
        std::fprintf(stderr,
                     "%sdaq-acquire: the dump file writer of channel %u has waited %.0f s for a write%s to return: "
                     "is the output's file system stalled or frozen? The run goes on; its end will not wait for "
                     "that write.\n",
                     progress ? daq_tools::rewrite_line(daq_tools::Stream::error, "").c_str() : "",
                     readers.channel(i), *waited, file.empty() ? "" : (" to " + file).c_str());
        std::fflush(stderr);
        next_note = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(kHangingWriteSeconds));
    }
    for (const auto &sink : sinks.sinks()) {
        std::optional<double> waited = sink->write_waiting_seconds();
        if (!waited || *waited < kHangingWriteSeconds) continue;
        std::vector<std::string> files = sink->current_files();
        std::fprintf(stderr,
                     "%sdaq-acquire: the %s has waited %.0f s for a write%s to return: is the output's file system "
                     "stalled or frozen? The run goes on; its end will not wait for that write.\n",
                     progress ? daq_tools::rewrite_line(daq_tools::Stream::error, "").c_str() : "",
                     sink->name().c_str(), *waited, files.empty() ? "" : (" to " + out_dir + "/" + files.front()).c_str());
        std::fflush(stderr);
        next_note = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(kHangingWriteSeconds));
    }
}

// Waits for the first stop rule to answer, showing progress meanwhile.
StopCause acquire_until_stop(const Options &opt, const Session &session, const Readers &readers, SinkList &sinks,
                             const DumpFileSink *dump_files, uint64_t min_free, const std::string &out_dir, bool progress, Clock::time_point t0,
                             Failures &failures, Publishing &publishing, Reconnector *reconnector) {
    auto rules = make_stop_rules(opt, min_free, out_dir);
    Clock::time_point next_progress = t0, next_space = t0, next_flush = t0 + std::chrono::seconds(2);
    Clock::time_point next_status = t0 + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(opt.status_interval));
    std::optional<uint64_t> space = free_bytes(out_dir);
    std::string flush_error;
    Clock::time_point next_publish = t0;
    Clock::time_point next_hang_note = t0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Clock::time_point now = Clock::now();
        if (now >= next_space) {
            space = free_bytes(out_dir);
            next_space = now + std::chrono::milliseconds(500);
        }
        if (now >= next_flush) {
            next_flush = now + std::chrono::seconds(2);
            // Makes what the sinks wrote so far readable to others.
            for (const std::string &e : sinks.flush())
                if (flush_error.empty()) {
                    flush_error = e;
                    failures.fail(e, Problem::storage);
                }
        }
        daq_stats stats;
        bool have_stats = fetch_stats(stats);
        RunView view;
        view.elapsed = std::chrono::duration<double>(now - t0).count();
        view.interrupts = interrupt_count();
        view.readers_done = readers.all_done();
        view.connected = daq_get_connect_status(&session.handle()) == DAQ_OK;
        view.stats = have_stats ? &stats : nullptr;
        view.write_failed = readers.write_failed() || !flush_error.empty();
        view.write_error = flush_error;
        if (view.write_failed)
            for (const auto &sink : sinks.sinks())
                if (view.write_error.empty()) view.write_error = sink->last_error();
        view.free_bytes = space;
        // --reconnect: a lost connection is made again, unless the run is to stop anyway.
        // Asked afresh: the readers end once the connection has, and their end must not pass for the run's.
        daq_stats link_now;
        if (reconnector && view.interrupts == 0 && !readers.all_at_limit() && fetch_stats(link_now))
            if (auto why = Reconnector::lost(link_now, daq_get_connect_status(&session.handle()) == DAQ_OK)) {
                auto while_away = [&]() -> std::optional<StopCause> {
                    RunView away;
                    away.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
                    away.interrupts = interrupt_count();
                    away.write_failed = readers.write_failed();
                    away.free_bytes = free_bytes(out_dir);
                    return check_stop_rules(rules, away);
                };
                publishing.set_state("connecting");
                if (auto cause = reconnector->recover(*why, while_away)) return *cause;
                publishing.set_state("acquiring");
                continue;
            }
        if (auto cause = check_stop_rules(rules, view)) return *cause;
        if (now >= next_hang_note) note_hanging_writes(sinks, readers, dump_files, out_dir, progress, next_hang_note);
        if (now >= next_publish) {
            publishing.update(&readers, view.stats, view.elapsed);
            next_publish = now + std::chrono::milliseconds(250);
        }

        bool status_due = !progress && opt.status_interval > 0 && now >= next_status;
        if (!(progress && now >= next_progress) && !status_due) continue;
        ProgressFacts facts;
        facts.elapsed = view.elapsed;
        facts.free_bytes = space;
        if (reconnector) facts.reconnects = reconnector->entries().size();
        for (size_t i = 0; i < readers.size(); ++i) {
            if (have_stats) {
                const daq_channel_stats &cs = stats.channel[readers.channel(i)];
                facts.dropped += cs.records_dropped + cs.records_lost;
            }
            facts.unsaved += readers.counts(i).unsaved_records;
        }
        for (const auto &sink : sinks.sinks())
            for (const std::string &f : sink->current_files())
                facts.files.push_back(f);
        if (status_due) {
            std::fprintf(stderr, "daq-acquire: %s\n", status_line(readers, facts).c_str());
            std::fflush(stderr);
            next_status = now + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opt.status_interval));
        } else {
            int columns = daq_tools::terminal_columns(daq_tools::Stream::error);
            std::fputs(daq_tools::rewrite_line(daq_tools::Stream::error, progress_line(readers, facts, columns)).c_str(),
                       stderr);
            std::fflush(stderr);
            next_progress = now + std::chrono::milliseconds(250);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // What to do.
    Options opt;
    if (auto code = parse_options(argc, argv, opt)) return *code;
#ifndef _WIN32
    // Forked while no thread exists; it clears the HDF5 files' write flags should the run end without.
    if (std::find(opt.recordings.begin(), opt.recordings.end(), RecordingFormat::h5) != opt.recordings.end() &&
        start_hdf5_guardian() < 0)
        std::fprintf(stderr,
                     "daq-acquire: warning: could not start the process that clears an HDF5 file's write flags "
                     "should the run be killed (%s): such a file then needs `h5clear -s FILE` first.\n",
                     std::strerror(errno));
#endif
    daq_tools::install_interrupt_handlers();
    if (auto code = check_publish_options(opt)) return *code;
    Login login;
    if (auto code = prepare_login(opt, login)) return *code;

    // Where the run goes: a directory no other run has used.
    std::string out_dir, error;
    if (!prepare_output_directory(opt.output, out_dir, error)) {
        std::fprintf(stderr, "daq-acquire: %s\n", error.c_str());
        return kExitFailure;
    }
    // Files of earlier runs in this directory, even within the same second,
    // are not this run's.
    SinkRun sink_run;
    sink_run.directory = out_dir;
    sink_run.channels = opt.channels;
    for (const FileEntry &e : list_directory(out_dir))
        sink_run.earlier_files.insert(e.name);
    RunRecord record = new_run_record(opt, login);
    add_file_members(record, opt);
    sink_run.start_time = record.start_time;
    // A provisional run.json first, created only where none exists: a run
    // that is killed leaves a file saying it did not finish, an output that
    // cannot be written is found now, and an earlier run is never replaced.
    bool existed = false;
    if (!create_file_atomically(out_dir, kRunFile, run_json(record), error, existed, kRunFileReserve)) {
        if (existed) {
            std::fprintf(stderr,
                         "daq-acquire: %s/%s exists: the output directory holds a run already, and nothing of it "
                         "is replaced. Give each run a directory of its own (--output).\n",
                         out_dir.c_str(), kRunFile);
            return kExitUsage;
        }
        std::fprintf(stderr, "daq-acquire: %s Check that the output directory is writable and has free space.\n",
                     error.c_str());
        return kExitFailure;
    }
    Failures failures;
    std::optional<daq_tools::SpaceInfo> space = daq_tools::space_of(out_dir);
    uint64_t min_free = 0;
    if (space) {
        min_free = opt.min_free_text.empty() ? default_min_free(space->total)
                                             : *parse_size(opt.min_free_text, space->total, error);
        if (space->available < min_free) {
            failures.fail("The file system of " + out_dir + " has " + format_bytes(space->available) +
                              " free, less than --min-free " + format_bytes(min_free) +
                              ": the run did not start. Free some space, or give another --output.",
                          Problem::storage);
            finish_run_file(out_dir, record, "free space below --min-free", 0, failures);
            return kExitStorage;
        }
    }
    LibraryLog library_log;
    std::string library_log_path = (std::filesystem::path(out_dir) / opt.library_log).string();
    if (opt.library_log != "-") {
        std::string heading = "==== daq-acquire " + tool_version() + " run at " + utc_iso8601(record.start_time) +
                              ": " + opt.host + " (" + login.address + ") data port " + std::to_string(opt.port) +
                              ", channels " + format_channel_list(opt.channels);
        if (!library_log.open(library_log_path, heading, error)) {
            failures.fail(error);
            finish_run_file(out_dir, record, kCouldNotStart, 0, failures);
            return kExitFailure;
        }
    }

    // The sinks every batch goes to. The library writes dump files only
    // while the dump-file sink is open.
    daq_set_dump_enabled(0);
    SinkList sinks;
    const DumpFileSink *dump_files = nullptr;
    if (opt.hex) {
        auto dump_sink = std::make_unique<DumpFileSink>();
        dump_files = dump_sink.get();
        sinks.add(std::move(dump_sink));
    }
    // The levels the setup asks for are worked out once, in a stage ahead
    // of the sinks that keep its rows (closed first, it hands them the last).
    LevelsStage *levels = nullptr;
    if (LevelsStage::wanted(opt.setup, opt.channels) && !opt.capture && opt.rate) {
        auto stage = std::make_unique<LevelsStage>(opt.setup, opt.channels, *opt.rate);
        std::vector<std::string> problems; // none: the options were checked with the same stage
        stage->prepare(problems);
        levels = stage.get();
        sinks.add(std::move(stage));
    }
    std::vector<const RecordingSink *> recordings;
    unsigned widest_sample = 0;
    for (RecordingFormat format : opt.recordings) widest_sample = std::max(widest_sample, sample_bytes(format));
    for (RecordingFormat format : opt.recordings) {
        RecordingOptions recording;
        recording.format = format;
        recording.setup = opt.setup;
        recording.declared_rate = opt.rate;
        recording.rotation = opt.rotation;
        recording.rotation_sample_bytes = widest_sample;
        if (levels) recording.levels = levels->layouts();
        recording.compress = opt.compress;
        auto sink = std::make_unique<RecordingSink>(std::move(recording));
        if (levels) levels->add_listener(sink.get());
        recordings.push_back(sink.get());
        sinks.add(std::move(sink));
    }
    // Publishing (--publish) is one more sink, started before connecting so
    // that the broker sees the run from its first state.
    Publishing publishing(opt, out_dir);
    // A run that cannot begin says so in its run.json, which would otherwise read as a run still going.
    if (auto code = publishing.start(sinks)) {
        finish_run_file(out_dir, record, kCouldNotStart, 0, failures);
        return *code;
    }
    if (levels && publishing.levels_listener()) levels->add_listener(publishing.levels_listener());
    if (!sinks.open(sink_run, error)) {
        failures.fail(error);
        finish_run_file(out_dir, record, kCouldNotStart, 0, failures);
        return kExitFailure;
    }
    // Steps that must come between configuring the device and power on.
    std::vector<std::unique_ptr<PreStartHook>> pre_start;
    if (opt.capture) pre_start.push_back(std::make_unique<ArmCapture>(*opt.capture));
    if (opt.wait_for_start) pre_start.push_back(std::make_unique<StartSignalWait>(opt.stop_when_input_ends));

    bool progress = !opt.no_progress && daq_tools::is_terminal(daq_tools::Stream::error);
    failures.set_progress_shown(progress);

    // Connect and configure.
    daq_set_buffer_size(opt.capacity);
    Session session(login.target, record);
    Setup setup;
    setup.password.swap(login.password);
    // With --reconnect the password stays in memory for the whole run (a dropped connection logs in again
    // with it); the session wipes its copy at the end of the run.
    if (opt.reconnect) session.keep_login(login.address, opt.port, opt.user, setup.password);
    std::thread setup_thread(set_up, std::ref(setup), std::ref(session), std::ref(record), std::cref(login),
                             std::cref(opt), std::cref(pre_start));
    if (!wait_for_setup(setup)) {
        // The library still waits for the device: end now, without it.
        std::lock_guard<std::mutex> lock(session.record_mutex());
        failures.fail(std::string("interrupted while ") +
                      (record.settings.empty() ? "connecting" : "waiting for the device to answer") +
                      "; stopped without waiting any longer." +
                      (session.power_on_sent_unlocked() ? " Acquisition may still be on." : ""));
        finish_run_file(out_dir, record, kInterruptedBefore, 0, failures);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kExitInterrupted);
    }
    setup_thread.join();
    if (setup.connect_status != DAQ_OK) {
        sinks.close();
        if (interrupt_count() > 0) {
            std::fprintf(stderr, "daq-acquire: %s.\n", kInterruptedBefore);
            publishing.finish(record, kInterruptedBefore, 0, failures);
            finish_run_file(out_dir, record, kInterruptedBefore, 0, failures);
            return kExitInterrupted;
        }
        failures.fail(connect_failure(setup.connect_status, login.target));
        publishing.finish(record, "connection failed", 0, failures);
        finish_run_file(out_dir, record, "connection failed", 0, failures);
        return kExitFailure;
    }
    for (const std::string &e : setup.errors)
        failures.fail(e);

    Readers readers(opt.channels, opt.batch, opt.capacity, opt.records, sinks);
    std::unique_ptr<Reconnector> reconnector;
    if (opt.reconnect) reconnector = std::make_unique<Reconnector>(session, opt, readers, g_link_counters, progress);
    Clock::time_point t0 = Clock::now();
    StopCause cause;
    bool interrupted_before = false;
    if (setup.configured) {
        // Acquire.
        std::printf("daq-acquire: acquiring channel%s %s from %s:%d into %s\n", opt.channels.size() > 1 ? "s" : "",
                    format_channel_list(opt.channels).c_str(), opt.host.c_str(), opt.port, out_dir.c_str());
        std::fflush(stdout);
        if (!write_file_atomically(out_dir, kRunFile, run_json(record), error, kRunFileReserve))
            failures.fail(error, Problem::storage);
        publishing.run_started(record);
        if (opt.capture)
            return end_process(run_triggered(opt, session, sinks, record, out_dir, failures, progress, publishing));
        readers.start(session.handle());
        if (reconnector) reconnector->acquisition_on(setup.powered_on);
        cause = acquire_until_stop(opt, session, readers, sinks, dump_files, min_free, out_dir, progress, t0, failures,
                                   publishing, reconnector.get());
        publishing.set_state("stopping");
        if (progress) std::fputs(daq_tools::rewrite_line(daq_tools::Stream::error, "").c_str(), stderr);
        if (!cause.failure.empty()) failures.fail(cause.failure, cause.storage ? Problem::storage : Problem::failure);
        if (cause.reason == "interrupted") {
            std::fprintf(stderr,
                         "daq-acquire: stopping... (Ctrl-C again to stop without saving the queued records)\n");
            std::fflush(stderr);
        }
    } else {
        // A configuration call failed or an interrupt came: whatever the
        // device sent meanwhile is still saved below.
        interrupted_before = setup.errors.empty();
        if (interrupted_before) std::fprintf(stderr, "daq-acquire: %s.\n", kInterruptedBefore);
        cause.reason = interrupted_before ? kInterruptedBefore : "configuration failed";
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    // Stop: acquisition off while the readers read, drain, close, disconnect.
    // Stopped while reconnecting: no connection to switch off; with an attempt still inside the library,
    // nothing more is asked of the library but its counters, and only the files are closed.
    const bool away = reconnector && !reconnector->connected();
    ShutdownResult stopped;
    if (reconnector && reconnector->attempt_left_behind()) {
        for (const std::string &e : sinks.close()) failures.fail(e, Problem::storage);
        stopped.data_ended = true;
        stopped.readers_left_behind = true;
    } else {
        stopped = shut_down(session, readers, sinks, opt, cause.data_ended, session.power_on_sent() && !away, failures);
    }
    if (!stopped.readers_left_behind) session.forget_login();
    g_readers_left_behind.store(stopped.readers_left_behind);
    record.drain_seconds = stopped.drain_seconds;
    record.drain_cut_short = stopped.cut_short;
    std::string stop_reason = stopped.hurried ? "interrupted twice: stopped without saving the queued records"
                                              : cause.reason;
    bool data_ended = stopped.data_ended && setup.configured;
    for (size_t i = 0; i < readers.size(); ++i) {
        int32_t status = readers.final_status(i);
        if (status == DAQ_OK) continue;
        if (status == DAQ_ERR_HANDLE) {
            data_ended = true;
            continue;
        }
        failures.fail(read_failure(readers.channel(i), status, login.target));
    }
    // A connection lost for good while reconnecting has its own sentence already.
    if (data_ended && !away) failures.fail(read_failure(readers.channel(0), DAQ_ERR_HANDLE, login.target));

    // Report.
    daq_stats final_stats;
    bool have_final = fetch_stats(final_stats);
    std::vector<ChannelSummary> summary =
        summarize_channels(readers, sinks, dump_files, have_final ? &final_stats : nullptr, &opt.setup);
    LossAccount losses = report_losses(summary, opt, out_dir, failures);
    if (!have_final) failures.fail("The library's statistics could not be read, so the saved counts cannot be checked.");
    if (library_log.failed_writes() > 0)
        std::fprintf(stderr, "daq-acquire: %llu library log line(s) could not be written to %s.\n",
                     static_cast<unsigned long long>(library_log.failed_writes()), library_log_path.c_str());
    if (losses.lost_before > 0 && opt.fail_on_loss)
        failures.fail(std::to_string(losses.lost_before) +
                      " record(s) were lost before reaching the files (--fail-on-loss).");
    for (const ChannelSummary &s : summary)
        if (s.beyond_limit > 0)
            std::fprintf(stderr, "daq-acquire: channel %u: %llu more record(s) arrived after the record limit and "
                                 "were not kept.\n",
                         s.channel, static_cast<unsigned long long>(s.beyond_limit));
    MeasuredRate measured = readers.measured_rate();
    std::string rate_note = rate_warning(opt.rate, measured);
    if (!rate_note.empty()) std::fprintf(stderr, "daq-acquire: warning: %s\n", rate_note.c_str());
    record.extra.emplace_back("measured_sample_rate", measured.rate ? json_number(*measured.rate) : "null");
    record.extra.emplace_back("measured_rate_basis", measured.rate ? json_string(measured.basis) : "null");
    record.extra.emplace_back("rate_warning", rate_note.empty() ? "null" : json_string(rate_note));
    record.extra.emplace_back("gaps", gaps_json(readers.gaps()));
    if (reconnector) record.extra.emplace_back("reconnects", reconnects_json(reconnector->entries()));
    record.extra.emplace_back("recordings", recordings_json(recordings));
    record.extra.emplace_back("levels", levels ? levels->summary_json() : "null");
    record.complete = losses.all_saved && !stopped.hurried && !failures.any() && have_final && !interrupted_before;
    record.results = summary;
    if (have_final) {
        record.have_link_counts = true;
        record.bytes_skipped = final_stats.bytes_skipped;
        record.packets_skipped = final_stats.packets_skipped;
    }
    publishing.update(&readers, have_final ? &final_stats : nullptr, elapsed, true);
    publishing.finish(record, stop_reason, elapsed, failures);
    if (any_writer_left_behind()) {
        // The output's file system may hold run.json's write as it holds the hung writer's: a bound for it.
        // The thread works on copies, so that the summary below can still be printed while it waits.
        struct FinalWrite {
            std::string directory;
            RunRecord record;
            std::string stop_reason;
            double elapsed;
            Failures failures;
            std::atomic<bool> written{false};
        };
        auto job = std::make_shared<FinalWrite>();
        job->directory = out_dir;
        job->record = record;
        job->stop_reason = stop_reason;
        job->elapsed = elapsed;
        job->failures = failures;
        std::thread([job] {
            finish_run_file(job->directory, job->record, job->stop_reason, job->elapsed, job->failures);
            job->written.store(true);
        }).detach();
        for (int i = 0; i < 200 && !job->written.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (job->written.load()) {
            record = job->record;
            failures = job->failures;
        } else {
            std::fprintf(stderr, "daq-acquire: %s/%s could not be written within 2 s either: it still says the run "
                                 "did not finish.\n",
                         out_dir.c_str(), kRunFile);
            std::fflush(stderr);
        }
    } else {
        finish_run_file(out_dir, record, stop_reason, elapsed, failures);
    }

    RunEnd end;
    end.stop_reason = stop_reason;
    end.seconds = elapsed;
    end.powered_off = stopped.powered_off;
    end.complete = record.complete;
    end.all_saved = losses.all_saved;
    end.have_final_stats = have_final;
    end.hurried = stopped.hurried;
    end.bytes_skipped = record.bytes_skipped;
    end.packets_skipped = record.packets_skipped;
    print_run_end(end, summary, opt, out_dir);
    if (measured.rate)
        std::printf("Sample rate: %s%.6g Hz measured over the run (%s).\n",
                    opt.rate ? ("declared " + json_number(*opt.rate) + " Hz, ").c_str() : "", *measured.rate,
                    measured.basis.c_str());
    if (reconnector) print_reconnects(reconnector->entries());
    for (const RecordingSink *r : recordings)
        for (const SegmentRecord &segment : r->segments())
            for (const std::string &f : segment.files) std::printf("Recording: %s/%s\n", out_dir.c_str(), f.c_str());
    std::fflush(stdout);
    return end_process(stopped.hurried || interrupted_before ? kExitInterrupted : exit_code_of(failures, opt));
}
