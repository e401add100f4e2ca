// The reduced metric block of the array runners and the ratios every block shares. Each
// formula keeps the operation order written next to it, and every sum runs left to right in
// closing order: the runners' plain-Python twins recompute the block and compare the bits.
#include <cmath>
#include <cstddef>
#include <limits>

#include "metrics/metrics.hpp"

namespace quillon::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// With a drawdown, AnnualGrowth divides the growth by the drawdown as a fraction (growth 0.2 over
// 10% gives 0.2 / 0.1 = 2), while TotalReturn divides percent by percent (20 / 10 = 2). A NaN
// drawdown fails the test and takes the no-drawdown branch.
double calmar_ratio(const BlockRule& rule, double total_return_pct, double max_drawdown_pct,
                    double annual_growth) {
  if (max_drawdown_pct > 0.0) {
    if (rule.calmar_from == CalmarFrom::AnnualGrowth) {
      return annual_growth / (max_drawdown_pct / 100.0);
    }
    return total_return_pct / max_drawdown_pct;
  }
  if (rule.calmar_without_drawdown == WithoutDrawdown::Zero) return 0.0;
  return total_return_pct > 0.0 ? kInf : 0.0;
}

// Example: profit 300 over loss 150 gives 2; with no loss, any profit gives +inf.
double profit_factor(double gross_profit, double gross_loss) {
  if (gross_loss > 0.0) return gross_profit / gross_loss;
  return gross_profit > 0.0 ? kInf : 0.0;
}

double payoff_ratio(double avg_win_pct, double avg_loss_pct) {
  // The average loss may be signed negative, so only its magnitude divides.
  if (avg_loss_pct != 0.0) return avg_win_pct / std::fabs(avg_loss_pct);
  return avg_win_pct > 0.0 ? kInf : 0.0;
}

// The rule picks one of three sources. Only the series path needs the timestamps, falling back to
// the row's no-gap periods.
SharpeSortino block_ratios(const BlockRule& rule, std::span<const double> returns,
                           std::span<const Trade> trades,
                           std::span<const std::int64_t> timestamps, const MetricsSettings& s) {
  LegacyMoments moments;
  // NaN bars are skipped here because LegacyMoments would count them toward the mean and the
  // count.
  if (rule.ratios_from == RatiosFrom::LegacyReturns) {
    for (const double r : returns) {
      if (!std::isnan(r)) moments.add(r);
    }
    return legacy_ratios(moments);
  }
  if (rule.ratios_from == RatiosFrom::ReturnsOrTrades && s.legacy_annualization) {
    // Trade returns are percents, so they are turned into fractions to match the per-bar series.
    for (const Trade& t : trades) moments.add(t.return_pct / 100.0);
    return legacy_ratios(moments);
  }
  const double periods = annualization_factor(timestamps, s, rule.no_spacing_periods);
  return sharpe_sortino(returns, periods, s.risk_free_rate);
}

BacktestMetrics reduced_block(const BlockRule& rule, const ReducedRun& run,
                              const MetricsSettings& s) {
  BacktestMetrics m;
  const double initial = s.initial_capital;
  m.start_value = initial;
  m.end_value = run.final_value;
  m.total_return_pct = (run.final_value - initial) / initial * 100.0;
  double max_dd = 0.0;
  for (const double d : run.drawdown) max_dd = d > max_dd ? d : max_dd;  // NaN never wins
  m.max_drawdown_pct = max_dd;

  double gross_profit = 0.0, gross_loss = 0.0, fees = 0.0;
  for (const Trade& t : run.trades) {
    // A trade with pnl exactly 0 is neither a win nor a loss, but it still counts in total_trades
    // and its fees are added.
    if (t.pnl > 0.0) {
      ++m.winning_trades;
      gross_profit += t.pnl;
    } else if (t.pnl < 0.0) {
      ++m.losing_trades;
      gross_loss += std::fabs(t.pnl);
    }
    fees += t.fees;
  }
  const std::size_t records = run.trades.size();
  if (rule.trades == TradesCounted::RoundTrips) {
    // A round trip wins when its records' pnl adds up to more than 0; the rest lose.
    const std::uint64_t round_trips = records / 2;
    std::uint64_t wins = 0;
    for (std::size_t k = 0; k < records; k += 2) {
      // The sum starts from 0.0 and adds in record order, so the Python twin can reproduce it bit
      // for bit.
      double group = 0.0;
      group += run.trades[k].pnl;
      if (k + 1 < records) group += run.trades[k + 1].pnl;
      if (group > 0.0) ++wins;
    }
    m.total_trades = round_trips;
    m.winning_trades = wins;
    m.losing_trades = round_trips > wins ? round_trips - wins : 0;
    // Two or more records guarantee round_trips is at least 1, so the divisor is never 0.
    if (records >= 2) {
      m.win_rate_pct = static_cast<double>(wins) / static_cast<double>(round_trips) * 100.0;
    }
  } else {
    m.total_trades = records;
    if (records > 0) {
      m.win_rate_pct =
          static_cast<double>(m.winning_trades) / static_cast<double>(records) * 100.0;
    }
  }
  m.profit_factor = profit_factor(gross_profit, gross_loss);
  // Every reduced row divides the total return, so the 0.0 growth is never read.
  m.calmar_ratio = calmar_ratio(rule, m.total_return_pct, max_dd, 0.0);
  if (rule.fees_paid) m.total_fees_paid = fees;

  const SharpeSortino ratios = block_ratios(rule, run.returns, run.trades, run.timestamps, s);
  m.sharpe_ratio = ratios.sharpe;
  m.sortino_ratio = ratios.sortino;
  return m;
}

}  // namespace quillon::metrics
