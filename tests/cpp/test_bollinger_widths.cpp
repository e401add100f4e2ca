// bollinger_bands sums the windows of several consecutive outputs side by side in vector
// registers of the widest width the processor has. Every width this machine runs is compared
// here, bit for bit, with the formula written out one output at a time: lengths that end
// inside and just past a group of each width, periods below and above the group sizes, NaN
// inputs (the middle turns NaN for good), signed zeros, infinities and a NaN std_dev.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "indicators/indicators.hpp"

using namespace quillon;
using indicators::Width;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
