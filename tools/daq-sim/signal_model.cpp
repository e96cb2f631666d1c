// Simulated channel signals and their layout in data frames.
#include "signal_model.h"

#include <cmath>

namespace daq_sim {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr int32_t kMin24 = -(1 << 23);
constexpr int32_t kMax24 = (1 << 23) - 1;

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

uint32_t channel_frequency_hz(unsigned channel) { return 10u * (channel + 1u); }

int32_t channel_amplitude(unsigned channel) {
    // 30 % of full scale for channel 0, rising by 4 % per channel.
    return static_cast<int32_t>(std::lround(8388608.0 * (0.30 + 0.04 * channel)));
}

int32_t channel_offset(unsigned channel) { return (2 * static_cast<int32_t>(channel) - 11) * 10000; }

namespace {

uint64_t burst_period(const SignalParams &params) {
    const uint64_t period = static_cast<uint64_t>(params.burst.every_ms) * params.rate_hz / 1000;
    return period == 0 ? 1 : period;
}

uint64_t burst_first(const SignalParams &params) {
    const uint32_t ms = params.burst.first_ms != 0 ? params.burst.first_ms : params.burst.every_ms;
    return static_cast<uint64_t>(ms) * params.rate_hz / 1000;
}

// The burst channel's wave at sample n: the latest burst started at or
// before n, or 0 before the first.
int64_t burst_wave(uint64_t n, const SignalParams &params) {
    const uint64_t first = burst_first(params);
    if (n < first) return 0;
    return burst_value(params, (n - first) % burst_period(params));
}

} // namespace

uint64_t burst_start(const SignalParams &params, uint64_t m) { return burst_first(params) + m * burst_period(params); }

int32_t burst_value(const SignalParams &params, uint64_t k) {
    const uint64_t rate = params.rate_hz == 0 ? 1 : params.rate_hz;
    const uint64_t index = (static_cast<uint64_t>(params.burst.frequency_hz) * (k % rate)) % rate;
    const double phase = kTwoPi * static_cast<double>(index) / static_cast<double>(rate);
    const double decay = static_cast<double>(params.burst.decay_ms) * static_cast<double>(rate) / 1000.0;
    const double envelope = decay > 0 ? std::exp(-static_cast<double>(k) / decay) : (k == 0 ? 1.0 : 0.0);
    return static_cast<int32_t>(std::lround(params.burst.amplitude * envelope * std::sin(phase)));
}

int32_t sample_value(unsigned channel, uint64_t n, const SignalParams &params) {
    uint64_t rate = params.rate_hz == 0 ? 1 : params.rate_hz;
    int64_t value = channel_offset(channel);
    if (params.burst.every_ms != 0 && channel == params.burst.channel) {
        value += burst_wave(n, params);
    } else {
        // Phase index taken modulo the rate keeps the argument small and exact.
        uint64_t index = (static_cast<uint64_t>(channel_frequency_hz(channel)) * (n % rate)) % rate;
        double phase = kTwoPi * static_cast<double>(index) / static_cast<double>(rate);
        value += std::lround(channel_amplitude(channel) * std::sin(phase));
    }
    if (params.noise > 0) {
        uint64_t h = splitmix64(params.seed ^ splitmix64((static_cast<uint64_t>(channel) << 56) ^ n));
        uint64_t span = 2 * static_cast<uint64_t>(params.noise) + 1;
        value += static_cast<int64_t>(h % span) - params.noise;
    }
    if (value < kMin24) value = kMin24;
    if (value > kMax24) value = kMax24;
    return static_cast<int32_t>(value);
}

RunLayout::RunLayout(std::vector<unsigned> channels, SignalParams params)
    : channels_(std::move(channels)), params_(params),
      frames_per_group_(channels_.empty() ? 1 : (channels_.size() + kBlocksPerFrame - 1) / kBlocksPerFrame) {}

double RunLayout::frames_per_second() const {
    return static_cast<double>(frames_per_group_) * params_.rate_hz / static_cast<double>(kWordsPerBlock);
}

uint32_t RunLayout::head1(uint64_t frame) const {
    uint64_t group = frame / frames_per_group_;
    uint64_t rate = params_.rate_hz == 0 ? 1 : params_.rate_hz;
    return static_cast<uint32_t>(group * kWordsPerBlock * 1000000ull / rate);
}

void RunLayout::encode(uint64_t frame, uint8_t *out) const {
    uint64_t group = frame / frames_per_group_;
    uint64_t first = (frame % frames_per_group_) * kBlocksPerFrame;
    uint32_t words[kBlocksPerFrame][kWordsPerBlock];
    for (size_t b = 0; b < kBlocksPerFrame; ++b) {
        size_t slot = first + b;
        for (size_t j = 0; j < kWordsPerBlock; ++j) {
            if (slot < channels_.size()) {
                unsigned c = channels_[slot];
                words[b][j] = sample_word(c, sample_value(c, group * kWordsPerBlock + j, params_));
            } else {
                words[b][j] = kPaddingWord;
            }
        }
    }
    encode_frame(out, head0(frame), head1(frame), words);
}

} // namespace daq_sim
