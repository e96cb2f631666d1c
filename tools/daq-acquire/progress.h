// The live progress line of a run on a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "readers.h"

namespace daq_acquire {

// "  12.3 s  records 512 512 ... | 24576 samples/s | no overflow", cut to
// the terminal's width (per-channel counts folded into a range when they do
// not fit).
std::string progress_line(const Readers &readers, double elapsed, uint64_t dropped, uint64_t unsaved);

} // namespace daq_acquire
