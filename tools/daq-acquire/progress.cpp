// The live progress line (see progress.h).
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "terminal.h"

namespace daq_acquire {

std::string progress_line(const Readers &readers, double elapsed, uint64_t dropped, uint64_t unsaved) {
    std::vector<uint64_t> counts;
    uint64_t samples = 0;
    for (size_t i = 0; i < readers.size(); ++i) {
        ReaderCounts c = readers.counts(i);
        counts.push_back(c.saved_records);
        samples += c.saved_samples;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%6.1f s  records", elapsed);
    std::string all;
    for (uint64_t c : counts)
        all += " " + std::to_string(c);
    uint64_t lo = *std::min_element(counts.begin(), counts.end());
    uint64_t hi = *std::max_element(counts.begin(), counts.end());
    std::string state = dropped == 0 && unsaved == 0 ? "no overflow" : "";
    if (dropped > 0) state += "OVERFLOW: " + std::to_string(dropped) + " dropped";
    if (unsaved > 0) state += std::string(state.empty() ? "" : ", ") + "NOT SAVED: " + std::to_string(unsaved);
    char rate[64];
    std::snprintf(rate, sizeof rate, "  | %.0f samples/s | ",
                  elapsed > 0 ? static_cast<double>(samples) / elapsed : 0.0);
    std::string tail = rate + state;
    int columns = daq_tools::terminal_columns(daq_tools::Stream::error);
    if (columns <= 0) columns = 80;
    std::string line = head + all + tail;
    if (static_cast<int>(line.size()) >= columns)
        line = std::string(head) + " " + std::to_string(lo) + (lo == hi ? "" : ".." + std::to_string(hi)) +
               " per channel" + tail;
    // One column spare, so that the cursor never wraps to the next line.
    return fit_line(line, columns - 1);
}

} // namespace daq_acquire
