#include "runners/tick.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "config/fees.hpp"

namespace quillon::runners {

TickRunError TickRunError::negative_quantity(std::int64_t quantity) {
  return {common::fill("tick backtests are long-only: quantity must be >= 0, got {}", quantity)};
}

TickRunError TickRunError::short_array(std::string_view name, std::size_t has, std::size_t ticks) {
  return {common::fill("{} has {} elements but ltp has {}: every tick needs a {} value", name, has,
                       ticks, name)};
}

namespace {

using metrics::ExitReason;
using Failure = common::Err<TickRunFailure>;

struct Leg {
  double fee = 0.0;
  config::CostBreakdown breakdown;
};

// The flat fraction is taken of |price x units| for this runner; the itemised
// schedule prices the leg as every other runner does.
Leg leg(const config::FeeModel& model, config::LegSide side, double price, double units) {
  if (model.kind == config::FeeKind::Flat) return {model.rate * std::fabs(price * units), {}};
  const config::LegCost c = config::leg_cost(model, side, price, units);
  return {c.total, c.breakdown};
}

metrics::BacktestResult no_trade_result(double initial_capital) {
  metrics::BacktestResult r;
  r.equity.assign(1, initial_capital);
  r.drawdown.assign(1, 0.0);
  r.metrics.start_value = initial_capital;
  r.metrics.end_value = initial_capital;
  return r;
}

std::size_t saturating_add(std::size_t a, std::uint64_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + static_cast<std::size_t>(b);
}

}  // namespace

common::Result<metrics::BacktestResult, TickRunFailure> run_tick_backtest(const TickInputs& in) {
  if (in.quantity < 0) return Failure{TickRunError::negative_quantity(in.quantity)};
  if (auto e = common::check_eq(in.ltp.size(), in.entries.size(),
                                "ticks and entries must have same length")) {
    return Failure{std::move(*e)};
  }
  if (auto e = common::check_eq(in.entries.size(), in.exits.size(),
                                "ticks and exits must have same length")) {
    return Failure{std::move(*e)};
  }
  const std::size_t n = in.ltp.size();
  // Checked before anything runs, so no path through the pass can read past an end.
  if (in.timestamps.size() < n) {
    return Failure{TickRunError::short_array("timestamps", in.timestamps.size(), n)};
  }
  if (in.bid.size() < n) return Failure{TickRunError::short_array("bid", in.bid.size(), n)};
  if (in.ask.size() < n) return Failure{TickRunError::short_array("ask", in.ask.size(), n)};

  // The exact product, rounded once.
  const double units = static_cast<double>(static_cast<__int128>(in.quantity) *
                                           static_cast<__int128>(in.lot_size));
  if (units == 0.0 || n == 0) return no_trade_result(in.initial_capital);

  const config::FeeModel model =
      config::resolve_fee_model(in.fee_segment ? std::optional<std::string_view>(*in.fee_segment)
                                               : std::nullopt,
                                in.fees);
  const bool itemised = model.kind == config::FeeKind::Itemised;
  const __int128 hold_ns = static_cast<__int128>(in.max_hold_seconds) * 1000000000;
  const double stop_factor = 1.0 - in.stop_loss_pct / 100.0;
  const double target_factor = 1.0 + in.take_profit_pct / 100.0;

  const std::int64_t* ts = in.timestamps.data();
  const double* ltp = in.ltp.data();
  const double* bid = in.bid.data();
  const double* ask = in.ask.data();
  const std::uint8_t* entries = in.entries.data();
  const std::uint8_t* exits = in.exits.data();
  const std::size_t last = n - 1;

  std::vector<metrics::Trade> trades;
  std::size_t search = 0;
  std::size_t earliest = 0;
  for (;;) {
    // Entry search: no tick before the cool-down ends can enter, so start there.
    std::size_t i = search > earliest ? search : earliest;
    double quote = 0.0;
    for (; i < n; ++i) {
      if (entries[i] == 0) continue;
      quote = ask[i] > 0.0 ? ask[i] : ltp[i];
      if (quote > 0.0) break;  // a missing quote (0, negative, NaN) is passed over
    }
    if (i >= n) break;

    // Open.
    const double entry = quote * (1.0 + in.slippage);
    const std::int64_t entry_time = ts[i];
    const Leg in_leg = leg(model, config::LegSide::Buy, entry, units);
    const double stop = entry * stop_factor;
    const double target = entry * target_factor;
    if (i == last) break;  // an entry on the last tick never becomes a trade

    // A deadline past the last representable time can never be reached.
    const __int128 deadline_wide = static_cast<__int128>(entry_time) + hold_ns;
    const bool timed = hold_ns > 0 && deadline_wide <= INT64_MAX;
    const std::int64_t deadline = timed ? static_cast<std::int64_t>(deadline_wide) : 0;

    // Exit scan. An ltp that is not a positive price is missing data: it can neither
    // stop nor target the position (a 0 would otherwise hit every positive stop).
    std::size_t j = i + 1;
    ExitReason reason = ExitReason::EndOfData;
    double price = 0.0;
    for (;; ++j) {
      const double p = ltp[j];
      if (p > 0.0) {
        if (p <= stop) {
          reason = ExitReason::StopLoss;
          price = stop;
          break;
        }
        if (p >= target) {
          reason = ExitReason::TakeProfit;
          price = target;
          break;
        }
      }
      if (timed && ts[j] >= deadline) {
        reason = ExitReason::TimeExit;
        break;
      }
      if (exits[j] != 0) {
        reason = ExitReason::Signal;
        break;
      }
      if (j == last) {
        reason = ExitReason::EndOfData;
        break;
      }
    }
    if (reason != ExitReason::StopLoss && reason != ExitReason::TakeProfit) {
      price = bid[j] > 0.0 ? bid[j] : ltp[j];
    }

    // Close.
    const double exit = price * (1.0 - in.slippage);
    const Leg out_leg = leg(model, config::LegSide::Sell, exit, units);
    metrics::Trade t;
    t.id = trades.size();
    t.symbol = in.symbol;
    t.entry_idx = i;
    t.exit_idx = j;
    t.entry_price = entry;
    t.exit_price = exit;
    t.size = units;
    t.direction = 1;
    t.pnl = (exit - entry) * units - in_leg.fee - out_leg.fee;
    t.return_pct = t.pnl / (units * entry) * 100.0;
    t.entry_time = entry_time;
    t.exit_time = ts[j];
    t.entry_fees = in_leg.fee;
    t.exit_fees = out_leg.fee;
    t.fees = in_leg.fee + out_leg.fee;
    t.exit_reason = reason;
    if (itemised) t.fee_breakdown = in_leg.breakdown + out_leg.breakdown;
    trades.push_back(std::move(t));

    // Continue. The cap is tested after recording, so a cap of 0 still allows one trade.
    if (trades.size() >= in.max_trades) break;
    if (j == last) break;
    search = j + 1;
    earliest = saturating_add(j, in.entry_cooldown_ticks);
  }

  // One curve point per trade.
  metrics::BacktestResult r;
  const std::size_t k = trades.size();
  r.equity.resize(k + 1);
  r.drawdown.resize(k + 1);
  r.returns.resize(k);
  double equity = in.initial_capital;
  metrics::Marker<metrics::marking::tick> marker{.peak = in.initial_capital};
  r.equity[0] = equity;
  r.drawdown[0] = marker.advance(equity).drawdown;
  for (std::size_t t = 0; t < k; ++t) {
    equity = equity + trades[t].pnl;
    const metrics::Mark mark = marker.advance(equity);
    r.equity[t + 1] = equity;
    r.returns[t] = mark.ret;
    r.drawdown[t + 1] = mark.drawdown;
  }

  metrics::MetricsSettings ms;  // a default configuration's settings
  ms.initial_capital = in.initial_capital;
  // No bar timestamps: the annualisation takes its fallback.
  r.metrics = metrics::compute(r.equity, r.drawdown, r.returns, trades,
                               std::span<const std::int64_t>(), ms);
  r.trades = std::move(trades);
  return r;
}

}  // namespace quillon::runners
