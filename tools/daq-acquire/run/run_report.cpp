// The end of a daq-acquire run (see run_report.h).
#include "run/run_report.h"

#include <algorithm>
#include <cstdio>

#include "terminal.h"

namespace daq_acquire {

void Failures::fail(const std::string &sentence, Problem problem) {
    std::fprintf(stderr, "%sdaq-acquire: %s\n",
                 progress_shown_ ? daq_tools::rewrite_line(daq_tools::Stream::error, "").c_str() : "",
                 sentence.c_str());
    std::fflush(stderr);
    sentences_.push_back(sentence);
    problems_.push_back(problem);
}

bool Failures::any(Problem problem) const {
    return std::find(problems_.begin(), problems_.end(), problem) != problems_.end();
}

int exit_code_of(const Failures &failures, const Options &opt) {
    if (failures.any(Problem::failure)) return kExitFailure;
    if (failures.any(Problem::storage)) return kExitStorage;
    if (failures.any(Problem::loss)) return opt.allow_loss ? kExitOk : opt.fail_on_loss ? kExitFailure : kExitLoss;
    return kExitOk;
}

void finish_run_file(const std::string &directory, RunRecord &record, const std::string &stop_reason, double seconds,
                     Failures &failures) {
    record.finished = true;
    record.end_time = std::time(nullptr);
    record.stop_reason = stop_reason;
    record.seconds = seconds;
    record.errors = failures.sentences();
    std::string write_error;
    if (!write_file_atomically(directory, kRunFile, run_json(record), write_error, kRunFileReserve)) {
        // A storage failure: the output took no more (full, read-only), whatever else went well.
        failures.fail(write_error + " The run's record is incomplete: " + kRunFile +
                          " still says the run did not finish.",
                      Problem::storage);
        record.errors = failures.sentences();
    }
}

std::vector<ChannelSummary> summarize_channels(const Readers &readers, const SinkList &sinks, const Sink *dump_sink,
                                               const daq_stats *final_stats, const daq_tools::ChannelSetup *setup) {
    std::vector<ChannelSummary> summary;
    for (size_t i = 0; i < readers.size(); ++i) {
        ReaderCounts counts = readers.counts(i);
        ChannelSummary s;
        s.channel = readers.channel(i);
        if (setup && setup->channel(s.channel).in_units()) {
            const daq_tools::ChannelSpec &spec = setup->channel(s.channel);
            s.unit = spec.unit;
            s.scale = spec.scale;
            s.offset = spec.offset;
        }
        s.stats = counts.stats;
        s.saved_records = counts.saved_records;
        s.saved_samples = counts.saved_samples;
        s.unsaved_records = counts.unsaved_records;
        s.beyond_limit = counts.beyond_limit;
        s.left_in_queue = counts.after_close;
        s.reconnect_missing = counts.reconnect_missing_records;
        if (final_stats != nullptr) {
            const daq_channel_stats &cs = final_stats->channel[s.channel];
            s.dropped = cs.records_dropped + cs.records_lost;
            uint64_t accounted = cs.records_read + cs.records_dropped;
            s.left_in_queue += cs.records_queued > accounted ? cs.records_queued - accounted : 0;
            // Taken out of the queue by a read that never returned (stuck in its dump-file write): not saved.
            uint64_t counted = counts.stats.records() + counts.after_close + counts.beyond_limit;
            if (cs.records_read > counted) s.unsaved_records += cs.records_read - counted;
        }
        for (const auto &sink : sinks.sinks()) {
            SinkChannelResult result = sink->result(s.channel);
            bool lost_here = result.failed_batches > 0;
            // Failures that showed only when the sink closed its files: the files hold what they hold.
            if (result.samples_kept && *result.samples_kept < s.saved_samples) {
                s.saved_samples = *result.samples_kept;
                uint64_t kept = result.records_kept ? std::min(*result.records_kept, s.saved_records) : s.saved_records;
                s.unsaved_records += s.saved_records - kept;
                s.saved_records = kept;
                s.unsaved_records = std::max<uint64_t>(s.unsaved_records, 1);
                lost_here = true;
            }
            if (lost_here) s.unsaved_in.push_back(result.files.empty() ? sink->name() : result.files.back().name);
            if (sink.get() != dump_sink) continue;
            if (final_stats != nullptr) s.dump_errors = result.failed_batches;
            bool counted = std::all_of(result.files.begin(), result.files.end(),
                                       [](const SinkFile &f) { return f.records && f.samples; });
            for (const SinkFile &f : result.files) {
                s.dump_files.push_back(f.name);
                if (counted) {
                    s.file_records.push_back(*f.records);
                    s.file_samples.push_back(*f.samples);
                }
            }
        }
        s.gaps = daq_gaps_not_dropped(s.stats.gaps(), s.dropped);
        summary.push_back(std::move(s));
    }
    return summary;
}

LossAccount report_losses(const std::vector<ChannelSummary> &summary, const Options &opt,
                          const std::string &directory, Failures &failures) {
    LossAccount account;
    for (const ChannelSummary &s : summary) {
        const std::string channel = "channel " + std::to_string(s.channel) + ": ";
        // The files that failed, by name; a dump file stands for the library's when no sink said which.
        std::string files;
        for (const std::string &name : s.unsaved_in)
            files += (files.empty() ? "" : ", ") + directory + "/" + name;
        if (files.empty())
            files = s.dump_files.empty() ? directory + "/data_ch" + std::to_string(s.channel) + "_*.txt"
                                         : directory + "/" + s.dump_files.back();
        std::string losses;
        if (s.dump_errors > 0)
            losses = std::to_string(s.dump_errors) + " batch(es) could not be written to " + files;
        if (s.unsaved_records > 0)
            losses += (losses.empty() ? "" : "; ") + std::to_string(s.unsaved_records) + " record(s) read are not in " +
                      (s.dump_errors > 0 ? std::string("the file") : files);
        if (!losses.empty())
            failures.fail(channel + losses + ". Check the free space and that the directory is writable.",
                          Problem::storage);
        if (s.left_in_queue > 0)
            failures.fail(channel + std::to_string(s.left_in_queue) +
                              " record(s) were still queued when the connection was closed and are not saved.",
                          Problem::loss);
        if (s.dropped > 0)
            failures.fail(channel + std::to_string(s.dropped) + " record(s) dropped by the library (queue of " +
                              std::to_string(opt.capacity) +
                              " full). Raise --capacity, or give a smaller --batch so that each read comes sooner.",
                          Problem::loss);
        if (s.gaps > 0)
            failures.fail(channel + std::to_string(s.gaps) +
                              " record(s) missing by the device's frame counter (not received from the device).",
                          Problem::loss);
        if (s.reconnect_missing > 0)
            failures.fail(channel + "about " + std::to_string(s.reconnect_missing) +
                              " record(s) missing while the connection to the device was lost (estimated from the "
                              "time without data and the rate; marked as gaps).",
                          Problem::loss);
        if (s.stats.foreign() > 0)
            failures.fail("channel " + std::to_string(s.channel) + " handed out " + std::to_string(s.stats.foreign()) +
                          " record(s) of another channel. This is a fault in the library; please report it.");
        if (records_not_saved(s) > 0) account.all_saved = false;
        account.lost_before += s.dropped + s.gaps + s.reconnect_missing;
    }
    return account;
}

void print_run_end(const RunEnd &end, const std::vector<ChannelSummary> &summary, const Options &opt,
                   const std::string &directory) {
    int columns = daq_tools::terminal_columns(daq_tools::Stream::output);
    char stopped[96];
    std::snprintf(stopped, sizeof stopped, ") after %.1f s; %s, disconnected", end.seconds,
                  end.powered_off ? "acquisition off" : "acquisition may still be on");
    std::printf("%s\n", fit_line("daq-acquire: stopped (" + end.stop_reason + stopped, columns).c_str());
    std::printf("%s", format_summary(summary, end.seconds, columns, directory + "/" + kRunFile).c_str());
    std::string note = gaps_note(summary);
    for (size_t start = 0; start < note.size();) {
        size_t stop = note.find('\n', start);
        std::printf("%s\n", fit_line(note.substr(start, stop - start), columns).c_str());
        start = stop + 1;
    }
    if (end.bytes_skipped > 0 || end.packets_skipped > 0)
        std::printf("%s\n",
                    fit_line("data link: " + std::to_string(end.bytes_skipped) +
                                 " byte(s) without a packet marker skipped (junk on the connection), " +
                                 std::to_string(end.packets_skipped) + " packet(s) skipped",
                             columns)
                        .c_str());
    // A run can fail (the device ended it, a command failed) with every record it received saved.
    const char *verdict = end.complete ? "Complete: every record received was saved."
                          : !end.all_saved || !end.have_final_stats
                              ? "INCOMPLETE: not every record received was saved."
                          : end.hurried ? "INCOMPLETE: stopped at once; every record received by then was saved."
                                        : "INCOMPLETE: the run failed (see above), but every record received was saved.";
    std::printf("%s\n", fit_line(verdict, columns).c_str());
    std::printf("Files in %s (run.json%s)\n", directory.c_str(),
                opt.library_log == "-" ? "" : (", " + opt.library_log).c_str());
    std::fflush(stdout);
}

} // namespace daq_acquire
