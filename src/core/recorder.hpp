// The recorder of one run: equity, drawdown and return per marked bar, the sample times, the
// figures of those series kept as they grow, and running statistics of closed trades. A
// kernel owns one for its instrument; a session over several kernels owns one for the
// portfolio and marks it with the portfolio's equity. The marking rule is written once
// (metrics::Marker, the recorder's row) and serves the per-bar path and the array loop
// alike, so the two cannot drift apart by a bit. Header-only: the array loop inlines it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/buffer.hpp"
#include "core/records.hpp"
#include "metrics/metrics.hpp"

namespace quillon::core {

// The recorder's row of the marking rule (metrics/marking.hpp), under the names the kernel,
// the session and their tests use.
using metrics::drawdown_after;
using metrics::Mark;
using MarkState = metrics::Marker<metrics::marking::recorder>;

class Recorder {
 public:
  Recorder(double initial_capital, bool record_timestamps, std::size_t expected_bars)
      : record_timestamps_(record_timestamps), initial_capital_(initial_capital) {
    state_.peak = initial_capital;
    equity_.reserve(expected_bars);
    drawdown_.reserve(expected_bars);
    returns_.reserve(expected_bars);
    if (record_timestamps_) timestamps_.reserve(expected_bars);
  }

  // Marks one bar at `equity`; returns the drawdown and return recorded.
  Mark mark(std::uint64_t idx, const Bar& bar, double equity) {
    const Mark m = state_.advance(equity);
    equity_.push_back(equity);
    drawdown_.push_back(m.drawdown);
    returns_.push_back(m.ret);
    if (record_timestamps_) timestamps_.push_back(bar.timestamp);
    figures_.add(m.drawdown, m.ret);
    last_idx_ = idx;
    last_bar_ = bar;
    return m;
  }

  // The array loop's form of mark(): append_block() makes room for n marks and returns
  // where their equities go; once those are written, mark_block() derives the drawdowns and
  // returns from them by the same rule and records the last bar. Two passes, because the
  // marks' divisions then pipeline instead of waiting on the steps' dependency chains.
  double* append_block(std::size_t n, const std::int64_t* timestamps) {
    start_ = equity_.size();
    equity_.resize(start_ + n);
    drawdown_.resize(start_ + n);
    returns_.resize(start_ + n);
    if (record_timestamps_) {
      timestamps_.resize(start_ + n);
      std::copy(timestamps, timestamps + n, timestamps_.begin() + static_cast<std::ptrdiff_t>(start_));
    }
    return equity_.data() + start_;
  }
  // Marks [lo, hi) of the block opened by append_block().
  [[gnu::always_inline]] void mark_block(std::size_t lo, std::size_t hi) {
    const double* __restrict eq = equity_.data() + start_;
    double* __restrict dd = drawdown_.data() + start_;
    double* __restrict rt = returns_.data() + start_;
    MarkState state = state_;
    metrics::SeriesFigures figures = figures_;
    std::size_t i = lo;
    // Two bars at a time once a bar is marked: the peaks stay a scalar chain, the two
    // drawdown and the two return divisions go through the divider side by side (each lane
    // is MarkState::advance's IEEE arithmetic exactly), and the figures take the marks in
    // order. A return whose previous equity is 0 is the rule's 0.0, selected after the
    // division that was not needed. A change to the recorder's row of the rule must be made
    // here too; the C++ recorder tests hold the two paths to each other.
    if (i < hi && !state.marked) {
      const Mark m = state.advance(eq[i]);
      dd[i] = m.drawdown;
      rt[i] = m.ret;
      figures.add(m.drawdown, m.ret);
      ++i;
    }
    typedef double Pair __attribute__((vector_size(16)));
    typedef long long PairMask __attribute__((vector_size(16)));
    const Pair zero = {0.0, 0.0};
    const Pair hundred = {100.0, 100.0};
    for (; i + 2 <= hi; i += 2) {
      const double e0 = eq[i], e1 = eq[i + 1];
      const double p0 = state.peak < e0 ? e0 : state.peak;
      const double p1 = p0 < e1 ? e1 : p0;
      const Pair peaks = {p0, p1};
      const Pair equities = {e0, e1};
      const Pair lasts = {state.last, e0};
      const Pair drawdowns = (peaks - equities) / peaks * hundred;
      const PairMask defined = lasts != zero;
      const Pair returns = defined ? (equities - lasts) / lasts : zero;
      state.peak = p1;
      state.last = e1;
      dd[i] = drawdowns[0];
      dd[i + 1] = drawdowns[1];
      rt[i] = returns[0];
      rt[i + 1] = returns[1];
      figures.add(drawdowns[0], returns[0]);
      figures.add(drawdowns[1], returns[1]);
    }
    for (; i < hi; ++i) {
      const Mark m = state.advance(eq[i]);
      dd[i] = m.drawdown;
      rt[i] = m.ret;
      figures.add(m.drawdown, m.ret);
    }
    state_ = state;
    figures_ = figures;
  }
  void set_last_bar(std::uint64_t idx, const Bar& bar) {
    last_idx_ = idx;
    last_bar_ = bar;
  }

  void add_trade_return(double r) { stats_.add(r); }
  // Replaces the last recorded equity (a session's closes at the end leave its final cash
  // there); the drawdown and return already recorded for that bar stay.
  void set_last_equity(double equity) {
    if (!equity_.empty()) equity_.back() = equity;
  }
  std::size_t marks() const { return equity_.size(); }

  bool marked() const { return state_.marked; }
  double peak() const { return state_.peak; }
  // The last marked equity; the initial capital before the first mark.
  double equity() const { return state_.marked ? state_.last : initial_capital_; }
  std::uint64_t last_idx() const { return last_idx_; }
  const Bar& last_bar() const { return last_bar_; }
  const TradeStats& trade_stats() const { return stats_; }
  const metrics::SeriesFigures& figures() const { return figures_; }
  const common::Buffer<double>& equity_series() const { return equity_; }
  const common::Buffer<double>& drawdown_series() const { return drawdown_; }
  const common::Buffer<double>& return_series() const { return returns_; }

  // Hands the series over (the recorder is done with them).
  common::Buffer<double> take_equity() { return std::move(equity_); }
  common::Buffer<double> take_drawdown() { return std::move(drawdown_); }
  common::Buffer<double> take_returns() { return std::move(returns_); }
  common::Buffer<std::int64_t> take_timestamps() { return std::move(timestamps_); }

 private:
  bool record_timestamps_;
  double initial_capital_;
  MarkState state_;
  common::Buffer<double> equity_;
  common::Buffer<double> drawdown_;
  common::Buffer<double> returns_;
  common::Buffer<std::int64_t> timestamps_;
  std::size_t start_ = 0;  // of the block opened by append_block()
  std::uint64_t last_idx_ = 0;
  Bar last_bar_;
  TradeStats stats_;
  metrics::SeriesFigures figures_;  // of the drawdown and return series, kept as they grow
};

}  // namespace quillon::core
