// daq-acquire: connect to the device, send the chosen settings, acquire the
// selected channels into the run's sinks (the library's dump files), save
// every record received, and report what reached the files (summary and
// run.json). main() is the outline of a run; each step lives in its own file.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daq_sdk.h"
#include "daq_sdk_ext.h"
#include "dump_file_sink.h"
#include "interrupt.h"
#include "library_log.h"
#include "options.h"
#include "output_directory.h"
#include "recording.h"
#include "progress.h"
#include "publishing.h"
#include "readers.h"
#include "run_record.h"
#include "run_report.h"
#include "session.h"
#include "shutdown.h"
#include "sink.h"
#include "start_signal.h"
#include "stop_rules.h"
#include "terminal.h"
#include "triggered_run.h"

using namespace daq_acquire;
using Clock = std::chrono::steady_clock;
using daq_tools::interrupt_count;

namespace {

bool fetch_stats(daq_stats &stats) {
    stats = daq_stats{};
    stats.size = sizeof stats;
    return daq_get_stats(&stats) == DAQ_OK;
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

// Waits for the first stop rule to answer, showing progress meanwhile.
StopCause acquire_until_stop(const Options &opt, const Session &session, const Readers &readers, bool progress,
                             Clock::time_point t0, Publishing &publishing) {
    auto rules = make_stop_rules(opt);
    Clock::time_point next_progress = t0;
    Clock::time_point next_status = t0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Clock::time_point now = Clock::now();
        daq_stats stats;
        bool have_stats = fetch_stats(stats);
        RunView view;
        view.elapsed = std::chrono::duration<double>(now - t0).count();
        view.interrupts = interrupt_count();
        view.readers_done = readers.all_done();
        view.connected = daq_get_connect_status(&session.handle()) == DAQ_OK;
        view.stats = have_stats ? &stats : nullptr;
        if (auto cause = check_stop_rules(rules, view)) return *cause;
        if (now >= next_status) {
            publishing.update(&readers, view.stats, view.elapsed);
            next_status = now + std::chrono::milliseconds(250);
        }
        if (progress && now >= next_progress && have_stats) {
            uint64_t dropped = 0, unsaved = 0;
            for (size_t i = 0; i < readers.size(); ++i) {
                const daq_channel_stats &cs = stats.channel[readers.channel(i)];
                dropped += cs.records_dropped + cs.records_lost;
                unsaved += readers.counts(i).unsaved_records;
            }
            std::fputs(daq_tools::rewrite_line(daq_tools::Stream::error,
                                               progress_line(readers, view.elapsed, dropped, unsaved))
                           .c_str(),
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
    daq_tools::install_interrupt_handlers();
    Login login;
    if (auto code = prepare_login(opt, login)) return *code;

    // Where the run goes.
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
        std::string heading = "==== daq-acquire " + tool_version() + " run at " + utc_iso8601(record.start_time) +
                              ": " + opt.host + " (" + login.address + ") data port " + std::to_string(opt.port) +
                              ", channels " + format_channel_list(opt.channels);
        if (!library_log.open(library_log_path, heading, error)) {
            std::fprintf(stderr, "daq-acquire: %s\n", error.c_str());
            return kExitFailure;
        }
    }

    // The sinks every batch goes to. The library writes dump files only
    // while the dump-file sink is open.
    daq_set_dump_enabled(0);
    SinkList sinks;
    const Sink *dump_files = nullptr;
    if (opt.hex) {
        auto dump_sink = std::make_unique<DumpFileSink>();
        dump_files = dump_sink.get();
        sinks.add(std::move(dump_sink));
    }
    std::vector<const RecordingSink *> recordings;
    for (RecordingFormat format : opt.recordings) {
        RecordingOptions recording{format, opt.setup, opt.rate, opt.rotation};
        auto sink = std::make_unique<RecordingSink>(std::move(recording));
        recordings.push_back(sink.get());
        sinks.add(std::move(sink));
    }
    auto time_base_sink = std::make_unique<TimeBaseSink>();
    const TimeBaseSink *time_base = time_base_sink.get();
    sinks.add(std::move(time_base_sink));
    // Publishing (--publish) is one more sink, started before connecting so
    // that the broker sees the run from its first state.
    Publishing publishing(opt, out_dir);
    if (auto code = publishing.start(sinks)) return *code;
    if (!sinks.open(sink_run, error)) {
        std::fprintf(stderr, "daq-acquire: %s\n", error.c_str());
        return kExitFailure;
    }
    // Steps that must come between configuring the device and power on.
    std::vector<std::unique_ptr<PreStartHook>> pre_start;
    if (opt.capture) pre_start.push_back(std::make_unique<ArmCapture>(*opt.capture));
    if (opt.wait_for_start) pre_start.push_back(std::make_unique<StartSignalWait>());

    bool progress = !opt.no_progress && daq_tools::is_terminal(daq_tools::Stream::error);
    Failures failures;
    failures.set_progress_shown(progress);

    // Connect and configure.
    daq_set_buffer_size(opt.capacity);
    Session session(login.target, record);
    int32_t rc = session.connect(login.address, opt.port, opt.user, login.password);
    if (rc != DAQ_OK) {
        failures.fail(connect_failure(rc, login.target));
        sinks.close();
        publishing.finish(record, "connection failed", 0, failures);
        finish_run_file(out_dir, record, "connection failed", 0, failures);
        return kExitFailure;
    }
    std::vector<std::string> config_errors;
    bool configured = send_device_settings(session, opt, config_errors);
    for (size_t i = 0; configured && i < pre_start.size(); ++i)
        configured = pre_start[i]->before_power_on(session, config_errors);
    configured = configured && interrupt_count() == 0;
    if (configured) {
        record.acquisition_on_time = unix_time_now();
        configured = session.power_on(config_errors);
        if (opt.wait_for_start)
            std::printf("daq-acquire: acquisition switched on at %.6f\n", record.acquisition_on_time);
    }
    for (const std::string &e : config_errors)
        failures.fail(e);
    if (!configured) {
        // Acquisition may have started before a later step failed.
        if (session.power_on_sent()) daq_power_config(0, &session.handle());
        sinks.close();
        session.disconnect();
        bool interrupted = config_errors.empty();
        if (interrupted) std::fprintf(stderr, "daq-acquire: interrupted before the acquisition began.\n");
        publishing.finish(record, interrupted ? "interrupted before the acquisition began" : "configuration failed",
                          0, failures);
        finish_run_file(out_dir, record, interrupted ? "interrupted before the acquisition began" : "configuration failed",
                        0, failures);
        return interrupted ? kExitInterrupted : kExitFailure;
    }

    // Acquire.
    std::printf("daq-acquire: acquiring channel%s %s from %s:%d into %s\n", opt.channels.size() > 1 ? "s" : "",
                format_channel_list(opt.channels).c_str(), opt.host.c_str(), opt.port, out_dir.c_str());
    std::fflush(stdout);
    if (!write_file_atomically(out_dir, kRunFile, run_json(record), error)) failures.fail(error);
    publishing.run_started(record);
    if (opt.capture) return run_triggered(opt, session, sinks, record, out_dir, failures, progress, publishing);
    Readers readers(opt.channels, opt.batch, opt.capacity, opt.records, sinks);
    Clock::time_point t0 = Clock::now();
    readers.start(session.handle());
    StopCause cause = acquire_until_stop(opt, session, readers, progress, t0, publishing);
    publishing.set_state("stopping");
    if (progress) std::fputs(daq_tools::rewrite_line(daq_tools::Stream::error, "").c_str(), stderr);
    if (!cause.failure.empty()) failures.fail(cause.failure);
    if (cause.reason == "interrupted") {
        std::fprintf(stderr, "daq-acquire: stopping... (Ctrl-C again to stop without saving the queued records)\n");
        std::fflush(stderr);
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    // Stop: acquisition off, drain, close, disconnect.
    ShutdownResult stopped = shut_down(session, readers, sinks, cause.data_ended, failures);
    std::string stop_reason = stopped.hurried ? "interrupted twice: stopped without saving the queued records"
                                              : cause.reason;
    bool data_ended = stopped.data_ended;
    for (size_t i = 0; i < readers.size(); ++i) {
        int32_t status = readers.final_status(i);
        if (status == DAQ_OK) continue;
        if (status == DAQ_ERR_HANDLE) {
            data_ended = true;
            continue;
        }
        failures.fail(read_failure(readers.channel(i), status, login.target));
    }
    if (data_ended) failures.fail(read_failure(readers.channel(0), DAQ_ERR_HANDLE, login.target));

    // Report.
    daq_stats final_stats;
    bool have_final = fetch_stats(final_stats);
    std::vector<ChannelSummary> summary =
        summarize_channels(readers, sinks, dump_files, have_final ? &final_stats : nullptr);
    LossAccount losses = report_losses(summary, opt, out_dir, failures);
    if (!have_final) failures.fail("The library's statistics could not be read, so the saved counts cannot be checked.");
    if (library_log.failed_writes() > 0)
        std::fprintf(stderr, "daq-acquire: %llu library log line(s) could not be written to %s.\n",
                     static_cast<unsigned long long>(library_log.failed_writes()), library_log_path.c_str());
    if (losses.lost_before > 0 && opt.fail_on_loss)
        failures.fail(std::to_string(losses.lost_before) +
                      " record(s) were lost before reaching the files (--fail-on-loss).");
    RateMeter::Result measured = time_base->measured_rate();
    std::string rate_note = rate_warning(opt.rate, measured);
    if (!rate_note.empty()) std::fprintf(stderr, "daq-acquire: warning: %s\n", rate_note.c_str());
    record.extra.emplace_back("measured_sample_rate", measured.rate ? json_number(*measured.rate) : "null");
    record.extra.emplace_back("measured_rate_basis", measured.rate ? json_string(measured.basis) : "null");
    record.extra.emplace_back("rate_warning", rate_note.empty() ? "null" : json_string(rate_note));
    record.extra.emplace_back("gaps", gaps_json(time_base->gaps()));
    record.extra.emplace_back("recordings", recordings_json(recordings));
    record.complete = losses.all_saved && !stopped.hurried && !failures.any() && have_final;
    record.results = summary;
    if (have_final) {
        record.have_link_counts = true;
        record.bytes_skipped = final_stats.bytes_skipped;
        record.packets_skipped = final_stats.packets_skipped;
    }
    publishing.update(&readers, have_final ? &final_stats : nullptr, elapsed, true);
    publishing.finish(record, stop_reason, elapsed, failures);
    finish_run_file(out_dir, record, stop_reason, elapsed, failures);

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
    for (const RecordingSink *r : recordings)
        for (const SegmentRecord &segment : r->segments())
            for (const std::string &f : segment.files) std::printf("Recording: %s/%s\n", out_dir.c_str(), f.c_str());
    if (stopped.hurried) return kExitInterrupted;
    return failures.any() ? kExitFailure : kExitOk;
}
