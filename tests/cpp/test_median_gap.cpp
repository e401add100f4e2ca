// The median bar spacing behind the inferred annualisation, against a plain sort of the
// positive gaps. The fast paths (runs of one gap taken four pairs at a time, the table of
// distinct gaps, selection past 64 distinct gaps) must all give the sorted median exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "check.hpp"
#include "common/random.hpp"
#include "metrics/metrics.hpp"

using namespace quillon;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::optional<double> sorted_median(const std::vector<std::int64_t>& t) {
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i] > t[i - 1]) {
      gaps.push_back(static_cast<std::uint64_t>(t[i]) - static_cast<std::uint64_t>(t[i - 1]));
    }
  }
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  const std::size_t m = gaps.size() / 2;
  if (gaps.size() % 2 == 1) return static_cast<double>(gaps[m]);
  return (static_cast<double>(gaps[m - 1]) + static_cast<double>(gaps[m])) / 2.0;
}

void check_against_sort(const std::vector<std::int64_t>& t) {
  CHECK_EQ(metrics::median_positive_gap(std::span<const std::int64_t>(t)), sorted_median(t));
}

}  // namespace

// Regular spacing broken at every position modulo the block of four, by a different gap, an
// equal timestamp or a step back.
TEST(regular_runs_broken_at_every_offset) {
  for (std::size_t n = 0; n < 24; ++n) {
    for (std::size_t at = 1; at < n + 2; ++at) {
      for (int kind = 0; kind < 3; ++kind) {
        CONTEXT("n = ", n, ", break at ", at, ", kind ", kind);
        std::vector<std::int64_t> t;
        std::int64_t x = 1'000;
        for (std::size_t i = 0; i < n; ++i) {
          t.push_back(x);
          const std::int64_t step = i + 1 != at ? 60 : (kind == 0 ? 17 : kind == 1 ? 0 : -500);
          x += step;
        }
        check_against_sort(t);
      }
    }
  }
}

// A decreasing pair whose wrapped difference equals the running gap must still be skipped.
TEST(wrapped_difference_equal_to_the_gap_is_not_a_gap) {
  const std::int64_t g = 7;
  std::vector<std::int64_t> t = {kMax - 3 * g, kMax - 2 * g, kMax - g, kMax,
                                 kMin + g - 1, kMin + 2 * g - 1, kMin + 3 * g - 1};
  check_against_sort(t);
  for (std::size_t shift = 0; shift < 5; ++shift) {
    CONTEXT("shift ", shift);
    std::vector<std::int64_t> u;
    for (std::size_t i = 0; i < shift; ++i) u.push_back(kMax - static_cast<std::int64_t>(10 - i) * g);
    std::int64_t x = kMax - static_cast<std::int64_t>(10 - shift) * g;
    while (x <= kMax - g) {
      u.push_back(x);
      x += g;
    }
    u.push_back(kMax);
    for (int i = 0; i < 9; ++i) u.push_back(kMin + (i + 1) * g - 1);
    check_against_sort(u);
  }
  // Gaps of 2^63 and more, and the extremes themselves.
  check_against_sort({kMin, kMax, kMin, kMax, kMin, 0, kMax});
  check_against_sort({kMin, -1, kMax - 1, kMax, kMax, kMax});
}

// Random series: a few common gaps with noise, equal stamps and steps back (the table), and
// many distinct gaps (selection).
TEST(random_series_match_the_sorted_median) {
  common::SplitMix64 rng{20261213};
  for (int round = 0; round < 400; ++round) {
    CONTEXT("round ", round);
    const std::size_t n = rng.next() % 3000;
    const std::uint64_t distinct = round % 4 == 0 ? 200 : 1 + rng.next() % 6;
    std::vector<std::int64_t> t;
    std::int64_t x = static_cast<std::int64_t>(rng.next() >> 4) - (std::int64_t{1} << 59);
    for (std::size_t i = 0; i < n; ++i) {
      t.push_back(x);
      const std::uint64_t u = rng.next() % 100;
      std::int64_t step = 60;
      if (u < 8) step = 60 * static_cast<std::int64_t>(1 + rng.next() % distinct);
      else if (u < 10) step = 0;
      else if (u < 12) step = -static_cast<std::int64_t>(rng.next() % 1000);
      x += step;
    }
    check_against_sort(t);
  }
}
