// How a run is going (see progress.h).
#include "run/progress.h"

#include <algorithm>
#include <cstdio>

#include "run/stop_rules.h"

namespace daq_acquire {

namespace {

struct Totals {
    std::vector<uint64_t> counts;
    uint64_t samples = 0;
};

Totals totals_of(const Readers &readers) {
    Totals t;
    for (size_t i = 0; i < readers.size(); ++i) {
        ReaderCounts c = readers.counts(i);
        t.counts.push_back(c.saved_records);
        t.samples += c.saved_samples;
    }
    return t;
}

double rate_per_channel(const Totals &t, const ProgressFacts &f) {
    // The rate of one channel, as the device is set: the total of all channels would read as a wrong setting.
    double channels = static_cast<double>(std::max<size_t>(1, t.counts.size()));
    return f.elapsed > 0 ? static_cast<double>(t.samples) / channels / f.elapsed : 0.0;
}

// The parts after the counts, most important first: " | no overflow", " | free 12.3 GB", " | data_ch0_….txt +11".
std::vector<std::string> tail_parts(const ProgressFacts &f) {
    std::string state = f.dropped == 0 && f.unsaved == 0 ? "no overflow" : "";
    if (f.dropped > 0) state += "OVERFLOW: " + std::to_string(f.dropped) + " dropped";
    if (f.unsaved > 0) state += std::string(state.empty() ? "" : ", ") + "NOT SAVED: " + std::to_string(f.unsaved);
    if (f.reconnects > 0) state += ", reconnected " + std::to_string(f.reconnects) + "x";
    std::vector<std::string> parts{" | " + state};
    if (f.free_bytes) parts.push_back(" | free " + format_bytes(*f.free_bytes));
    if (!f.files.empty())
        parts.push_back(" | " + f.files.front() + (f.files.size() > 1 ? " +" + std::to_string(f.files.size() - 1) : ""));
    return parts;
}

std::string range_of(const Totals &t) {
    uint64_t lo = t.counts.empty() ? 0 : *std::min_element(t.counts.begin(), t.counts.end());
    uint64_t hi = t.counts.empty() ? 0 : *std::max_element(t.counts.begin(), t.counts.end());
    return std::to_string(lo) + (lo == hi ? "" : ".." + std::to_string(hi));
}

std::string rate_text(const Totals &t, const ProgressFacts &f) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.0f samples/s", rate_per_channel(t, f));
    return rate;
}

} // namespace

std::string progress_line(const Readers &readers, const ProgressFacts &facts, int columns) {
    Totals t = totals_of(readers);
    if (columns <= 0) columns = 80;
    // One column spare, so that the cursor never wraps to the next line.
    size_t width = static_cast<size_t>(std::max(columns - 1, 1));
    char time[32];
    std::snprintf(time, sizeof time, "%6.1f s  ", facts.elapsed);
    std::string all;
    for (uint64_t c : t.counts)
        all += " " + std::to_string(c);
    // Each channel's count when they fit, else their range; then the parts after them, the least important left
    // out first, so that what is shown is never cut in the middle.
    std::vector<std::string> heads{std::string(time) + "records" + all + " (" + rate_text(t, facts) + " per channel)",
                                   std::string(time) + range_of(t) + " records (" + rate_text(t, facts) +
                                       ") per channel"};
    std::vector<std::string> parts = tail_parts(facts);
    for (size_t kept = parts.size() + 1; kept-- > 0;)
        for (const std::string &head : heads) {
            std::string line = head;
            for (size_t i = 0; i < kept; ++i) line += parts[i];
            if (line.size() <= width) return line;
        }
    return fit_line(heads.back() + parts.front(), static_cast<int>(width));
}

std::string status_line(const Readers &readers, const ProgressFacts &facts) {
    Totals t = totals_of(readers);
    char head[96];
    std::snprintf(head, sizeof head, "status: %.1f s, ", facts.elapsed);
    std::string line = head + range_of(t) + " records saved (" + rate_text(t, facts) + ") per channel";
    for (const std::string &part : tail_parts(facts)) line += part;
    return line;
}

} // namespace daq_acquire
