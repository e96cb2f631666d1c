// Level crossings with slope, hysteresis and a quiet span after each.
#include "acquisition/trigger_detector.h"

void force_crossing(trigger_state &state, const trigger_rule &rule, uint64_t index) {
    state.armed_rising = false;
    state.armed_falling = false;
    const uint64_t next = index + 1;
    state.quiet_until = rule.quiet_after > UINT64_MAX - next ? UINT64_MAX : next + rule.quiet_after;
}

size_t find_crossings(trigger_state &state, const trigger_rule &rule, const int32_t *samples, size_t count,
                      uint64_t first_index, uint64_t *crossings, size_t max_crossings) {
    if (max_crossings == 0) return 0;
    // In 64 bits, so that a level near the end of the range and a large
    // hysteresis cannot wrap.
    const int64_t level = rule.level;
    const int64_t rearm_below = level - static_cast<int64_t>(rule.hysteresis);
    const int64_t rearm_above = level + static_cast<int64_t>(rule.hysteresis);
    const bool rising = rule.slope != trigger_slope::falling;
    const bool falling = rule.slope != trigger_slope::rising;
    size_t found = 0;
    size_t i = 0;
    if (state.quiet_until > first_index) {
        const uint64_t skip = state.quiet_until - first_index;
        i = skip >= count ? count : static_cast<size_t>(skip);
    }
    for (; i < count; ++i) {
        const int64_t x = samples[i];
        if ((rising && state.armed_rising && x >= level) || (falling && state.armed_falling && x <= level)) {
            const uint64_t index = first_index + i;
            crossings[found++] = index;
            force_crossing(state, rule, index);
            if (found == max_crossings) return found;
            const uint64_t skip = state.quiet_until - first_index;
            if (skip >= count) return found;
            i = static_cast<size_t>(skip) - 1; // the loop's ++i lands on quiet_until
            continue;
        }
        if (rising && x < rearm_below) state.armed_rising = true;
        if (falling && x > rearm_above) state.armed_falling = true;
    }
    return found;
}
