// The marking rule: a bar's equity raises the running peak, and gives the drawdown in percent
// of that peak and the simple return on the previous marked equity. The recorder marks with
// it, and so does every array runner that keeps curves of its own, each by its row of the
// table below. Header-only (the bar loops inline it); depends on nothing.
#pragma once

#include <cstdint>

namespace quillon::metrics {

// How the running peak takes a new equity.
enum class PeakRule : std::uint8_t {
  RaiseWhenLarger,  // only a larger equity raises it: a NaN peak stays NaN
  MaxIgnoringNan,   // the larger of the two numbers: a NaN peak gives way to the next equity
};
// When the drawdown is divided by the peak.
enum class DrawdownGuard : std::uint8_t {
  DividedByAnyPeak,  // no guard: a zero peak gives an infinite or NaN drawdown
  ZeroWithoutPeak,   // 0 when the peak is not positive (or NaN)
};
// When the return is divided by the previous equity, its base.
enum class ReturnGuard : std::uint8_t {
  DividedByAnyBase,        // no guard
  ZeroOnZeroBase,          // 0 when the base is 0
  ZeroUnlessPositiveBase,  // 0 when the base is 0, negative or NaN
};

struct MarkingRule {
  PeakRule peak;
  DrawdownGuard drawdown;
  ReturnGuard ret;
};

// Each runner's marking as documented (the basket row serves the pairs and options runners
// too). Every row computes (peak - equity) / peak * 100 and (equity - previous) / previous in
// that order; they differ only in the guards. The spread engine's rule repeats the previous
// drawdown while the peak is not positive; a peak never falls back once positive, so what it
// repeats is always the 0 of the bars before.
namespace marking {
using enum PeakRule;
using enum DrawdownGuard;
using enum ReturnGuard;
//                                          peak             drawdown          return
inline constexpr MarkingRule recorder      {RaiseWhenLarger, DividedByAnyPeak, ZeroOnZeroBase};
inline constexpr MarkingRule shared_capital{RaiseWhenLarger, ZeroWithoutPeak,  ZeroOnZeroBase};
inline constexpr MarkingRule basket        {MaxIgnoringNan,  DividedByAnyPeak, DividedByAnyBase};
inline constexpr MarkingRule multi         {RaiseWhenLarger, DividedByAnyPeak, DividedByAnyBase};
inline constexpr MarkingRule spreads       {MaxIgnoringNan,  ZeroWithoutPeak,  ZeroUnlessPositiveBase};
inline constexpr MarkingRule tick          {RaiseWhenLarger, ZeroWithoutPeak,  ZeroUnlessPositiveBase};
}  // namespace marking

// Drawdown in percent of a peak that already includes the equity.
[[gnu::always_inline]] inline double drawdown_pct(double peak, double equity) {
  return (peak - equity) / peak * 100.0;
}

// What marking one bar yields.
struct Mark {
  double drawdown;
  double ret;  // on the previous marked equity; 0 for the first mark and where the rule guards
};

// The state the marks depend on: the running peak, set to where the run's peak starts (the
// initial capital; the multi-strategy runner's first summed equity), and the last marked
// equity. A run whose first return has a base (the spread engine's initial capital) starts
// `marked` with that base as `last`.
template <MarkingRule R>
struct Marker {
  double peak = 0.0;
  double last = 0.0;
  bool marked = false;

  [[gnu::always_inline]] static double raise(double peak, double equity) {
    if constexpr (R.peak == PeakRule::RaiseWhenLarger) {
      return peak < equity ? equity : peak;  // a select, not a branch: new peaks come at random
    } else {
      return (equity > peak || peak != peak) ? equity : peak;
    }
  }
  // The drawdown of `equity` against a peak that already includes it.
  [[gnu::always_inline]] static double drawdown_at(double peak, double equity) {
    if constexpr (R.drawdown == DrawdownGuard::ZeroWithoutPeak) {
      return peak > 0.0 ? drawdown_pct(peak, equity) : 0.0;
    }
    return drawdown_pct(peak, equity);
  }
  [[gnu::always_inline]] static double return_on(double base, double equity) {
    if constexpr (R.ret == ReturnGuard::ZeroOnZeroBase) {
      return base != 0.0 ? (equity - base) / base : 0.0;
    } else if constexpr (R.ret == ReturnGuard::ZeroUnlessPositiveBase) {
      return base > 0.0 ? (equity - base) / base : 0.0;
    }
    return (equity - base) / base;
  }

  [[gnu::always_inline]] Mark advance(double equity) {
    peak = raise(peak, equity);
    const Mark m{drawdown_at(peak, equity), marked ? return_on(last, equity) : 0.0};
    last = equity;
    marked = true;
    return m;
  }
};

// The recorder's drawdown after raising the peak to `equity` (the kernel's drawdown latch
// judges it before the bar is marked).
[[gnu::always_inline]] inline double drawdown_after(double& peak, double equity) {
  using Rule = Marker<marking::recorder>;
  peak = Rule::raise(peak, equity);
  return Rule::drawdown_at(peak, equity);
}

}  // namespace quillon::metrics
