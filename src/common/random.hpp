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

namespace quillon::common {

// xoshiro256**: 256 bits of state, so independent streams can be cut from one seed by the
// jump function (each jump skips 2^128 outputs) instead of by reseeding, which could make
// two streams overlap.
struct Xoshiro256StarStar {
  std::uint64_t s[4] = {0, 0, 0, 0};

  // The four state words from one 64-bit seed by a SplitMix64-style mixer. The mixed value
  // (after both multiplications) is carried into the next round, not the plain golden-ratio
  // counter, so the words differ from SplitMix64's outputs. Which numbers a seed gives is
  // part of what callers rely on to reproduce a run: this is not to be "fixed".
  static constexpr Xoshiro256StarStar seeded(std::uint64_t seed) noexcept {
    Xoshiro256StarStar g;
    std::uint64_t z = seed;
    for (std::uint64_t& word : g.s) {
      z += 0x9E3779B97F4A7C15ULL;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
    return g;
  }

  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
  }

  constexpr std::uint64_t next() noexcept {
    const std::uint64_t out = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return out;
  }

  // Uniform in [0, 1): the top 53 bits of the next output.
  constexpr double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Advances the state as 2^128 calls of next() would: the published jump polynomial of
  // xoshiro256 (x^(2^128) reduced by the update's characteristic polynomial), lowest
  // coefficient first. Every bit matters: a polynomial off by one bit still gives a state
  // that looks random but lies nowhere useful on the stream, and later Monte Carlo chunks
  // would then draw numbers no other implementation of the generator reproduces.
  constexpr void jump() noexcept {
    constexpr std::uint64_t kJump[] = {0x180EC6D33CFD0ABAULL, 0xD5A61266F0C9392CULL,
                                       0xA9582618E03FC9AAULL, 0x39ABDC4529B1661CULL};
    std::uint64_t acc[4] = {0, 0, 0, 0};
    for (const std::uint64_t word : kJump) {
      for (int b = 0; b < 64; ++b) {
        if (word & (std::uint64_t{1} << b)) {
          for (int i = 0; i < 4; ++i) acc[i] ^= s[i];
        }
        next();
      }
    }
    for (int i = 0; i < 4; ++i) s[i] = acc[i];
  }
};

}  // namespace quillon::common
