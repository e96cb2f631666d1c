// The stop of a daq-acquire run (see shutdown.h).
#include "shutdown.h"

#include <chrono>
#include <thread>

#include "daq_sdk_ext.h"
#include "interrupt.h"

namespace daq_acquire {

using Clock = std::chrono::steady_clock;
using daq_tools::interrupt_count;

ShutdownResult shut_down(Session &session, Readers &readers, SinkList &sinks, bool data_ended, Failures &failures) {
    ShutdownResult out;
    const daq_handle &handle = session.handle();
    readers.stop();
    out.data_ended = data_ended || daq_get_connect_status(&handle) != DAQ_OK;
    // Stop the device even when only the data connection broke; a failure
    // then adds nothing to the report of the lost connection.
    int32_t rc = daq_power_config(0, &handle);
    out.powered_off = rc == DAQ_OK;
    std::vector<std::string> errors;
    session.send("daq_power_config", {{"daq_status", 0}}, rc, "stopping acquisition (power off)", errors);
    if (!out.data_ended)
        for (const std::string &e : errors)
            failures.fail(e);

    // Save what is still queued, and what is still arriving from before the
    // power off: until the data side has been quiet for 300 ms (3 s at most).
    out.hurried = interrupt_count() >= 2;
    Clock::time_point drain_until = Clock::now() + std::chrono::seconds(3);
    while (!out.hurried) {
        readers.drain(handle);
        daq_stats stats{};
        stats.size = sizeof stats;
        bool have_stats = daq_get_stats(&stats) == DAQ_OK;
        bool quiet = !have_stats || stats.data_connected == 0 || stats.data_idle_ms >= 300;
        bool empty = true;
        if (have_stats)
            for (size_t i = 0; i < readers.size(); ++i)
                empty = empty && stats.channel[readers.channel(i)].queued == 0;
        if ((quiet && empty) || Clock::now() >= drain_until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out.hurried = interrupt_count() >= 2;
    }
    for (const std::string &e : sinks.close())
        failures.fail(e);
    session.disconnect();
    return out;
}

} // namespace daq_acquire
