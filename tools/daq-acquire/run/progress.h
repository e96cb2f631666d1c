// How a run is going: the live line on a terminal, and the status line
// written now and then to standard error when it is no terminal (a log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/readers.h"

namespace daq_acquire {

struct ProgressFacts {
    double elapsed = 0;
    uint64_t dropped = 0;  // dropped by the library's queues so far
    uint64_t unsaved = 0;  // read but not kept by the sinks
    size_t reconnects = 0; // connections made again (--reconnect)
    std::optional<uint64_t> free_bytes;
    std::vector<std::string> files; // being written now
};

// "  12.3 s  records 512 512 ... (2048 samples/s per channel) | no overflow | free 12.3 GB |
// data_ch0_1766707200.txt +11" within columns: the counts folded into their range ("512 records (2048
// samples/s) per channel") when they do not fit, then the file and the free space left out, in that order.
std::string progress_line(const Readers &readers, const ProgressFacts &facts, int columns);

// The same facts on one line of its own, never cut, for a log.
std::string status_line(const Readers &readers, const ProgressFacts &facts);

} // namespace daq_acquire
