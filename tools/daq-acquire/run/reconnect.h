// --reconnect: a connection the device drops in the middle of a run (a
// restart, a host that stalled past the keep-alives) is made again. The
// readers stop and take what is queued, the old connection is closed, and
// attempts follow with a backoff (1 s doubling to 10 s) until one connects,
// configures the device again and switches acquisition on, or the run's stop
// rule answers. The samples missing meanwhile cannot be counted (the device's
// frame counter starts afresh), so they are estimated from the wall clock and
// the run's rate: the samples the device made from switching acquisition on
// for the connection that was lost to switching it on again, less those that
// came. (Not from the time without data alone: a host that stalled reads what
// the socket kept for it after the drop, seconds of data, and would count
// that time twice.) Each channel's next batch carries them as one gap. The library's counters start afresh with each connection: LinkCounters
// sums them over the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daq_sdk_ext.h"
#include "run/options.h"
#include "run/readers.h"
#include "run/session.h"
#include "run/stop_rules.h"

namespace daq_acquire {

// The library's counters over every connection of the run.
class LinkCounters {
  public:
    // The counters of the connection just closed join the earlier ones; call it after daq_disconnect and
    // before the next daq_connect (which resets the library's). Gives the closed connection's own.
    daq_stats add_closed_connection();
    // daq_get_stats with the earlier connections' counters added (the levels, such as what is queued now and
    // whether the connection is live, are the current connection's). False when the library cannot say.
    bool fetch(daq_stats &stats) const;

  private:
    daq_stats earlier_{};
};

// One loss of the connection, as run.json lists it.
struct ReconnectEntry {
    double lost_unix = 0;                 // when the loss was noticed
    std::string reason;                   // what was lost, as a sentence
    std::optional<double> regained_unix;  // connected and configured again; nothing when the run ended first
    std::optional<double> on_unix;        // when the power on of the new connection returned
    unsigned attempts = 0;
    std::string last_failure;             // the last failed attempt's sentence, "" when none failed
    double seconds_without_data = 0;      // from the last data packet to acquisition on again (or the stop)
    std::optional<double> rate;           // samples per second the estimate used; nothing when none was known
    std::string rate_basis;               // "declared" (--rate) or the measured rate's basis
    uint64_t missing_records = 0;         // estimated, per channel
};

std::string reconnects_json(const std::vector<ReconnectEntry> &entries);
// The end-of-run lines about the losses of the connection (none when there was none), on standard output.
void print_reconnects(const std::vector<ReconnectEntry> &entries);

class Reconnector {
  public:
    // stop_check: the run's stop rules as they apply while no connection is there (interrupt, time limit,
    // free space, a failed write); progress: a progress line is shown on standard error.
    Reconnector(Session &session, const Options &opt, Readers &readers, LinkCounters &counters, bool progress);
    Reconnector(const Reconnector &) = delete;
    Reconnector &operator=(const Reconnector &) = delete;

    // What of the connection is lost, as a sentence; nothing while both sides are live.
    static std::optional<std::string> lost(const daq_stats &stats, bool data_handle_valid);

    // Acquisition was switched on at powered_on for the run's first connection.
    void acquisition_on(std::chrono::steady_clock::time_point powered_on) { connection_on_ = powered_on; }

    // Makes the connection again (see above). Nothing when the run goes on, connected and reading; else the
    // stop's cause, with the failure sentence when the connection was not made again.
    std::optional<StopCause> recover(const std::string &why,
                                     const std::function<std::optional<StopCause>()> &stop_check);

    const std::vector<ReconnectEntry> &entries() const { return entries_; }
    // False once the run stopped while no connection was there.
    bool connected() const { return connected_; }
    // An attempt still inside the library (a connect or a command the device does not answer) when the run
    // stopped: the library must not be called again, and the process ends without destructors.
    bool attempt_left_behind() const { return left_behind_; }
    // Records estimated missing per channel over every reconnect.
    uint64_t missing_records() const;

  private:
    struct Attempt;
    void say(const std::string &line) const;
    std::optional<double> rate_for_estimate(std::string &basis);
    // The records of one channel missing up to until: those the device made at rate since acquisition was
    // switched on for the connection that was lost, less the ones that came of it (or were counted missing).
    uint64_t missing_until(std::chrono::steady_clock::time_point until, double rate) const;

    Session &session_;
    const Options &opt_;
    Readers &readers_;
    LinkCounters &counters_;
    bool progress_;
    bool connected_ = true;
    bool left_behind_ = false;
    std::optional<double> last_measured_rate_;
    std::chrono::steady_clock::time_point connection_on_{};
    uint64_t time_line_at_on_ = 0; // the readers' time line when the connection was switched on
    std::string last_measured_basis_;
    std::vector<ReconnectEntry> entries_;
};

} // namespace daq_acquire
