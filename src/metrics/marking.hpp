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

// The drawdown when the peak is not positive.
enum class NoPeak : std::uint8_t {
  Divide,      // no guard: a zero peak gives an infinite or NaN drawdown
  Zero,        // 0
  RepeatLast,  // the previous bar's drawdown (0 before the first)
};

// The return when the previous equity cannot be divided by.
enum class NoBase : std::uint8_t {
  Divide,               // no guard
  ZeroWhenZero,         // 0 when the previous equity is 0
  ZeroWhenNotPositive,  // 0 when the previous equity is 0 or negative (or NaN)
};

struct MarkingRule {
  PeakRule peak;
  NoPeak no_peak;
  NoBase no_base;
};

// Each runner's marking as documented. Every row divides (peak - equity) / peak * 100 and
// (equity - previous) / previous in that order; they differ only in the guards.
namespace marking {
// The kernel's recorder, and the portfolio session's recorder of the pooled equity.
inline constexpr MarkingRule recorder{PeakRule::RaiseWhenLarger, NoPeak::Divide, NoBase::ZeroWhenZero};
// The shared-capital runner over its pool.
inline constexpr MarkingRule shared_capital{PeakRule::RaiseWhenLarger, NoPeak::Zero,
                                            NoBase::ZeroWhenZero};
// The basket, pairs and options runners: neither division guarded.
inline constexpr MarkingRule basket{PeakRule::MaxIgnoringNan, NoPeak::Divide, NoBase::Divide};
// The independent mode of the multi-strategy runner over the summed curve (its peak starts
// at the first summed equity, not at the capital).
inline constexpr MarkingRule multi{PeakRule::RaiseWhenLarger, NoPeak::Divide, NoBase::Divide};
// The spread engine; its first return is on the initial capital.
inline constexpr MarkingRule spreads{PeakRule::MaxIgnoringNan, NoPeak::RepeatLast,
                                     NoBase::ZeroWhenNotPositive};
// The tick runner, one mark per trade after the initial capital's.
inline constexpr MarkingRule tick{PeakRule::RaiseWhenLarger, NoPeak::Zero,
                                  NoBase::ZeroWhenNotPositive};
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

// The state the marks depend on: the running peak (set it to where the run's peak starts)
// and the last marked equity. A run whose first return has a base (the spread engine's
// initial capital) starts `marked` with that base as `last`.
template <MarkingRule R>
struct Marker {
  double peak = 0.0;
  double last = 0.0;
  bool marked = false;
  double drawdown = 0.0;  // the last mark's, kept only where the rule repeats it

  [[gnu::always_inline]] static double raise(double peak, double equity) {
    if constexpr (R.peak == PeakRule::RaiseWhenLarger) {
      // A select, not a branch: new peaks come at random.
      return peak < equity ? equity : peak;
    } else {
      return (equity > peak || peak != peak) ? equity : peak;
    }
  }

  // The drawdown of `equity` against a peak that already includes it.
  [[gnu::always_inline]] static double drawdown_at(double peak, double equity, double previous) {
    if constexpr (R.no_peak == NoPeak::Divide) {
      (void)previous;
      return drawdown_pct(peak, equity);
    } else if constexpr (R.no_peak == NoPeak::Zero) {
      (void)previous;
      return peak > 0.0 ? drawdown_pct(peak, equity) : 0.0;
    } else {
      return peak > 0.0 ? drawdown_pct(peak, equity) : previous;
    }
  }

  [[gnu::always_inline]] static double return_on(double base, double equity) {
    if constexpr (R.no_base == NoBase::Divide) {
      return (equity - base) / base;
    } else if constexpr (R.no_base == NoBase::ZeroWhenZero) {
      return base != 0.0 ? (equity - base) / base : 0.0;
    } else {
      return base > 0.0 ? (equity - base) / base : 0.0;
    }
  }

  [[gnu::always_inline]] Mark advance(double equity) {
    Mark m;
    peak = raise(peak, equity);
    m.drawdown = drawdown_at(peak, equity, drawdown);
    if constexpr (R.no_peak == NoPeak::RepeatLast) drawdown = m.drawdown;
    m.ret = marked ? return_on(last, equity) : 0.0;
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
  return Rule::drawdown_at(peak, equity, 0.0);
}

}  // namespace quillon::metrics
