// Making a dropped connection again (see reconnect.h).
#include "run/reconnect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "failure_texts.h"
#include "interrupt.h"
#include "json_text.h"
#include "run/shutdown.h"
#include "terminal.h"
#include "time_stamps.h"

namespace daq_acquire {

using Clock = std::chrono::steady_clock;
using daq_tools::json_number;
using daq_tools::json_string;

namespace {

// Waits between failed attempts double from the first value and stop growing at the second: 1, 2,
// 4, 8, then 10 seconds for each later wait. Every call of recover() starts again at the first
// value.
constexpr double kFirstBackoffSeconds = 1;
constexpr double kLongestBackoffSeconds = 10;
// How long a stop waits for an attempt still inside the library before leaving it behind.
constexpr double kAttemptGraceSeconds = 1;

// Turns fractional seconds into the steady clock's own tick type, so that the result can be added
// to a time point; a part smaller than one tick is cut off.
Clock::duration seconds_of(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Counts are summed, but queued_peak is a maximum: peaks of 40 and 25 on two connections give 40,
// not 65, since the two queues never existed together.
void add_channel(daq_channel_stats &into, const daq_channel_stats &from) {
    into.records_queued += from.records_queued;
    into.records_read += from.records_read;
    into.records_dropped += from.records_dropped;
    into.records_lost += from.records_lost;
    into.dump_samples += from.dump_samples;
    into.dump_errors += from.dump_errors;
    into.queued_peak = std::max(into.queued_peak, from.queued_peak);
}

// The counters of from added to into; the levels (what is live or queued now) stay into's.
void add_counters(daq_stats &into, const daq_stats &from) {
    into.data_bytes += from.data_bytes;
    into.data_packets += from.data_packets;
    into.data_frames += from.data_frames;
    into.runs += from.runs;
    into.bytes_skipped += from.bytes_skipped;
    into.packets_skipped += from.packets_skipped;
    into.commands_sent += from.commands_sent;
    into.commands_refused += from.commands_refused;
    into.commands_unanswered += from.commands_unanswered;
    into.keepalives_answered += from.keepalives_answered;
    into.packets_truncated += from.packets_truncated;
    // Covers every channel the library has, not just the selected ones, so both arrays are walked
    // by DAQ_CHANNELS.
    for (unsigned c = 0; c < DAQ_CHANNELS; ++c) {
        add_channel(into.channel[c], from.channel[c]);
        into.records_cleared[c] += from.records_cleared[c];
    }
}

// Yields a finished JSON value: a quoted time, or the bare word null. The caller must not quote it
// again.
std::string optional_time(const std::optional<double> &unix_seconds) {
    return unix_seconds ? json_string(daq_tools::utc_iso8601_ms(*unix_seconds)) : "null";
}

} // namespace

// Folds the ended connection's counters into earlier_, which fetch() later adds to the live ones.
// It must run once per closed connection, before the next one is made. The return value holds that
// connection alone, not the sum; if the library gives no counters, earlier_ stays as it was and
// the result is all zero.
daq_stats LinkCounters::add_closed_connection() {
    daq_stats closed{};
    closed.size = sizeof closed;
    if (daq_get_stats(&closed) != DAQ_OK) return daq_stats{};
    add_counters(earlier_, closed);
    return closed;
}

// Gives totals over the whole run: counters are live plus earlier_, while levels are those of the
// present connection. On false, stats holds no totals and should not be used.
bool LinkCounters::fetch(daq_stats &stats) const {
    stats = daq_stats{};
    stats.size = sizeof stats;
    if (daq_get_stats(&stats) != DAQ_OK) return false;
    add_counters(stats, earlier_);
    return true;
}

// An empty list gives "[]". Otherwise each entry stands on its own line: the first is preceded by
// a line break, later ones by a comma and a line break, which is told from whether out is still
// empty. The closing bracket is indented by two spaces to fit inside an enclosing object.
std::string reconnects_json(const std::vector<ReconnectEntry> &entries) {
    std::string out;
    for (const ReconnectEntry &e : entries)
        out += std::string(out.empty() ? "\n" : ",\n") + "    {\"lost_at\": " + optional_time(e.lost_unix) +
               ", \"reason\": " + json_string(e.reason) + ", \"regained_at\": " + optional_time(e.regained_unix) +
               ", \"acquisition_on_unix_time\": " + (e.on_unix ? json_number(*e.on_unix) : "null") +
               ", \"attempts\": " + std::to_string(e.attempts) +
               ", \"last_failure\": " + (e.last_failure.empty() ? "null" : json_string(e.last_failure)) +
               ", \"seconds_without_data\": " + json_number(e.seconds_without_data) +
               ", \"rate\": " + (e.rate ? json_number(*e.rate) : "null") +
               ", \"rate_basis\": " + (e.rate ? json_string(e.rate_basis) : "null") +
               ", \"estimated_missing_records\": " + std::to_string(e.missing_records) +
               ", \"estimated_missing_samples\": " + std::to_string(e.missing_records * DAQ_SAMPLES_PER_RECORD) +
               "}";
    return "[" + out + (out.empty() ? "]" : "\n  ]");
}

// Prints nothing for a run that lost no connection. An entry without a rate is reported as having
// an unknown loss, because its record count then rests on no estimate.
void print_reconnects(const std::vector<ReconnectEntry> &entries) {
    if (entries.empty()) return;
    size_t regained = 0;
    for (const ReconnectEntry &e : entries) regained += e.regained_unix ? 1 : 0;
    std::printf("Connection to the device lost %zu time(s), regained %zu time(s):\n", entries.size(), regained);
    for (const ReconnectEntry &e : entries) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", e.seconds_without_data);
        std::string missing = e.rate ? "about " + std::to_string(e.missing_records) + " record(s) per channel missing"
                                     : std::string("the samples missing are not known");
        // The c_str() pointers into temporary strings stay valid here because the temporaries live
        // until the whole printf call has ended; they could not be stored in variables beforehand.
        std::printf("  %s: %s; %s after %u attempt(s), %s s without data, %s%s\n",
                    daq_tools::utc_iso8601_ms(e.lost_unix).c_str(), e.reason.c_str(),
                    e.regained_unix ? ("regained at " + daq_tools::utc_iso8601_ms(*e.regained_unix)).c_str()
                                    : "not regained",
                    e.attempts, seconds, missing.c_str(), e.regained_unix ? " (a gap in every file)" : "");
    }
}

// One attempt, on a thread of its own: a connect to a device that does not answer may wait long, and an
// interrupt must still end the run within about a second.
struct Reconnector::Attempt {
    // Stored last by the worker. The other thread reads the plain fields below only after seeing
    // it true and joining, so they need no lock.
    std::atomic<bool> done{false};
    std::atomic<bool> abandoned{false}; // the run stopped: go no further than the call under way
    int32_t connect_status = DAQ_OK;
    // True only when the settings were accepted and power_on() was called and succeeded.
    bool configured = false;
    bool power_on_called = false;
    std::vector<std::string> errors;
    // Steady time, used for durations and the missing-record estimate, so that a change of the
    // wall clock cannot distort them; the Unix time below is only for the report.
    Clock::time_point powered_on{};
    double powered_on_unix = 0;
};

Reconnector::Reconnector(Session &session, const Options &opt, Readers &readers, LinkCounters &counters,
                         bool progress)
    : session_(session), opt_(opt), readers_(readers), counters_(counters), progress_(progress) {}

// The data side counts as alive only if the library reports it connected and the handle is valid
// too. Losing either side is enough for a loss; nullopt means both are up.
std::optional<std::string> Reconnector::lost(const daq_stats &stats, bool data_handle_valid) {
    const bool data = stats.data_connected != 0 && data_handle_valid;
    const bool command = stats.command_connected != 0;
    if (data && command) return std::nullopt;
    if (!data && !command) return std::string("both connections (data and command) ended");
    return std::string(data ? "the command connection ended" : "the data connection ended");
}

// Counts only losses that were regained, since only those leave a gap inside the files. After a
// loss that ended the run, the files simply end there.
uint64_t Reconnector::missing_records() const {
    uint64_t total = 0;
    for (const ReconnectEntry &e : entries_)
        if (e.regained_unix) total += e.missing_records;
    return total;
}

void Reconnector::say(const std::string &line) const {
    std::fprintf(stderr, "%sdaq-acquire: %s\n",
                 progress_ ? daq_tools::rewrite_line(daq_tools::Stream::error, "").c_str() : "", line.c_str());
    std::fflush(stderr);
}

// A declared rate wins over a measured one. Without either, the result is empty and no missing
// records are estimated.
std::optional<double> Reconnector::rate_for_estimate(std::string &basis) {
    if (opt_.rate) {
        basis = "declared (--rate)";
        return opt_.rate;
    }
    basis = last_measured_basis_;
    return last_measured_rate_;
}

// Compares the samples the device should have made since this connection's acquisition went on
// with how far the time line moved since then. For example, 60 s at 1000 Hz makes 60000; if 58000
// came, 2000 are missing, which is divided by the samples per record and rounded to the nearest
// record. Counting from the start of the connection also covers samples lost before the silence
// was noticed.
uint64_t Reconnector::missing_until(Clock::time_point until, double rate) const {
    const double made = std::chrono::duration<double>(until - connection_on_).count() * rate;
    const double came = static_cast<double>(readers_.time_line_samples() - time_line_at_on_);
    // Also keeps a negative difference, possible when the rate is slightly low, from being
    // converted to an unsigned number.
    if (made <= came) return 0;
    return static_cast<uint64_t>(std::llround((made - came) / DAQ_SAMPLES_PER_RECORD));
}

// Blocks the calling thread until the connection is back or the run must stop. An empty result
// means that the readers are running again on the new connection; otherwise the cause tells why
// the run ends. Apart from the record limit being reached, each way out adds one entry to
// entries_.
std::optional<StopCause> Reconnector::recover(const std::string &why,
                                              const std::function<std::optional<StopCause>()> &stop_check) {
    ReconnectEntry entry;
    entry.lost_unix = daq_tools::unix_time_now();
    entry.reason = why;
    // The rate measured so far, before a later connection's batches (the rate of a stream that went on
    // across a reconnect is not judged by the wall clock any more).
    MeasuredRate measured = readers_.measured_rate();
    // If nothing new could be measured, the rate from an earlier connection stays in use.
    if (measured.rate) {
        last_measured_rate_ = measured.rate;
        last_measured_basis_ = "measured: " + measured.basis;
    }

    // What came before the loss goes to the files; then the old connection is closed.
    readers_.stop_within(kWriterGraceSeconds);
    // A stuck reader still uses the old connection, so neither draining nor disconnecting is
    // attempted.
    if (readers_.any_left_behind()) {
        connected_ = false;
        entry.seconds_without_data = 0;
        entries_.push_back(entry);
        return StopCause{"data connection ended",
                         "The connection to the device was lost (" + why +
                             "), and a reader is stuck in a dump-file write, so the connection was not made again.",
                         true, true};
    }
    // The reading thread has ended by now, so this thread may read the channels. It has to happen
    // before disconnect(), while the handle still belongs to the old connection.
    readers_.drain(session_.handle());
    // What was queued at the loss may complete the record limit: the run then ends as it would have, with
    // the connection as it is (its command side may still switch acquisition off).
    if (readers_.all_at_limit()) return StopCause{"record limit reached", "", false, false};
    session_.disconnect();
    const daq_stats closed = counters_.add_closed_connection();
    // Dates the last data back by the idle time the library reports: with 3000 ms idle, the
    // silence began three seconds ago. The time spent noticing the loss is thus included.
    const Clock::time_point last_data = Clock::now() - std::chrono::milliseconds(closed.data_idle_ms);
    connected_ = false;

    // Completes the entry for a run that ends without a connection: silence and missing records
    // are counted up to now. The loss is put in front of any failure text the cause already has.
    auto stopped = [&](StopCause cause) {
        entry.seconds_without_data = std::chrono::duration<double>(Clock::now() - last_data).count();
        entry.rate = rate_for_estimate(entry.rate_basis);
        if (entry.rate) entry.missing_records = missing_until(Clock::now(), *entry.rate);
        entries_.push_back(entry);
        std::string failure = "The connection to the device was lost (" + why + ") and not made again before the run "
                              "stopped (" + std::to_string(entry.attempts) + " attempt(s)" +
                              (entry.last_failure.empty() ? std::string() : "; the last: " + entry.last_failure) +
                              "): the files end at the loss.";
        cause.failure = cause.failure.empty() ? failure : failure + " " + cause.failure;
        cause.data_ended = true;
        return cause;
    };
    // Waits for the stop rules for at most seconds; the cause when one answered.
    auto wait_for = [&](double seconds) -> std::optional<StopCause> {
        const Clock::time_point until = Clock::now() + seconds_of(seconds);
        while (Clock::now() < until) {
            if (auto cause = stop_check()) return cause;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look after the wait, so that a stop arriving during the final sleep is not
        // missed before the next attempt starts.
        return stop_check();
    };

    double backoff = kFirstBackoffSeconds;
    // There is no limit on attempts; the loop ends only by regaining the connection or by a stop.
    for (unsigned attempt = 1;; ++attempt) {
        entry.attempts = attempt;
        say(attempt == 1 ? "connection to the device lost: " + why + "; reconnecting (attempt 1)"
                         : "reconnecting (attempt " + std::to_string(attempt) + ")");
        // Shared with the worker, so the state outlives this function if the worker has to be left
        // behind.
        auto a = std::make_shared<Attempt>();
        Session &session = session_;
        const Options &opt = opt_;
        std::thread worker([a, &session, &opt] {
            daq_tools::keep_interrupts_off_this_thread();
            a->connect_status = session.connect_again();
            if (a->connect_status == DAQ_OK && !a->abandoned.load()) {
                bool ok = send_device_settings(session, opt, a->errors);
                // abandoned is looked at again between the steps, so a run that has stopped does
                // not switch acquisition on.
                if (ok && !a->abandoned.load()) {
                    a->power_on_called = true;
                    ok = session.power_on(a->errors);
                    a->powered_on = Clock::now();
                    a->powered_on_unix = daq_tools::unix_time_now();
                }
                // ok alone is not enough: it is also true when the settings succeeded but the stop
                // kept power_on() from being called.
                a->configured = ok && a->power_on_called;
            }
            a->done.store(true);
        });
        std::optional<StopCause> stop;
        while (!a->done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (stop || !(stop = stop_check())) continue;
            // The worker may still finish its current call within the grace time; then it is
            // joined and cleaned up in the normal way below.
            a->abandoned.store(true);
            const Clock::time_point until = Clock::now() + seconds_of(kAttemptGraceSeconds);
            while (!a->done.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
        }
        if (!a->done.load()) {
            // Still waiting for the device inside the library: it keeps the session (and the kept login) to
            // the end of the process, which ends without destructors.
            // What it may still send is not recorded: run.json is about to be finished meanwhile.
            session_.freeze_record();
            worker.detach();
            left_behind_ = true;
            entry.last_failure = "the device did not answer attempt " + std::to_string(attempt) + " before the stop";
            return stopped(*stop);
        }
        worker.join();
        // A connection completed while a stop came in is not used; it is taken down again below.
        if (a->connect_status == DAQ_OK && a->configured && !stop) {
            // Measured to the moment acquisition went on, not to now, because the device produces
            // samples again from then.
            entry.seconds_without_data = std::chrono::duration<double>(a->powered_on - last_data).count();
            entry.regained_unix = daq_tools::unix_time_now();
            entry.on_unix = a->powered_on_unix;
            entry.rate = rate_for_estimate(entry.rate_basis);
            if (entry.rate) entry.missing_records = missing_until(a->powered_on, *entry.rate);
            entries_.push_back(entry);
            // Has to come before start(), so that the first batch of the new connection carries
            // the gap.
            readers_.mark_reconnect(entry.missing_records, entry.seconds_without_data);
            connection_on_ = a->powered_on;
            // The new baseline for missing_until(), read before the readers start, so that no
            // sample of this connection is already in it.
            time_line_at_on_ = readers_.time_line_samples();
            readers_.start(session_.handle());
            connected_ = true;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", entry.seconds_without_data);
            say("connection to the device regained (attempt " + std::to_string(attempt) + ") after " + seconds +
                " s without data: " +
                (entry.rate ? "about " + std::to_string(entry.missing_records) + " record(s) per channel missing (at " +
                                  json_number(*entry.rate) + " Hz, " + entry.rate_basis + ")"
                            : std::string("the samples missing are not known (no rate: give --rate)")) +
                ", marked as a gap in every file");
            return std::nullopt;
        }
        // Every connection that was made is also closed and its counters added, so the totals
        // include failed attempts that got as far as connecting. Acquisition is switched off if
        // power_on() was called at all, even if it reported a failure.
        if (a->connect_status == DAQ_OK) {
            // Connected, but not configured (or the run stopped meanwhile): that connection goes again.
            if (a->power_on_called) {
                std::vector<std::string> ignored;
                session_.power_off(ignored);
            }
            session_.disconnect();
            counters_.add_closed_connection();
            entry.last_failure = a->errors.empty() ? "stopped while configuring the device" : a->errors.front();
        } else {
            entry.last_failure = daq_tools::connect_failure(a->connect_status, session_.target());
        }
        // Checked only after the cleanup above, so a stop does not leave a half-configured
        // connection open.
        if (stop) return stopped(*stop);
        char next[32];
        std::snprintf(next, sizeof next, "%.0f", backoff);
        say("reconnecting failed: " + entry.last_failure + " Next attempt in " + next + " s.");
        if (auto cause = wait_for(backoff)) return stopped(*cause);
        backoff = std::min(backoff * 2, kLongestBackoffSeconds);
    }
}

} // namespace daq_acquire
