// The stop of a daq-acquire run (see shutdown.h).
#include "run/shutdown.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "daq_sdk_ext.h"
#include "interrupt.h"
#include "sinks/dump_file_sink.h"

namespace daq_acquire {

using Clock = std::chrono::steady_clock;
using daq_tools::interrupt_count;

namespace {

// The data connection counts as quiet once no packet came for this long.
constexpr uint64_t kQuietMs = 300;
// When acquisition could not be switched off the device goes on sending, so
// the data never goes quiet: the drain takes what came before the stop, for
// at most this long.
constexpr double kUnstoppedDrainSeconds = 1.0;
// A read that has not returned for this long is stuck in its dump-file write (a read waits 100 ms at most):
// the drain waits no longer for the queues (their one reading thread is stuck), and the calling thread reads
// no more (it would be stuck too).
constexpr double kStuckReadSeconds = 1.0;

bool stuck_in_read(const Readers &readers, size_t i) {
    std::optional<double> waited = readers.read_waiting_seconds(i);
    return waited && *waited >= kStuckReadSeconds;
}

// The file a left-behind reader was writing (its path), for the sentence that names it.
std::string dump_file_of(const SinkList &sinks, unsigned channel) {
    for (const auto &sink : sinks.sinks())
        if (auto *dump = dynamic_cast<const DumpFileSink *>(sink.get())) return dump->current_path(channel);
    return "";
}

} // namespace

ShutdownResult shut_down(Session &session, Readers &readers, SinkList &sinks, const Options &opt, bool data_ended,
                         bool power_off, Failures &failures) {
    ShutdownResult out;
    const daq_handle &handle = session.handle();
    out.data_ended = data_ended || daq_get_connect_status(&handle) != DAQ_OK;
    Clock::time_point t0 = Clock::now();
    out.powered_off = true;
    if (power_off) {
        // The readers go on reading while the device takes its time to
        // answer. Stop it even when only the data connection broke; a
        // failure then adds nothing to the report of the lost connection.
        std::vector<std::string> errors;
        out.powered_off = session.power_off(errors);
        if (!out.data_ended)
            for (const std::string &e : errors)
                failures.fail(e);
    }

    // Save what is still queued, and what is still arriving from before the
    // power off: until the data side has been quiet for a moment and the
    // queues are empty (or hold only records beyond the limit).
    double drain_limit = out.powered_off ? opt.drain_limit : std::min(opt.drain_limit, kUnstoppedDrainSeconds);
    auto drain_until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drain_limit));
    bool settled = false;
    for (;;) {
        out.hurried = interrupt_count() >= 2;
        if (out.hurried) break;
        bool any_stuck = false;
        for (size_t i = 0; i < readers.size(); ++i) any_stuck = any_stuck || stuck_in_read(readers, i);
        if (!any_stuck) readers.drain(handle);
        daq_stats stats{};
        stats.size = sizeof stats;
        bool have_stats = daq_get_stats(&stats) == DAQ_OK;
        bool quiet = !have_stats || stats.data_connected == 0 || stats.data_idle_ms >= kQuietMs;
        bool empty = readers.all_at_limit();
        if (have_stats && !empty) {
            empty = true;
            for (size_t i = 0; i < readers.size(); ++i) {
                bool full = readers.counts(i).stats.records() >= opt.records && opt.records > 0;
                empty = empty && (full || any_stuck || stats.channel[readers.channel(i)].queued == 0);
            }
        }
        if (quiet && empty) {
            settled = true;
            break;
        }
        if (Clock::now() >= drain_until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.drain_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (size_t i : readers.stop_within(kWriterGraceSeconds)) {
        out.readers_left_behind = true;
        std::optional<double> waited = readers.read_waiting_seconds(i);
        std::string file = dump_file_of(sinks, readers.channel(i));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f", waited ? *waited : 0.0);
        failures.fail("The reader of channel " + std::to_string(readers.channel(i)) +
                          " hung in the library's write to its dump file" +
                          (file.empty() ? std::string() : " " + file) + " for " +
                          seconds + " s and was left behind: the file holds what was flushed before. Check the "
                          "output's file system (stalled, frozen or gone).",
                      Problem::storage);
    }
    if (!out.hurried) readers.drain(handle);
    if (!settled && !out.hurried) {
        out.cut_short = true;
        char text[256];
        if (out.powered_off)
            std::snprintf(text, sizeof text,
                          "The data connection did not go quiet within %.1f s after acquisition was switched off "
                          "(--drain-limit): the drain was cut short after %.1f s, and records still arriving are "
                          "not saved.",
                          opt.drain_limit, out.drain_seconds);
        else
            std::snprintf(text, sizeof text,
                          "Acquisition could not be switched off, so the data never goes quiet: the drain stopped "
                          "after %.1f s, and records still arriving are not saved.",
                          out.drain_seconds);
        failures.fail(text, Problem::loss);
    }
    // A reconnect may have left a reader behind already.
    out.readers_left_behind = out.readers_left_behind || readers.any_left_behind();
    for (const std::string &e : sinks.close())
        failures.fail(e, Problem::storage);
    readers.take_rest(handle);
    // The library's disconnect waits for every reader inside it.
    if (!out.readers_left_behind) session.disconnect();
    return out;
}

} // namespace daq_acquire
