// SplitMix64: a tiny, fast generator whose whole state is one 64-bit word, so a run seeded
// with the same number replays the same draws on every machine. The state advances by the
// golden-ratio increment (wrapping); the output is the mixed state.
#pragma once

#include <cstdint>

namespace quillon::common {

struct SplitMix64 {
  std::uint64_t state = 0;

  constexpr std::uint64_t next() noexcept {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1): the top 53 bits of the next output, so every value is exact.
  constexpr double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

}  // namespace quillon::common
