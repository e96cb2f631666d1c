// The trigger detector: finds level crossings in an array of samples. Pure:
// no I/O, no threads; its state carries over from one array to the next, so
// a stream can be fed to it in batches of any size.
#pragma once

#include <cstddef>
#include <cstdint>

enum class trigger_slope : uint32_t { rising = 0, falling = 1, either = 2 };

struct trigger_rule {
    int32_t level = 0;        // counts
    uint32_t hysteresis = 0;  // counts
    trigger_slope slope = trigger_slope::rising;
    // Samples after a crossing in which nothing is looked at, neither a
    // crossing nor the re-arming (the rest of the event's window and the
    // holdoff): the next crossing comes at index + 1 + quiet_after at the
    // earliest, and only once the signal has gone back past the level.
    uint64_t quiet_after = 0;
};

// What the detector remembers between arrays. A fresh state is disarmed:
// a crossing counts only once the signal has been seen on the far side of
// the level (below level - hysteresis for rising, above level + hysteresis
// for falling), so that a stream starting above the level gives no rising
// crossing at its first sample.
struct trigger_state {
    bool armed_rising = false;
    bool armed_falling = false;
    uint64_t quiet_until = 0; // first index looked at again
};

// Scans samples[0, count), whose first has the index first_index, and
// writes the indices of crossings to crossings[0, max_crossings). A rising
// crossing is a sample >= level while armed for rising; a falling crossing
// a sample <= level while armed for falling. After a crossing both
// directions are disarmed and the quiet span begins.
// Returns the number of crossings found. When that is max_crossings the scan
// stopped at the last of them: the state holds up to that sample, and the
// caller scans the rest again (from crossings[max - 1] + 1).
size_t find_crossings(trigger_state &state, const trigger_rule &rule, const int32_t *samples, size_t count,
                      uint64_t first_index, uint64_t *crossings, size_t max_crossings);

// A crossing made from outside (a software trigger) at index: the state is
// disarmed and quiet after it, exactly as after a found crossing.
void force_crossing(trigger_state &state, const trigger_rule &rule, uint64_t index);

// A 24-bit sample word as a signed value (two's complement).
inline int32_t signed_sample(uint32_t word) {
    return static_cast<int32_t>(static_cast<uint32_t>(word << 8)) >> 8;
}
