/*
 * Runs several strategies' signals over one bar series. In a combining mode, the raw signals are
 * voted into one entries/exits pair, which runs once through run_single_backtest under the first
 * strategy's direction and name. In the independent mode, each strategy runs separately on an
 * equal share of the capital, and the equity curves and trades are summed before marking. The
 * checks come in a fixed order: directions, the empty case, entry lengths, then exit coverage or
 * an empty bar series. drive builds the driver's inputs, and from rewraps the driver's errors.
 */
#include "runners/signal_sets.hpp"

#include <utility>

#include "common/text.hpp"
#include "runners/single.hpp"

namespace quillon::runners {
namespace {

enum class Mode { Any, All, Majority, Weighted, Independent };

// Matched exactly; anything else votes as "any", as the callers of old relied on.
Mode parse_mode(const std::string& text) {
  if (text == "all") return Mode::All;
  if (text == "majority") return Mode::Majority;
  if (text == "weighted") return Mode::Weighted;
  if (text == "independent") return Mode::Independent;
  return Mode::Any;
}

// One run of the single-instrument driver from its length check on.
common::Result<metrics::BacktestResult, runners::RunError> drive(
    const MultiInputs& in, std::span<const std::uint8_t> entries,
    std::span<const std::uint8_t> exits, std::int32_t direction, const std::string& symbol,
    const config::BacktestConfig& config) {
  // Passes the bar spans as they are, plus only the length of volume.
  runners::SingleRunInputs run;
  run.timestamps = in.timestamps;
  run.open = in.open;
  run.high = in.high;
  run.low = in.low;
  run.close = in.close;
  run.volume_length = in.volume.size();
  run.entries = entries;
  run.exits = exits;
  run.direction = direction;
  run.symbol = symbol;
  run.config = config;
  return runners::run_single_backtest(run);
}

// Moves whichever error alternative the driver returned into the matching MultiError alternative.
MultiError from(runners::RunError&& e) {
  return std::visit([](auto&& x) -> MultiError { return std::move(x); }, std::move(e));
}

}  // namespace

common::Result<metrics::BacktestResult, MultiError> run_multi_backtest(const MultiInputs& in) {
  // Directions, the first offender reported.
  for (const StrategyInput& s : in.strategies) {
    if (s.direction != 1 && s.direction != -1) {
      return common::Err{MultiError{core::Error::invalid_direction(s.direction)}};
    }
  }
  // 3-5. The mode; nothing to run without strategies.
  const Mode mode = parse_mode(in.combine_mode);
  const std::size_t n = in.close.size();
  const std::size_t count = in.strategies.size();
  // With no strategies, the result has empty curves and a start and end value of the initial
  // capital. This is returned before any length check.
  if (count == 0) {
    metrics::BacktestResult empty;
    empty.metrics.start_value = in.config.initial_capital;
    empty.metrics.end_value = in.config.initial_capital;
    return empty;
  }
  // Every entries array covers the bars.
  for (const StrategyInput& s : in.strategies) {
    if (auto broken = common::check_eq(s.entries.size(), n,
                                       "All strategies must have same length as OHLCV")) {
      return common::Err{MultiError{std::move(*broken)}};
    }
  }
  if (mode != Mode::Independent) {
    // The vote reads every strategy's exit at each bar: the shortest exits array ends it
    // at the first bar it does not cover.
    std::size_t covered = n;
    for (const StrategyInput& s : in.strategies) covered = s.exits.size() < covered ? s.exits.size() : covered;
    // Example: with 50 bars and one exits array of 48, the error reports index 48.
    if (covered < n) return common::Err{MultiError{common::index_out_of_bounds(covered, covered)}};
    std::vector<std::uint8_t> entries(n), exits(n);
    for (std::size_t t = 0; t < n; ++t) {
      std::size_t e = 0, x = 0;
      // These are sums of raw bytes, so each signal counts as one vote only when it is exactly 0
      // or 1.
      for (const StrategyInput& s : in.strategies) e += s.entries[t];
      for (const StrategyInput& s : in.strategies) x += s.exits[t];
      bool entry = false;
      switch (mode) {
        case Mode::Any: entry = e >= 1; break;
        case Mode::All: entry = e == count; break;
        // Strictly more than half is needed: 3 of 4, or 3 of 5.
        case Mode::Majority: entry = e > count / 2; break;
        case Mode::Weighted: {
          double votes = 0.0;
          // Each strategy with a nonzero entry adds one vote, and more than half of the strategies
          // must vote.
          for (const StrategyInput& s : in.strategies) votes += s.entries[t] ? 1.0 : 0.0;
          entry = votes / static_cast<double>(count) > 0.5;
          break;
        }
        case Mode::Independent: break;
      }
      entries[t] = entry ? 1 : 0;
      // A single exit from any strategy is enough to exit.
      exits[t] = x >= 1 ? 1 : 0;
    }
    const StrategyInput& first = in.strategies[0];
    auto run = drive(in, entries, exits, first.direction, first.name, in.config);
    if (!run.ok()) return common::Err{from(std::move(run).error())};
    return std::move(run).value();
  }
  // Independent: equal shares, one driver run each, the curves summed.
  if (n == 0) return common::Err{MultiError{common::index_out_of_bounds(0, 0)}};
  config::BacktestConfig share = in.config;
  // Example: a capital of 100000 over 4 strategies gives each run 25000.
  share.initial_capital = in.config.initial_capital / static_cast<double>(count);
  metrics::BacktestResult out;
  out.equity.assign(n, 0.0);
  for (std::size_t k = 0; k < count; ++k) {
    const StrategyInput& s = in.strategies[k];
    auto run = drive(in, s.entries, s.exits, s.direction, s.name, share);
    if (!run.ok()) return common::Err{from(std::move(run).error())};
    metrics::BacktestResult r = std::move(run).value();
    // Each run's equity is read for all n bars.
    for (std::size_t t = 0; t < n; ++t) out.equity[t] += r.equity[t];
    for (metrics::Trade& trade : r.trades) {
      // Trade symbols get the strategy's index appended, so a trade from strategy 0 on "X" becomes
      // "X_0".
      trade.symbol = common::fill("{}_{}", trade.symbol, k);
      out.trades.push_back(std::move(trade));
    }
  }
  out.drawdown.resize(n);
  out.returns.resize(n);
  // The peak starts at the first summed equity.
  metrics::Marker<metrics::marking::multi> marker{.peak = out.equity[0]};
  for (std::size_t t = 0; t < n; ++t) {
    const metrics::Mark mark = marker.advance(out.equity[t]);
    out.drawdown[t] = mark.drawdown;
    out.returns[t] = mark.ret;
  }
  // Over the full capital, not the share.
  out.metrics = metrics::reduced_block(
      metrics::blocks::multi,
      {out.equity[n - 1], out.drawdown, out.returns, out.trades, in.timestamps},
      metrics::settings_of(in.config));
  // The drawdown and returns come from the summed curve, not from the individual runs.
  return out;
}

}  // namespace quillon::runners
