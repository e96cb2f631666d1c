// Log lines of the simulator: one line per event on standard error, each
// prefixed "daq-sim: ", written whole even when threads log at once.
#pragma once

namespace daq_sim {

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace daq_sim
