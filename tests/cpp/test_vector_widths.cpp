// bollinger_bands sums, and rolling_min / rolling_max (short windows) fold, the windows of
// several consecutive outputs side by side in vector registers of the widest width the
// processor has. Every width this machine runs is compared here, bit for bit, with the
// formula written out one output at a time: lengths that end inside and just past a group of
// each width, periods on both sides of the group sizes and of the limits that choose the
// method, NaN inputs, signed zeros, infinities and (bands) a NaN std_dev.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/extrema.hpp"
#include "indicators/indicators.hpp"
#include "analytics/covariance.hpp"

using namespace quillon;
using indicators::Width;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using quillon::common::max_ignoring_nan;
using quillon::common::min_ignoring_nan;

// The bands one index at a time: middle = running SMA, v = (sum of (x[j] - m)^2, j ascending,
// from +0.0)/p, w = sqrt(v)*k, upper = m + w, lower = m - w; NaN wherever the middle is NaN.
struct Bands {
  std::vector<double> upper, middle, lower;
};
Bands plain_bands(const std::vector<double>& x, std::size_t p, double k) {
  const std::size_t n = x.size();
  Bands b{std::vector<double>(n, kNaN), std::vector<double>(n, kNaN),
          std::vector<double>(n, kNaN)};
  if (n < p) return b;
  double s = x[0];
  for (std::size_t j = 1; j < p; ++j) s += x[j];
  for (std::size_t i = p - 1; i < n; ++i) {
    if (i >= p) s = (s - x[i - p]) + x[i];
    const double m = s / static_cast<double>(p);
    b.middle[i] = m;
    if (std::isnan(m)) continue;
    double v = 0.0;
    for (std::size_t j = i + 1 - p; j <= i; ++j) v += (x[j] - m) * (x[j] - m);
    const double w = std::sqrt(v / static_cast<double>(p)) * k;
    b.upper[i] = m + w;
    b.lower[i] = m - w;
  }
  return b;
}

std::vector<double> prices(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> step(0.0, 0.01);
  std::vector<double> x(n);
  double c = 100.0;
  for (auto& v : x) {
    c *= std::exp(step(gen));
    v = c;
  }
  return x;
}

// Element by element (a NaN equals a NaN, -0.0 differs from 0.0); the first difference of
// each array is reported, not every later one.
template <class Got>
void check_same(const char* what, const Got& got, const std::vector<double>& want) {
  CONTEXT(what);
  CHECK_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
    CONTEXT("index ", i);
    if (!CHECK_EQ(got[i], want[i])) return;
  }
}

void check_all_widths(const std::vector<double>& x, std::size_t p, double k) {
  const Bands want = plain_bands(x, p, k);
  for (Width w : {Width::sse2, Width::avx2, Width::avx512}) {
    CONTEXT("width ", static_cast<int>(w), " (widest here ", static_cast<int>(indicators::widest_width()),
            "), n ", x.size(), ", p ", p, ", k ", k);
    auto got = indicators::bollinger_bands_at(w, x, p, k);
    CHECK(got.ok());
    if (!got.ok()) continue;
    const auto& r = got.value();
    check_same("middle", r.middle, want.middle);
    check_same("upper", r.upper, want.upper);
    check_same("lower", r.lower, want.lower);
  }
}

}  // namespace

TEST(bollinger_every_width_matches_the_plain_formula_on_prices) {
  // Group sizes are 8, 32 and 64 outputs; the lengths put the last group boundary just
  // before, at and after the end.
  for (std::size_t p : {1u, 2u, 3u, 7u, 20u, 63u, 64u, 65u, 200u}) {
    for (std::size_t extra : {0u, 1u, 7u, 8u, 31u, 32u, 63u, 64u, 65u, 129u, 1000u}) {
      check_all_widths(prices(p - 1 + extra, p * 131 + extra), p, 2.0);
    }
  }
}

TEST(bollinger_every_width_matches_the_plain_formula_on_awkward_values) {
  struct Row {
    const char* what;
    std::size_t at;
    double value;
  };
  const Row rows[] = {
      {"NaN early", 5, kNaN},           {"NaN inside the second group", 90, kNaN},
      {"NaN near the end", 290, kNaN},  {"+inf", 150, std::numeric_limits<double>::infinity()},
      {"-0.0", 40, -0.0},               {"+0.0", 41, 0.0},
      {"huge", 77, 1e300},              {"tiny", 78, 1e-300},
  };
  for (const Row& row : rows) {
    std::vector<double> x = prices(300, 99);
    x[row.at] = row.value;
    for (std::size_t p : {1u, 4u, 20u, 33u}) {
      CONTEXT(row.what);
      check_all_widths(x, p, 2.0);
      check_all_widths(x, p, 0.5);
    }
  }
  // A zero series: every window sum is +0.0, the bands equal the middle.
  check_all_widths(std::vector<double>(200, 0.0), 20, 2.0);
  check_all_widths(std::vector<double>(200, -0.0), 20, 2.0);
  // A NaN std_dev passes validation and gives NaN bands around a defined middle.
  check_all_widths(prices(300, 5), 20, kNaN);
}

namespace {

// rolling_min / rolling_max as written: fold the window left to right from +inf (-inf) with
// min (max) ignoring NaN, the running value first so the earliest of equal values stays; a
// fold still at the start value is NaN.
std::vector<double> plain_rolling(const std::vector<double>& x, std::size_t p, bool lower) {
  const double start = lower ? std::numeric_limits<double>::infinity()
                             : -std::numeric_limits<double>::infinity();
  std::vector<double> out(x.size(), kNaN);
  for (std::size_t i = p - 1; i < x.size(); ++i) {
    double acc = start;
    for (std::size_t j = i + 1 - p; j <= i; ++j) {
      acc = lower ? min_ignoring_nan(acc, x[j]) : max_ignoring_nan(acc, x[j]);
    }
    out[i] = acc == start ? kNaN : acc;
  }
  return out;
}

void check_rolling_widths(const std::vector<double>& x, std::size_t p) {
  const std::vector<double> want_min = plain_rolling(x, p, true);
  const std::vector<double> want_max = plain_rolling(x, p, false);
  for (Width w : {Width::sse2, Width::avx2, Width::avx512}) {
    CONTEXT("width ", static_cast<int>(w), " (widest here ",
            static_cast<int>(indicators::widest_width()), "), n ", x.size(), ", p ", p);
    auto lo = indicators::rolling_min_at(w, x, p);
    auto hi = indicators::rolling_max_at(w, x, p);
    CHECK(lo.ok() && hi.ok());
    if (!lo.ok() || !hi.ok()) continue;
    check_same("rolling_min", lo.value(), want_min);
    check_same("rolling_max", hi.value(), want_max);
  }
}

// Prices rounded to a coarse tick, so equal values recur inside windows, with a share of
// NaN, signed zeros and infinities mixed in.
std::vector<double> ticked(std::size_t n, std::uint64_t seed, bool awkward) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> tick(-3, 3);
  std::uniform_int_distribution<int> pick(0, 19);
  std::vector<double> x(n);
  double c = 0.0;
  for (auto& v : x) {
    c += tick(gen);
    v = c * 0.5;
    if (!awkward) continue;
    switch (pick(gen)) {
      case 0: v = kNaN; break;
      case 1: v = 0.0; break;
      case 2: v = -0.0; break;
      case 3: v = std::numeric_limits<double>::infinity(); break;
      case 4: v = -std::numeric_limits<double>::infinity(); break;
      default: break;
    }
  }
  return x;
}

}  // namespace

TEST(rolling_extremes_every_width_matches_the_plain_fold) {
  // Periods on both sides of the doubling limit (64); lengths ending inside and past the
  // vectors and the 1024-output chunks of the doubling.
  for (std::size_t p : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 16u, 17u, 20u, 33u, 63u, 64u, 65u, 130u}) {
    for (std::size_t extra : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 500u, 1024u, 1025u, 2100u}) {
      const std::size_t n = p - 1 + extra;
      check_rolling_widths(ticked(n, p * 7 + extra, false), p);
      check_rolling_widths(ticked(n, p * 7 + extra, true), p);
    }
  }
  // Windows of only NaN, of only +inf and of only -inf, and runs of signed zeros.
  std::vector<double> x(300, kNaN);
  for (std::size_t i = 100; i < 140; ++i) x[i] = std::numeric_limits<double>::infinity();
  for (std::size_t i = 140; i < 180; ++i) x[i] = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 180; i < 260; ++i) x[i] = (i / 3) % 2 ? 0.0 : -0.0;
  for (std::size_t p : {1u, 4u, 20u, 24u, 30u}) check_rolling_widths(x, p);
}

// ---- risk model ------------------------------------------------------------------------------

namespace {

// Factor-model returns: a common factor plus noise of uneven scale, so the shrinkage lands
// inside (0, 1); `collinear` makes the last column a copy of the first (a failing pivot).
std::vector<double> factor_returns(std::size_t rows, std::size_t cols, std::uint32_t seed,
                                   bool collinear) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> x(rows * cols);
  for (std::size_t t = 0; t < rows; ++t) {
    const double market = 0.01 * z(gen);
    for (std::size_t j = 0; j < cols; ++j) {
      x[t * cols + j] = market * (0.5 + 0.01 * static_cast<double>(j % 97)) +
                        0.015 * (1.0 + static_cast<double>(j % 5)) * z(gen);
    }
    if (collinear) x[t * cols + cols - 1] = x[t * cols];
  }
  return x;
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

TEST(estimate_covariance_every_width_gives_the_same_bits) {
  // Asset counts around the padding (16), the pair blocks (4, 8, 16 columns; 1 or 2 pair
  // rows) and the factorization's row groups (8, 16, 32); row counts around the chunks.
  const std::size_t shapes[][2] = {{3, 2},   {7, 3},   {40, 9},   {300, 17}, {257, 31},
                                   {90, 33}, {80, 47}, {130, 65}, {600, 70}, {70, 100}};
  for (const auto& shape : shapes) {
    for (bool collinear : {false, true}) {
      const std::size_t rows = shape[0], cols = shape[1];
      const auto x = factor_returns(rows, cols, static_cast<std::uint32_t>(rows * 131 + cols),
                                    collinear);
      std::vector<std::string> ids(cols, "a");
      auto base = analytics::estimate_covariance_at(analytics::CovarianceWidth::sse2, x, rows,
                                                    cols, ids, 252.0);
      for (auto w : {analytics::CovarianceWidth::avx2, analytics::CovarianceWidth::avx512}) {
        CONTEXT("width ", static_cast<int>(w), " (widest here ",
                static_cast<int>(analytics::widest_covariance_width()), "), ", rows, "x", cols,
                collinear ? " collinear" : "");
        auto got = analytics::estimate_covariance_at(w, x, rows, cols, ids, 252.0);
        if (!CHECK_EQ(got.ok(), base.ok())) continue;
        if (!got.ok()) {
          CHECK_EQ(got.error().message, base.error().message);
          continue;
        }
        const auto& a = got.value();
        const auto& b = base.value();
        CHECK(same_bits(a.shrinkage_intensity, b.shrinkage_intensity));
        CHECK_EQ(a.covariance.size(), b.covariance.size());
        for (std::size_t k = 0; k < a.covariance.size() && k < b.covariance.size(); ++k) {
          CONTEXT("entry ", k);
          if (!CHECK(same_bits(a.covariance[k], b.covariance[k]))) break;
        }
      }
    }
  }
}
