// Volatility indicators: atr (also the one the kernel's ATR stops and targets use) and
// bollinger_bands. Pure C++; every loop keeps the operation order its comment states.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "indicators/batch_detail.hpp"
#include "indicators/indicators.hpp"

namespace quillon::indicators {
namespace detail {

double atr_seed(const double* high, const double* low, const double* close, std::size_t p) {
  // TR[0] (high - low alone) opens the in-order sum of TR[0 .. p-1].
  double s = high[0] - low[0];
  for (std::size_t i = 1; i < p; ++i) s += true_range(high[i], low[i], close[i - 1]);
  return s / static_cast<double>(p);
}

}  // namespace detail

Result<Series> atr(std::span<const double> high, std::span<const double> low,
                   std::span<const double> close, std::uint64_t period) {
  if (auto e = detail::check_lengths(close.size(), {high.size(), low.size()})) {
    return common::Err{*e};
  }
  if (period == 0) return common::Err{Error::invalid_parameter("ATR period must be > 0")};
  const std::size_t n = close.size();
  // One more bar than an SMA needs: n == p gives no value at all.
  if (period >= n) return detail::all_nan(n);
  const std::size_t p = period;
  Series out = detail::with_warm_up(n, atr_lookback(p));
  const double* h = high.data();
  const double* l = low.data();
  const double* c = close.data();
  const double inv = 1.0 / static_cast<double>(p);
  const double keep = 1.0 - inv;
  // Warm-up p-1 (the seed includes TR[0]). Then Wilder smoothing in exactly the form
  // a = a*(1 - 1/p) + TR*(1/p); (a*(p-1) + TR)/p differs in the last bits.
  // The true ranges of two bars are formed side by side; the smoothing stays one bar at a time.
  double a = detail::atr_seed(h, l, c, p);
  out[p - 1] = a;
  std::size_t i = p;
  for (; i + 2 <= n; i += 2) {
    const detail::Pair t = detail::true_range_pair(h + i, l + i, c + i - 1) * inv;
    a = a * keep + t[0];
    out[i] = a;
    a = a * keep + t[1];
    out[i + 1] = a;
  }
  for (; i < n; ++i) {
    a = a * keep + detail::true_range(h[i], l[i], c[i - 1]) * inv;
    out[i] = a;
  }
  return out;
}

namespace {

// Population variance of x[i-p+1 .. i] about m: (sum of (x[j] - m)^2, j ascending) / p.
inline double variance_about(const double* x, std::size_t i, std::size_t p, double m) {
  const double* w = x + (i + 1 - p);
  double s = 0.0;  // the squares are never -0.0, so starting from +0.0 changes no bit
  for (std::size_t j = 0; j < p; ++j) {
    const double e = w[j] - m;
    s += e * e;
  }
  return s / static_cast<double>(p);
}

// The window sums of consecutive outputs side by side, one output per vector lane: each
// lane's sum still runs left to right, so every width gives the scalar result bit for bit.
// The window is re-read for every output (about the moving average, no running form is
// exact), so the work is n*p multiply-adds and the width decides the speed. Several registers
// per group keep independent additions in flight. SSE2 is the x86-64 baseline; the wider
// widths are compiled for their instruction sets only and chosen at run time.
namespace sse2 {
typedef double V __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 2;
constexpr std::size_t kAcc = 4;
inline V vsqrt(V v) {
#if defined(__SSE2__)
  return _mm_sqrt_pd(v);
#else
  return V{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}
#include "indicators/bands_kernel.inc"
}  // namespace sse2

#if defined(__x86_64__) && defined(__GNUC__)
#define QUILLON_WIDE_BANDS 1
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
typedef double V __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;
constexpr std::size_t kAcc = 8;
inline V vsqrt(V v) { return _mm256_sqrt_pd(v); }
#include "indicators/bands_kernel.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
typedef double V __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kAcc = 8;
// Merging into v itself under a full mask: the same instruction as _mm512_sqrt_pd, without
// the undefined source operand that GCC 12 reports as maybe-uninitialized.
inline V vsqrt(V v) { return _mm512_mask_sqrt_pd(v, 0xFF, v); }
#include "indicators/bands_kernel.inc"
}  // namespace avx512
#pragma GCC pop_options

__attribute__((target("avx2"))) std::size_t bands_avx2(const double* x, const double* mid,
                                                        std::size_t i, std::size_t n,
                                                        std::size_t p, double std_dev,
                                                        double* up, double* lo) {
  return avx2::bands_groups(x, mid, i, n, p, std_dev, up, lo);
}
__attribute__((target("avx512f"))) std::size_t bands_avx512(const double* x, const double* mid,
                                                            std::size_t i, std::size_t n,
                                                            std::size_t p, double std_dev,
                                                            double* up, double* lo) {
  return avx512::bands_groups(x, mid, i, n, p, std_dev, up, lo);
}
#endif

}  // namespace

Width widest_width() { return common::widest_vector_width(); }

Result<Bollinger> bollinger_bands(std::span<const double> data, std::uint64_t period,
                                  double std_dev) {
  return bollinger_bands_at(widest_width(), data, period, std_dev);
}

Result<Bollinger> bollinger_bands_at(Width width, std::span<const double> data,
                                     std::uint64_t period, double std_dev) {
  if (period == 0) {
    return common::Err{Error::invalid_parameter("Bollinger Bands period must be > 0")};
  }
  // A NaN std_dev is not <= 0: it passes and gives NaN bands around a defined middle.
  if (std_dev <= 0) {
    return common::Err{Error::invalid_parameter("Bollinger Bands std_dev must be > 0")};
  }
  const std::size_t n = data.size();
  if (n < period) return Bollinger{detail::all_nan(n), detail::all_nan(n), detail::all_nan(n)};
  const std::size_t p = period;
  Bollinger r{detail::with_warm_up(n, bollinger_lookback(p)),
              detail::with_warm_up(n, bollinger_lookback(p)),
              detail::with_warm_up(n, bollinger_lookback(p))};
  const double* x = data.data();
  double* up = r.upper.data();
  double* mid = r.middle.data();
  double* lo = r.lower.data();
  detail::sma_into(data, p, mid);  // the middle band is the SMA, bit for bit

  // Warm-up p-1. At each index with a defined middle m: v = (sum over the window, ascending,
  // of (x[j] - m)^2)/p, w = sqrt(v)*std_dev, upper = m + w, lower = m - w. Where m is NaN all
  // three stay NaN; the running SMA never recovers from NaN, so the first NaN middle ends the
  // work. Whole groups go through the widest kernel asked for (a width the processor lacks
  // falls back to the next narrower), the rest one output at a time.
  std::size_t i = p - 1;
#if defined(QUILLON_WIDE_BANDS)
  const Width usable = std::min(width, widest_width());
  if (usable == Width::avx512) i = bands_avx512(x, mid, i, n, p, std_dev, up, lo);
  if (usable >= Width::avx2) i = bands_avx2(x, mid, i, n, p, std_dev, up, lo);
#else
  (void)width;
#endif
  i = sse2::bands_groups(x, mid, i, n, p, std_dev, up, lo);
  for (; i < n; ++i) {
    const double m = mid[i];
    if (std::isnan(m)) break;
    const double w = std::sqrt(variance_about(x, i, p, m)) * std_dev;
    up[i] = m + w;
    lo[i] = m - w;
  }
  // From the first NaN middle on, both bands are NaN.
  std::fill(up + i, up + n, detail::kNaN);
  std::fill(lo + i, lo + n, detail::kNaN);
  return r;
}

}  // namespace quillon::indicators
