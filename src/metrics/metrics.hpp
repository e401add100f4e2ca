// Front door of the metrics: the 34-field metric block computed once at the end of every
// run from its equity, drawdown and return series and its trades, the annualisation factor
// (configured or inferred from the bar spacing), the marking rule that makes those series
// (marking.hpp), the reduced blocks of the array runners with the one table of where the
// blocks differ (reduced.cpp), and the run outcome record that becomes a BacktestResult.
// Pure C++ over config/ and common/; no kernel, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/buffer.hpp"
#include "metrics/marking.hpp"
#include "metrics/trade.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon::metrics {

// Field order is the property order of BacktestMetrics. The six ratios that may be
// infinite (sortino, calmar, omega, profit factor, payoff, recovery) are stored as computed;
// the Python side shows a non-finite value as None.
struct BacktestMetrics {
  double total_return_pct = 0.0;
  double sharpe_ratio = 0.0;
  double sortino_ratio = 0.0;
  double calmar_ratio = 0.0;
  double omega_ratio = 0.0;
  double max_drawdown_pct = 0.0;
  std::uint64_t max_drawdown_duration = 0;
  double win_rate_pct = 0.0;
  double profit_factor = 0.0;
  double expectancy = 0.0;
  double sqn = 0.0;
  std::uint64_t total_trades = 0;
  std::uint64_t total_closed_trades = 0;
  std::uint64_t total_open_trades = 0;
  double open_trade_pnl = 0.0;
  std::uint64_t winning_trades = 0;
  std::uint64_t losing_trades = 0;
  double start_value = 0.0;
  double end_value = 0.0;
  double total_fees_paid = 0.0;
  double best_trade_pct = 0.0;
  double worst_trade_pct = 0.0;
  double avg_trade_return_pct = 0.0;
  double avg_win_pct = 0.0;
  double avg_loss_pct = 0.0;
  double avg_winning_duration = 0.0;
  double avg_losing_duration = 0.0;
  std::uint64_t max_consecutive_wins = 0;
  std::uint64_t max_consecutive_losses = 0;
  double avg_holding_period = 0.0;
  double exposure_pct = 0.0;
  double payoff_ratio = 0.0;
  double recovery_factor = 0.0;
  double total_turnover = 0.0;
};

// What the metrics read from the run's configuration.
struct MetricsSettings {
  double initial_capital = 100000.0;
  std::optional<double> periods_per_year;
  double risk_free_rate = 0.0;
  std::optional<double> session_minutes;  // unset: 375 (NSE); <= 0: a 24x7 market
  bool legacy_annualization = false;
};

// The metric settings of a run's configuration: the configuration record or the engine copy
// of it, whichever the caller holds (both name these five fields alike).
template <class Config>
MetricsSettings settings_of(const Config& config) {
  MetricsSettings s;
  s.initial_capital = config.initial_capital;
  s.periods_per_year = config.periods_per_year;
  s.risk_free_rate = config.risk_free_rate;
  s.session_minutes = config.session_minutes;
  s.legacy_annualization = config.legacy_annualization;
  return s;
}

// Periods per year: 365 under the legacy constants; the configured value when > 0; else
// inferred from the median positive gap between consecutive timestamps, and `no_spacing`
// when no timestamp increases on its predecessor (the block's row says how many: BlockRule).
double annualization_factor(std::span<const std::int64_t> timestamps,
                            const MetricsSettings& settings, double no_spacing);

// Median of the positive consecutive gaps in nanoseconds (mean of the two middle ones for
// an even count); nullopt when no timestamp increases on its predecessor.
std::optional<double> median_positive_gap(std::span<const std::int64_t> timestamps);

// The figures of the drawdown and return series that the block needs besides the
// variance: running sums over the non-NaN returns (all, negative squared, positive,
// negative magnitudes), the largest drawdown and the longest run under water. A recorder
// accumulates them bar by bar as it appends to the series, in index order, so a run does
// not read its series twice; summarize() gets the same figures from whole series.
struct SeriesFigures {
  std::uint64_t returns = 0;  // non-NaN returns
  double sum = 0.0;
  double downside = 0.0;  // Σ r² over r < 0
  double gains = 0.0;     // Σ r over r > 0
  double losses = 0.0;    // Σ |r| over r < 0
  double max_drawdown = 0.0;
  std::uint64_t longest_under_water = 0;
  std::uint64_t under_water = 0;

  void add(double drawdown, double r) {
    // Selects throughout (NaN never compares greater, so it changes nothing).
    max_drawdown = drawdown > max_drawdown ? drawdown : max_drawdown;
    under_water = drawdown > 0.0 ? under_water + 1 : 0;
    longest_under_water = under_water > longest_under_water ? under_water : longest_under_water;
    if (r != r) return;  // NaN returns do not count
    ++returns;
    sum += r;
    // The negative and positive parts as min/max selects (returns change sign at random,
    // so branches would mispredict). Adding the +0.0 (or -0.0) a part is for the other
    // sign changes no bit of these sums, none of which can be -0.0. Written as the
    // instructions themselves where there are such: the plain selects are compiled back
    // into branches (skipping the adds of zero), which mispredict on every other bar held.
#if defined(__SSE2__)
    const __m128d value = _mm_set_sd(r);
    const double neg = _mm_cvtsd_f64(_mm_min_sd(value, _mm_setzero_pd()));  // r < 0 ? r : +0
    const double pos = _mm_cvtsd_f64(_mm_max_sd(value, _mm_setzero_pd()));  // r > 0 ? r : +0
#else
    const double neg = r < 0.0 ? r : 0.0;
    const double pos = r > 0.0 ? r : 0.0;
#endif
    downside += neg * neg;
    losses += -neg;
    gains += pos;
  }
};

SeriesFigures summarize(std::span<const double> drawdown, std::span<const double> returns);

// The Sharpe and Sortino ratios of a return series (NaN returns skipped) at `periods` per
// year with the risk-free rate, by the block's own formulas: runners that compute a reduced
// block of their own reuse them rather than restate them.
struct SharpeSortino {
  double sharpe = 0.0;
  double sortino = 0.0;
};
SharpeSortino sharpe_sortino(std::span<const double> returns, double periods, double risk_free);

// The legacy ratios of the runners' reduced blocks, over a sequence of returns (per trade or
// per bar) fed in order: a running mean and second moment and the sum of squared losses,
// annualised with the 252-day constants. One return: Sharpe 0 and Sortino +inf when the
// mean is positive; none: both 0.
struct LegacyMoments {
  std::uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;
  double downside = 0.0;

  void add(double r) {
    ++count;
    const double before = mean;
    mean += (r - mean) / static_cast<double>(count);
    m2 += (r - before) * (r - mean);
    const double loss = r < 0.0 ? r : 0.0;  // a NaN return adds 0
    downside += loss * loss;
  }
};
SharpeSortino legacy_ratios(const LegacyMoments& m);

// Every formula sums left to right in index order, so the block is reproducible bit for
// bit. `equity`, `drawdown` and `returns` have one value per bar; `trades` are in closing
// order; `timestamps` are the run's bar times. `figures` must be those of the two series.
BacktestMetrics compute(std::span<const double> equity, std::span<const double> drawdown,
                        std::span<const double> returns, std::span<const Trade> trades,
                        std::span<const std::int64_t> timestamps, const MetricsSettings& settings,
                        const SeriesFigures& figures);
inline BacktestMetrics compute(std::span<const double> equity, std::span<const double> drawdown,
                               std::span<const double> returns, std::span<const Trade> trades,
                               std::span<const std::int64_t> timestamps,
                               const MetricsSettings& settings) {
  return compute(equity, drawdown, returns, trades, timestamps, settings,
                 summarize(drawdown, returns));
}

// ---- Where the metric blocks differ -------------------------------------------------------
// The full block above serves the kernel, both sessions, the shared-capital runner and the
// tick runner. The basket, pairs, options and multi-strategy (independent mode) runners
// compute the reduced block below, which leaves at 0 every field it does not name; the spread
// engine tallies a block of its own as its trades close, from the same ratios. What each
// block does differently is a column of this one table, one row per block.

// What the Calmar ratio divides by the drawdown.
enum class CalmarFrom : std::uint8_t {
  AnnualGrowth,  // the compound annual growth, over the drawdown as a fraction
  TotalReturn,   // total_return_pct over max_drawdown_pct
};
// The Calmar ratio when there is no drawdown.
enum class WithoutDrawdown : std::uint8_t {
  InfiniteOnGain,  // +inf when the total return is positive, else 0
  Zero,            // always 0
};
// Where the Sharpe and Sortino ratios come from.
enum class RatiosFrom : std::uint8_t {
  Returns,          // the return series, annualised (365 a year under the legacy flag)
  ReturnsOrTrades,  // the same, but under the legacy flag the trades' returns with the
                    // 252-day constants (legacy_ratios)
  LegacyReturns,    // the return series with the 252-day constants, whatever the flag
};
// What the trade counts count.
enum class TradesCounted : std::uint8_t {
  Each,         // every trade record
  RoundTrips,   // records taken two at a time, a last single one on its own (the pair's legs)
  WithPremium,  // the spread engine's: only trades with a non-zero net entry premium
};

struct BlockRule {
  CalmarFrom calmar_from;
  WithoutDrawdown calmar_without_drawdown;
  RatiosFrom ratios_from;
  // Periods a year when none is configured and no timestamp increases on its predecessor
  // (no gap to infer them from).
  double no_spacing_periods;
  TradesCounted trades;
  bool fees_paid;  // total_fees_paid is the sum of the trades' fees (else left 0)
};

namespace blocks {
using enum CalmarFrom;
using enum WithoutDrawdown;
using enum RatiosFrom;
using enum TradesCounted;
//                                 Calmar from   no drawdown     Sharpe, Sortino  no gap trades       fees
inline constexpr BlockRule full   {AnnualGrowth, InfiniteOnGain, Returns,         365.0, Each,        true};
inline constexpr BlockRule basket {TotalReturn,  InfiniteOnGain, ReturnsOrTrades, 252.0, Each,        false};
inline constexpr BlockRule pairs  {TotalReturn,  Zero,           ReturnsOrTrades, 252.0, RoundTrips,  false};
inline constexpr BlockRule options{TotalReturn,  Zero,           ReturnsOrTrades, 252.0, Each,        true};
inline constexpr BlockRule multi  {TotalReturn,  Zero,           ReturnsOrTrades, 252.0, Each,        false};
inline constexpr BlockRule spreads{TotalReturn,  InfiniteOnGain, LegacyReturns,   252.0, WithPremium, true};
}  // namespace blocks

// The ratios every block shares. Calmar by the rule's columns: `annual_growth` is read only
// when the rule divides it.
double calmar_ratio(const BlockRule& rule, double total_return_pct, double max_drawdown_pct,
                    double annual_growth);
// Gross profit over gross loss; with no loss +inf when there is profit, else 0.
double profit_factor(double gross_profit, double gross_loss);
// Average win over the size of the average loss; with no loss +inf when the win is positive.
double payoff_ratio(double avg_win_pct, double avg_loss_pct);

// Sharpe and Sortino by the rule's source: the return series annualised from the settings and
// the timestamps, or the 252-day constants over the trades' or the series' returns.
SharpeSortino block_ratios(const BlockRule& rule, std::span<const double> returns,
                           std::span<const Trade> trades,
                           std::span<const std::int64_t> timestamps,
                           const MetricsSettings& settings);

// A run as the reduced block reads it: `final_value` is the run's end value (the last mark,
// or the cash after the closes at the end where the runner says so); `timestamps` are the
// run's bar times (instrument 0's, leg 1's).
struct ReducedRun {
  double final_value = 0.0;
  std::span<const double> drawdown;
  std::span<const double> returns;
  std::span<const Trade> trades;
  std::span<const std::int64_t> timestamps;
};

// The reduced block of the basket, pairs, options and multi-strategy runners, by their row of
// the table: start and end value, total return, max drawdown, the trade counts and win rate,
// profit factor, Calmar, Sharpe and Sortino, and the fees where the row sums them.
BacktestMetrics reduced_block(const BlockRule& rule, const ReducedRun& run,
                              const MetricsSettings& settings);

// The outcome of one run, owned by value; the binding turns it into a BacktestResult.
struct BacktestResult {
  BacktestMetrics metrics;
  common::Buffer<double> equity;
  common::Buffer<double> drawdown;
  common::Buffer<double> returns;
  std::vector<Trade> trades;
};

}  // namespace quillon::metrics
