// The header-only helpers of src/common/, called directly: no Python entry reaches most of
// them on their own (SplitMix64 has no caller of its own; the others hide inside the
// routines that use them). Expected values come from the plain-Python twins in
// tests/reference/common.py and from Python's exact integer floor division and str().
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/ascii.hpp"
#include "common/extrema.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "reference_rows.hpp"

using namespace quillon;

namespace {

// Bytes as hex, so a failure shows which byte changed (texts carry NULs and UTF-8).
std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

}  // namespace

// ---- SplitMix64 ------------------------------------------------------------------------------

TEST(splitmix64_stream_matches_the_reference) {
  for (const auto& row : SPLITMIX) {
    CONTEXT("seed ", row.seed);
    common::SplitMix64 g{row.seed};
    for (int i = 0; i < 8; ++i) {
      CONTEXT("draw ", i);
      // uniform() on a copy must be the scaled top bits of the very word next() returns.
      common::SplitMix64 copy = g;
      CHECK_EQ(g.next(), row.words[i]);
      const double u = copy.uniform();
      CHECK_EQ(u, row.uniforms[i]);
      CHECK(u >= 0.0 && u < 1.0);
      CHECK_EQ(copy.state, g.state);
    }
  }
}

TEST(splitmix64_is_usable_at_compile_time) {
  // Seeds become part of a run's identity; a constexpr generator keeps that a pure function.
  constexpr std::uint64_t first = [] {
    common::SplitMix64 g{SPLITMIX[0].seed};
    return g.next();
  }();
  CHECK_EQ(first, SPLITMIX[0].words[0]);
}

// ---- xoshiro256** ----------------------------------------------------------------------------

TEST(xoshiro256starstar_gives_the_published_outputs) {
  // The reference implementation's outputs from the state {1, 2, 3, 4}, as published with it.
  constexpr std::uint64_t published[] = {
      11520ULL, 0ULL, 1509978240ULL, 1215971899390074240ULL, 1216172134540287360ULL,
      607988272756665600ULL, 16172922978634559625ULL, 8476171486693032832ULL,
      10595114339597558777ULL, 2904607092377533576ULL};
  common::Xoshiro256StarStar g;
  g.s[0] = 1;
  g.s[1] = 2;
  g.s[2] = 3;
  g.s[3] = 4;
  for (const std::uint64_t want : published) CHECK_EQ(g.next(), want);
}

TEST(xoshiro256starstar_jump_is_2_to_the_128_updates) {
  // Chunk b of the Monte Carlo starts b jumps on; the expected states are the 2^128-th power
  // of the update's bit matrix applied to the state, so a slip in the jump polynomial (one
  // used to move later chunks onto streams nobody else draws) shows here.
  for (const auto& row : XOSHIRO) {
    CONTEXT("state ", row.state[0], " ", row.state[1], " ", row.state[2], " ", row.state[3]);
    common::Xoshiro256StarStar g;
    for (int i = 0; i < 4; ++i) g.s[i] = row.state[i];
    common::Xoshiro256StarStar drawn = g;
    for (const std::uint64_t want : row.words) CHECK_EQ(drawn.next(), want);
    g.jump();
    for (int i = 0; i < 4; ++i) CHECK_EQ(g.s[i], row.jumped_once[i]);
    g.jump();
    for (int i = 0; i < 4; ++i) CHECK_EQ(g.s[i], row.jumped_twice[i]);
  }
}

TEST(xoshiro256starstar_seeding_matches_the_reference) {
  // The Monte Carlo's seeds: the first rows of the table are seeded states.
  constexpr std::uint64_t seeds[] = {0, 42, 0xFFFFFFFFFFFFFFFFULL};
  for (std::size_t k = 0; k < 3; ++k) {
    CONTEXT("seed ", seeds[k]);
    const auto g = common::Xoshiro256StarStar::seeded(seeds[k]);
    for (int i = 0; i < 4; ++i) CHECK_EQ(g.s[i], XOSHIRO[k].state[i]);
  }
}

// ---- floor division and local days -----------------------------------------------------------

TEST(floor_div_rounds_towards_minus_infinity) {
  for (const auto& row : FLOOR_DIV) {
    CONTEXT(row.a, " // ", row.b);
    CHECK_EQ(common::floor_div(row.a, row.b), row.quotient);
    // The 128-bit overload the offset path falls back on gives the same quotient.
    CHECK(common::floor_div(static_cast<common::i128>(row.a), static_cast<common::i128>(row.b)) ==
          static_cast<common::i128>(row.quotient));
  }
}

TEST(floor_div_offset_uses_the_exact_sum) {
  // Timestamps and offsets at the ends of the range: the sum leaves 64 bits and must not
  // wrap onto a day (or window) on the far side of the range.
  for (const auto& row : FLOOR_DIV_OFFSET) {
    CONTEXT("(", row.timestamp, " + ", row.offset, ") // ", row.width);
    CHECK_EQ(common::floor_div_offset(row.timestamp, row.offset, row.width), row.quotient);
    if (row.width == common::kNsPerDay) {
      CHECK_EQ(common::local_day(row.timestamp, row.offset), row.quotient);
    }
  }
}

// ---- ASCII case folding ----------------------------------------------------------------------

TEST(ascii_case_folding_changes_only_letters) {
  // The neighbours of both letter ranges and every byte of multi-byte UTF-8 stay as they are.
  for (const auto& row : CASE_FOLD) {
    CONTEXT("text ", hex(row.text));
    CHECK_EQ(hex(common::ascii_lower(row.text)), hex(row.lower));
    CHECK_EQ(hex(common::ascii_upper(row.text)), hex(row.upper));
  }
}

TEST(ascii_case_folding_of_every_byte) {
  for (int c = 0; c < 256; ++c) {
    CONTEXT("byte ", c);
    const char ch = static_cast<char>(c);
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    CHECK_EQ(static_cast<int>(static_cast<unsigned char>(common::ascii_lower(ch))),
             upper ? c + 32 : c);
    CHECK_EQ(static_cast<int>(static_cast<unsigned char>(common::ascii_upper(ch))),
             lower ? c - 32 : c);
  }
}

TEST(ascii_iequals_is_equality_after_lower_casing) {
  for (const auto& row : IEQUALS) {
    CONTEXT(hex(row.a), " vs ", hex(row.b));
    CHECK_EQ(common::ascii_iequals(row.a, row.b), row.equal);
  }
}

// ---- max and min ignoring NaN ----------------------------------------------------------------

TEST(max_and_min_ignoring_nan) {
  // Bit for bit: between +0.0 and -0.0 the first argument is kept.
  for (const auto& row : EXTREMA) {
    CONTEXT(qtest::show(row.a), ", ", qtest::show(row.b));
    CHECK_EQ(common::max_ignoring_nan(row.a, row.b), row.max);
    CHECK_EQ(common::min_ignoring_nan(row.a, row.b), row.min);
  }
}

// ---- decimal digits of 128-bit counts --------------------------------------------------------

TEST(decimal_spells_counts_past_64_bits) {
  // Expected: Python's str() of the same integers.
  const common::u128 two64 = static_cast<common::u128>(1) << 64;
  const struct {
    common::u128 v;
    std::string_view text;
  } rows[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {two64 - 1, "18446744073709551615"},
      {two64, "18446744073709551616"},
      {two64 * 8, "147573952589676412928"},
      {~static_cast<common::u128>(0), "340282366920938463463374607431768211455"},
  };
  for (const auto& row : rows) {
    CONTEXT(row.text);
    CHECK_EQ(common::decimal(row.v), std::string(row.text));
  }
}
