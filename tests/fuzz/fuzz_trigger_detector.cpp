// Fuzz target: the trigger detector over any rule and samples, fed in pieces
// of any size. Oracle: a plain sample-by-sample model of the rule, and the
// same crossings wherever the stream is split.
#include <cstring>
#include <vector>

#include "acquisition/trigger_detector.h"
#include "fuzz_support.h"

namespace {

std::vector<uint64_t> model(const trigger_rule &rule, const std::vector<int32_t> &samples) {
    std::vector<uint64_t> out;
    bool up = false, down = false;
    uint64_t quiet_until = 0;
    const bool rising = rule.slope != trigger_slope::falling;
    const bool falling = rule.slope != trigger_slope::rising;
    for (uint64_t i = 0; i < samples.size(); ++i) {
        if (i < quiet_until) continue;
        const int64_t x = samples[i];
        if ((rising && up && x >= rule.level) || (falling && down && x <= rule.level)) {
            out.push_back(i);
            up = down = false;
            quiet_until = i + 1 + rule.quiet_after;
            continue;
        }
        if (x < static_cast<int64_t>(rule.level) - rule.hysteresis) up = true;
        if (x > static_cast<int64_t>(rule.level) + rule.hysteresis) down = true;
    }
    return out;
}

} // namespace

// Input: level (3 bytes, signed), hysteresis (3 bytes), slope (1 byte, mod 3),
// quiet span (1 byte), piece size (1 byte), then 3-byte samples.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    trigger_rule rule;
    rule.level = signed_sample(uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2]);
    rule.hysteresis = uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
    rule.slope = static_cast<trigger_slope>(data[6] % 3);
    rule.quiet_after = data[7];
    const size_t piece = 1 + data[8];
    std::vector<int32_t> samples;
    for (size_t i = 9; i + 3 <= size; i += 3)
        samples.push_back(signed_sample(uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2]));

    const std::vector<uint64_t> expected = model(rule, samples);
    trigger_state state;
    std::vector<uint64_t> found;
    uint64_t room[4];
    for (size_t start = 0; start < samples.size();) {
        const size_t n = samples.size() - start < piece ? samples.size() - start : piece;
        const size_t got = find_crossings(state, rule, samples.data() + start, n, start, room, 4);
        for (size_t k = 0; k < got; ++k) {
            daq_fuzz::expect(room[k] >= start && room[k] < start + n, "a crossing outside the array scanned");
            found.push_back(room[k]);
        }
        // A full answer stopped at its last crossing: go on right after it.
        start = got == 4 ? room[3] + 1 : start + n;
    }
    daq_fuzz::expect(found == expected, "the crossings differ from the model's");
    return 0;
}
