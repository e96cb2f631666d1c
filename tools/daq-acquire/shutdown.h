// The stop of a run, in order: the readers end, acquisition is switched
// off, what is still queued or still arriving is drained into the sinks,
// the sinks close their files and the connection is closed.
#pragma once

#include "readers.h"
#include "run_report.h"
#include "session.h"
#include "sink.h"

namespace daq_acquire {

struct ShutdownResult {
    bool powered_off = false; // the power off was answered DAQ_OK
    bool hurried = false;     // a second interrupt cut the drain
    bool data_ended = false;  // the data connection had ended
};

// data_ended: the stop's cause was the end of the data connection (a
// failing power off then adds no sentence of its own).
ShutdownResult shut_down(Session &session, Readers &readers, SinkList &sinks, bool data_ended, Failures &failures);

} // namespace daq_acquire
