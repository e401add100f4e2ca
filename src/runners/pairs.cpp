// run_pairs_backtest: validation in its fixed order, one pass over the bars (exit, entry,
// marking), the end-of-data record and the reduced metric block. Every sum runs left to
// right from zero and every formula keeps the operation order written next to it, so the
// tests' plain-Python twin reproduces each number bit for bit.
#include "runners/pairs.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "signals/signals.hpp"

namespace quillon::runners {
namespace {

using config::FeeModel;
using config::LegSide;
using metrics::ExitReason;
using metrics::Trade;

// The bare equality assertion: unlike the signal checks, these two carry no text.
std::optional<common::LengthMismatch> check_eq_bare(std::size_t left, std::size_t right) {
  if (left == right) return std::nullopt;
  return common::LengthMismatch{common::fill(
      "assertion `left {} right` failed\n  left: {}\n right: {}", "==", left, right)};
}

// Arrays the loop never reads past bar n-1 but must cover: the first one (in parameter
// order) that is shorter than the bar count is named.
std::optional<common::LengthMismatch> short_array(const PairsInputs& in, std::size_t n) {
  const struct {
    const char* name;
    std::size_t size;
  } arrays[] = {
      {"leg1_timestamps", in.leg1_timestamps.size()}, {"leg1_open", in.leg1_open.size()},
      {"leg1_high", in.leg1_high.size()},             {"leg1_low", in.leg1_low.size()},
      {"leg1_volume", in.leg1_volume.size()},         {"leg2_timestamps", in.leg2_timestamps.size()},
      {"leg2_open", in.leg2_open.size()},             {"leg2_high", in.leg2_high.size()},
      {"leg2_low", in.leg2_low.size()},               {"leg2_volume", in.leg2_volume.size()},
  };
  for (const auto& a : arrays) {
    if (a.size < n) {
      return common::LengthMismatch{
          common::fill("{} has {} elements but leg1_close has {}; every leg array must cover "
                       "all bars",
                       a.name, a.size, n)};
    }
  }
  return std::nullopt;
}

// A long leg opens with a purchase and closes with a sale; a short leg the other way round.
LegSide opening_side(int direction) { return direction > 0 ? LegSide::Buy : LegSide::Sell; }
LegSide closing_side(int direction) { return direction > 0 ? LegSide::Sell : LegSide::Buy; }

struct OpenPair {
  std::size_t entry_bar = 0;
  double e1 = 0.0, e2 = 0.0;  // entry prices
  double s1 = 0.0, s2 = 0.0;  // sizes in units
  double n1 = 0.0, n2 = 0.0;  // entry notionals
};

// Change of value of both legs since entry: d1·s1·(p1 − e1) + d2·s2·(p2 − e2).
double legs_gain(const OpenPair& p, double d1, double d2, double p1, double p2) {
  return d1 * p.s1 * (p1 - p.e1) + d2 * p.s2 * (p2 - p.e2);
}

double closing_fees(const FeeModel& fees, const OpenPair& p, int d1, int d2, double p1,
                    double p2) {
  return config::leg_cost(fees, closing_side(d1), p1, p.s1).total +
         config::leg_cost(fees, closing_side(d2), p2, p.s2).total;
}

}  // namespace

double pairs_hedge_ratio(std::span<const double> y, std::span<const double> x, std::size_t t,
                         double fallback, bool dynamic_hedge) {
  if (!dynamic_hedge || t < pairs_lookback) return fallback;
  // Recomputed from scratch over the window: running sums would drift from the
  // left-to-right sums bar by bar.
  const double m = static_cast<double>(pairs_lookback + 1);
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
  for (std::size_t j = t - pairs_lookback; j <= t; ++j) {
    sx += x[j];
    sy += y[j];
    sxy += x[j] * y[j];
    sxx += x[j] * x[j];
  }
  const double d = m * sxx - sx * sx;
  // A NaN determinant is not usable either: the bar keeps the configured ratio.
  if (!(std::fabs(d) >= pairs_degenerate)) return fallback;
  double ratio = (m * sxy - sx * sy) / d;
  if (ratio < pairs_min_ratio) ratio = pairs_min_ratio;
  if (ratio > pairs_max_ratio) ratio = pairs_max_ratio;
  return ratio;
}

common::Result<metrics::BacktestResult, PairsError> run_pairs_backtest(const PairsInputs& in) {
  if (in.direction != 1 && in.direction != -1) {
    return common::Err{PairsError{core::Error::invalid_direction(in.direction)}};
  }
  const std::size_t n = in.leg1_close.size();
  if (auto broken = check_eq_bare(n, in.leg2_close.size())) {
    return common::Err{PairsError{std::move(*broken)}};
  }
  if (auto broken = check_eq_bare(n, in.entries.size())) {
    return common::Err{PairsError{std::move(*broken)}};
  }
  auto cleaned = signals::process(in.entries, in.exits, 1, false);
  if (!cleaned.ok()) return common::Err{PairsError{std::move(cleaned).error()}};
  if (auto broken = short_array(in, n)) return common::Err{PairsError{std::move(*broken)}};
  const signals::CleanSignals& clean = cleaned.value();

  const config::BacktestConfig& c = in.config;
  const FeeModel fees = config::resolve_fee_model(c);
  const int d1 = static_cast<int>(in.direction);
  const int d2 = -d1;
  const double dir1 = static_cast<double>(d1);
  const double dir2 = static_cast<double>(d2);
  const std::span<const double> c1 = in.leg1_close;
  const std::span<const double> c2 = in.leg2_close;
  const std::string leg1_symbol = in.symbol + "_LEG1";
  const std::string leg2_symbol = in.symbol + "_LEG2";

  metrics::BacktestResult out;
  out.equity.resize(n);
  out.drawdown.resize(n);
  out.returns.resize(n);
  double cash = c.initial_capital;
  metrics::Marker<metrics::marking::basket> marker{.peak = c.initial_capital};
  std::uint64_t next_id = 0;
  std::optional<OpenPair> open;

  for (std::size_t t = 0; t < n; ++t) {
    const double p1 = c1[t];
    const double p2 = c2[t];
    const double ratio = pairs_hedge_ratio(c1, c2, t, in.hedge_ratio, in.dynamic_hedge);
    // Exit: both legs at this close; the net result is split evenly between them.
    if (open && clean.exits[t]) {
      const OpenPair& p = *open;
      const double gross = legs_gain(p, dir1, dir2, p1, p2);
      const double f = closing_fees(fees, p, d1, d2, p1, p2);
      const double net = gross - f;
      const double ret = p.n1 > 0.0 ? net / (p.n1 + p.n2) * 100.0 * 0.5 : 0.0;
      for (int leg = 0; leg < 2; ++leg) {
        Trade tr;
        tr.id = next_id + static_cast<std::uint64_t>(leg);
        tr.symbol = leg == 0 ? leg1_symbol : leg2_symbol;
        tr.entry_idx = p.entry_bar;
        tr.exit_idx = t;
        tr.entry_price = leg == 0 ? p.e1 : p.e2;
        tr.exit_price = leg == 0 ? p1 : p2;
        tr.size = leg == 0 ? p.s1 : p.s2;
        tr.direction = static_cast<std::int8_t>(leg == 0 ? d1 : d2);
        tr.pnl = net * 0.5;
        tr.return_pct = ret;
        const auto& times = leg == 0 ? in.leg1_timestamps : in.leg2_timestamps;
        tr.entry_time = times[p.entry_bar];
        tr.exit_time = times[t];
        tr.fees = f * 0.5;
        tr.entry_fees = 0.0;
        tr.exit_fees = f * 0.5;
        tr.exit_reason = ExitReason::Signal;
        out.trades.push_back(std::move(tr));
      }
      next_id += 2;
      cash = cash + (p.n1 + p.n2 + gross - f);
      open.reset();
    }
    // Entry: half the cash on leg 1, the ratio times that on leg 2. The entry fees come
    // out of cash and appear on no trade.
    if (!open && clean.entries[t]) {
      OpenPair p;
      p.entry_bar = t;
      const double half = cash * 0.5;
      p.n1 = half;
      p.n2 = half * ratio;
      p.s1 = p.n1 / p1;
      p.s2 = p.n2 / p2;
      p.e1 = p1;
      p.e2 = p2;
      const double g = config::leg_cost(fees, opening_side(d1), p1, p.s1).total +
                       config::leg_cost(fees, opening_side(d2), p2, p.s2).total;
      cash = cash - (p.n1 + p.n2 + g);
      open = p;
    }
    // Marking. Neither division is guarded.
    double equity = cash;
    if (open) equity = cash + open->n1 + open->n2 + dir1 * open->s1 * (p1 - open->e1) +
                       dir2 * open->s2 * (p2 - open->e2);
    const metrics::Mark mark = marker.advance(equity);
    out.equity[t] = equity;
    out.drawdown[t] = mark.drawdown;
    out.returns[t] = mark.ret;
  }

  // End of data: one combined record at the last closes; cash and the curve stay as marked.
  if (open) {
    const OpenPair& p = *open;
    const double p1 = c1[n - 1];
    const double p2 = c2[n - 1];
    const double gross = legs_gain(p, dir1, dir2, p1, p2);
    const double f = closing_fees(fees, p, d1, d2, p1, p2);
    const double net = gross - f;
    Trade tr;
    tr.id = next_id;
    tr.symbol = in.symbol;
    tr.entry_idx = p.entry_bar;
    tr.exit_idx = n - 1;
    tr.entry_price = p.e1;
    tr.exit_price = p1;
    tr.size = p.s1 + p.s2;
    tr.direction = static_cast<std::int8_t>(d1);
    tr.pnl = net;
    const double notional = p.n1 + p.n2;
    tr.return_pct = notional > 0.0 ? net / notional * 100.0 : 0.0;
    tr.entry_time = in.leg1_timestamps[p.entry_bar];
    tr.exit_time = in.leg1_timestamps[n - 1];
    tr.fees = f;
    tr.entry_fees = 0.0;
    tr.exit_fees = f;
    tr.exit_reason = ExitReason::EndOfData;
    out.trades.push_back(std::move(tr));
  }

  // Trades are counted in round trips: the two leg records of an exit, or the one record of
  // the close at the end.
  const double final_value = n > 0 ? out.equity[n - 1] : c.initial_capital;
  out.metrics = metrics::reduced_block(
      metrics::blocks::pairs,
      {final_value, out.drawdown, out.returns, out.trades, in.leg1_timestamps},
      metrics::settings_of(c));
  return out;
}

}  // namespace quillon::runners
