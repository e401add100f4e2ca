// Rolling extremes: rolling_min and rolling_max over a window of p values, skipping NaN, in
// O(1) per index whatever p is (the window fold lives in batch_detail.hpp and is shared with
// stochastic), or for windows up to 64 long by doubling, several outputs side by side in
// vector registers. Pure C++.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "indicators/batch_detail.hpp"
#include "indicators/indicators.hpp"

namespace quillon::indicators {
namespace {

using detail::kInf;
using detail::kNaN;

// Windows up to kDoublingLimit long are folded by doubling (rolling_kernel.inc) in registers
// of four or eight doubles: about log2(p) + 2 vector selections per register of outputs,
// against a constant handful of scalar ones per output for the block fold. Longer windows
// would need a chunk of work comparable to the window for every chunk of outputs, and the
// block fold is already independent of p.
constexpr std::size_t kDoublingLimit = 64;

#if defined(__x86_64__) && defined(__GNUC__)
#define QUILLON_WIDE_DOUBLING 1
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
typedef double V __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;
inline V vmin(V later, V earlier) { return _mm256_min_pd(later, earlier); }
inline V vmax(V later, V earlier) { return _mm256_max_pd(later, earlier); }
#include "indicators/rolling_kernel.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
typedef double V __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 8;
// Full-mask merging forms: the plain intrinsics pass an undefined operand that GCC 12 reports
// as maybe-uninitialized.
inline V vmin(V later, V earlier) { return _mm512_mask_min_pd(earlier, 0xFF, later, earlier); }
inline V vmax(V later, V earlier) { return _mm512_mask_max_pd(earlier, 0xFF, later, earlier); }
#include "indicators/rolling_kernel.inc"
}  // namespace avx512
#pragma GCC pop_options

template <bool kLower>
__attribute__((target("avx2"))) void doubling_avx2(const double* x, std::size_t n, std::size_t p,
                                                   double* out) {
  std::vector<double> work(avx2::work_size(p));
  avx2::doubling<kLower>(x, n, p, out, work.data());
}
template <bool kLower>
__attribute__((target("avx512f"))) void doubling_avx512(const double* x, std::size_t n,
                                                       std::size_t p, double* out) {
  std::vector<double> work(avx512::work_size(p));
  avx512::doubling<kLower>(x, n, p, out, work.data());
}
#endif

// Every window folded by doubling at the widest usable width, or false when p is too long or
// the registers hold only two doubles (then the block fold is as fast from p = 8 on).
template <class Order>
bool doubled(Width width, const double* x, std::size_t n, std::size_t p, double* out) {
#if defined(QUILLON_WIDE_DOUBLING)
  if (p > kDoublingLimit) return false;
  constexpr bool lower = std::is_same_v<Order, detail::Lower>;
  const Width usable = std::min(width, widest_width());
  if (usable == Width::avx512) {
    doubling_avx512<lower>(x, n, p, out);
    return true;
  }
  if (usable == Width::avx2) {
    doubling_avx2<lower>(x, n, p, out);
    return true;
  }
  return false;
#else
  (void)width, (void)x, (void)n, (void)p, (void)out;
  return false;
#endif
}

template <class Order>
Result<Series> rolling(Width width, std::span<const double> data, std::uint64_t period) {
  if (period == 0) return common::Err{Error::invalid_parameter("period must be at least 1")};
  const std::size_t n = data.size();
  // A period beyond the input allocates nothing more: there is no complete window.
  if (n < period) return detail::all_nan(n);
  const std::size_t p = period;
  Series out = detail::with_warm_up(n, rolling_lookback(p));
  double* o = out.data();
  if (doubled<Order>(width, data.data(), n, p, o)) return out;
  std::vector<double> ring(detail::WindowFold<Order>::ring_size(p));
  detail::WindowFold<Order> fold(data.data(), p, ring.data());
  // A fold still at its start value (only NaN, or only +inf for the minimum / -inf for the
  // maximum) is written as NaN.
  const detail::Lane start = detail::lane_of(Order::start);
  auto finish = [start](detail::Lane v) { return detail::nan_where_equal(v, start); };
  // Warm-up p-1. Each value is the fold of x[i-p+1 .. i] (min from +inf / max from -inf, NaN
  // skipped, the earliest of equal values kept), computed block by block.
  o[p - 1] = finish(detail::lane_of(fold.first()));
  for (std::size_t base = p; base < n; base += p) {
    fold.block(base, std::min(p, n - base), o + base, finish);
  }
  return out;
}

}  // namespace

Result<Series> rolling_min(std::span<const double> data, std::uint64_t period) {
  return rolling<detail::Lower>(widest_width(), data, period);
}

Result<Series> rolling_max(std::span<const double> data, std::uint64_t period) {
  return rolling<detail::Upper>(widest_width(), data, period);
}

Result<Series> rolling_min_at(Width width, std::span<const double> data, std::uint64_t period) {
  return rolling<detail::Lower>(width, data, period);
}

Result<Series> rolling_max_at(Width width, std::span<const double> data, std::uint64_t period) {
  return rolling<detail::Upper>(width, data, period);
}

}  // namespace quillon::indicators
