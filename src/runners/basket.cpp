#include "runners/basket.hpp"

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "common/text.hpp"
#include "signals/signals.hpp"
#include "signals/synchronizer.hpp"

namespace quillon::runners {
namespace {

struct Member {
  bool open = false;
  std::uint64_t entry_idx = 0;
  double entry_price = 0.0;
  double size = 0.0;
};

// Opening a long and closing a short are purchases; the itemised schedule charges stt and
// stamp duty by side, the flat fraction ignores it.
config::LegSide opening_side(std::int32_t direction) {
  return direction == 1 ? config::LegSide::Buy : config::LegSide::Sell;
}
config::LegSide closing_side(std::int32_t direction) {
  return direction == 1 ? config::LegSide::Sell : config::LegSide::Buy;
}

// The cash-account worth of a holding at `price`. One formula for both directions (for a
// long it is size x price up to rounding): the kernel marks the same way.
double worth(const Member& m, std::int32_t direction, double price) {
  return m.size * (m.entry_price + static_cast<double>(direction) * (price - m.entry_price));
}

// Arrays the loop reads at every bar index (timestamps) or that belong to the bar (open,
// high, low, volume): one shorter than close is refused up front, never read past its end.
std::optional<common::LengthMismatch> short_array(const InstrumentInput& in, std::size_t k,
                                                  std::size_t n) {
  const struct {
    const char* name;
    std::size_t size;
  } arrays[] = {{"timestamps", in.timestamps.size()},
                {"open", in.open.size()},
                {"high", in.high.size()},
                {"low", in.low.size()},
                {"volume", in.volume.size()}};
  for (const auto& a : arrays) {
    if (a.size < n) {
      return common::LengthMismatch{
          common::fill("instruments[{}].{} has {} elements, fewer than the {} bars of its close",
                       k, a.name, a.size, n)};
    }
  }
  return std::nullopt;
}

}  // namespace

common::Result<metrics::BacktestResult, BasketFailure> run_basket_backtest(
    const std::vector<InstrumentInput>& instruments, const config::BacktestConfig& config,
    std::string_view sync_mode,
    const std::map<std::string, config::InstrumentConfig, std::less<>>& instrument_configs) {
  using Failure = BasketFailure;
  // 1-2. Directions, the mode.
  for (const InstrumentInput& in : instruments) {
    if (in.direction != 1 && in.direction != -1) {
      return common::Err{Failure{core::Error::invalid_direction(in.direction)}};
    }
  }
  const signals::SyncMode mode = signals::parse_sync_mode(sync_mode);

  // No members: nothing traded, nothing marked.
  metrics::BacktestResult result;
  if (instruments.empty()) {
    result.metrics.start_value = config.initial_capital;
    result.metrics.end_value = config.initial_capital;
    return result;
  }

  // Bar counts, then entries against the bar count.
  const std::size_t n = instruments[0].close.size();
  for (const InstrumentInput& in : instruments) {
    if (auto broken =
            common::check_eq(n, in.close.size(), "All instruments must have same number of bars")) {
      return common::Err{Failure{std::move(*broken)}};
    }
  }
  for (const InstrumentInput& in : instruments) {
    if (auto broken = common::check_eq(n, in.entries.size(), "Signals must match OHLCV length")) {
      return common::Err{Failure{std::move(*broken)}};
    }
  }

  // 5-6. One basket signal pair, cleaned to one open basket position at a time.
  std::vector<std::span<const std::uint8_t>> raw_entries, raw_exits;
  raw_entries.reserve(instruments.size());
  raw_exits.reserve(instruments.size());
  for (const InstrumentInput& in : instruments) {
    raw_entries.emplace_back(in.entries);
    raw_exits.emplace_back(in.exits);
  }
  auto combined = signals::synchronize(raw_entries, raw_exits, mode);
  if (!combined.ok()) return common::Err{Failure{std::move(combined).error()}};
  auto cleaned = signals::process(combined.value().entries, combined.value().exits, 1, false);
  if (!cleaned.ok()) return common::Err{Failure{std::move(cleaned).error()}};
  const signals::CleanSignals& clean = cleaned.value();

  for (std::size_t k = 0; k < instruments.size(); ++k) {
    if (auto broken = short_array(instruments[k], k, n)) {
      return common::Err{Failure{std::move(*broken)}};
    }
  }

  // Each member's InstrumentConfig, looked up once.
  std::vector<const config::InstrumentConfig*> member_config(instruments.size(), nullptr);
  if (!instrument_configs.empty()) {
    for (std::size_t k = 0; k < instruments.size(); ++k) {
      const auto found = instrument_configs.find(instruments[k].symbol);
      if (found != instrument_configs.end()) member_config[k] = &found->second;
    }
  }

  const config::FeeModel fees = config::resolve_fee_model(config);
  std::vector<Member> members(instruments.size());
  std::vector<double> sizes(instruments.size(), 0.0);
  double cash = config.initial_capital;
  metrics::Marker<metrics::marking::basket> marker{.peak = config.initial_capital};
  std::uint64_t next_id = 0;
  result.equity.resize(n);
  result.drawdown.resize(n);
  result.returns.assign(n, 0.0);

  // A member's position closed at bar t and price: its trade; the caller settles the cash.
  const auto close_member = [&](std::size_t k, std::size_t t, double price,
                                metrics::ExitReason reason) {
    const InstrumentInput& in = instruments[k];
    Member& m = members[k];
    const double fee =
        config::leg_cost(fees, closing_side(in.direction), price, m.size).total;
    const double pnl =
        static_cast<double>(in.direction) * (price - m.entry_price) * m.size - fee;
    const double notional = m.entry_price * m.size;
    metrics::Trade trade;
    trade.id = next_id++;
    trade.symbol = in.symbol;
    trade.entry_idx = m.entry_idx;
    trade.exit_idx = t;
    trade.entry_price = m.entry_price;
    trade.exit_price = price;
    trade.size = m.size;
    trade.direction = static_cast<std::int8_t>(in.direction);
    trade.pnl = pnl;
    trade.return_pct = notional > 0.0 ? pnl / notional * 100.0 : 0.0;
    trade.entry_time = in.timestamps[m.entry_idx];
    trade.exit_time = in.timestamps[t];
    trade.fees = fee;
    trade.entry_fees = 0.0;
    trade.exit_fees = fee;
    trade.exit_reason = reason;
    result.trades.push_back(std::move(trade));
    m.open = false;
    return fee;
  };

  for (std::size_t t = 0; t < n; ++t) {
    // Basket exit: every open member leaves at its close.
    if (clean.exits[t] != 0) {
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (!members[k].open) continue;
        const double price = instruments[k].close[t];
        const Member held = members[k];
        const double fee = close_member(k, t, price, metrics::ExitReason::Signal);
        cash = cash + worth(held, instruments[k].direction, price) - fee;
      }
    }
    // Basket entry: capital split by weight from the cash before any of this bar's
    //    entries, then each member with a positive size opens in index order.
    bool flat = true;
    for (const Member& m : members) flat = flat && !m.open;
    if (clean.entries[t] != 0 && flat) {
      double total_weight = 0.0;
      for (const InstrumentInput& in : instruments) total_weight += in.weight;
      if (total_weight != 0.0) {
        for (std::size_t k = 0; k < members.size(); ++k) {
          const double price = instruments[k].close[t];
          double capital = instruments[k].weight / total_weight * cash;
          double size = 0.0;
          if (price <= 0.0) {
            size = 0.0;
          } else if (const config::InstrumentConfig* ic = member_config[k]) {
            if (ic->alloted_capital) {
              const double cap = *ic->alloted_capital;
              if (cap < capital || std::isnan(cap) || std::isnan(capital)) capital = cap;
            }
            size = capital / price;
            if (ic->lot_size && *ic->lot_size > 0.0) {
              size = std::floor(size / *ic->lot_size) * *ic->lot_size;
            }
          } else {
            size = capital / price;
          }
          sizes[k] = size;
        }
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (!(sizes[k] > 0.0)) continue;
          const InstrumentInput& in = instruments[k];
          const double price = in.close[t];
          const double notional = sizes[k] * price;
          const double fee =
              config::leg_cost(fees, opening_side(in.direction), price, sizes[k]).total;
          cash = cash - notional - fee;
          members[k] = Member{true, t, price, sizes[k]};
        }
      }
    }
    // Marking.
    double held = 0.0;
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (!members[k].open) continue;
      held += worth(members[k], instruments[k].direction, instruments[k].close[t]);
    }
    const double equity = cash + held;
    const metrics::Mark mark = marker.advance(equity);
    result.equity[t] = equity;
    result.drawdown[t] = mark.drawdown;
    result.returns[t] = mark.ret;
  }

  // End of data: open members are closed at the last close; the cash and the curve are
  // left as marked, so end_value carries no exit fee of these closes.
  if (n > 0) {
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (members[k].open) {
        close_member(k, n - 1, instruments[k].close[n - 1], metrics::ExitReason::EndOfData);
      }
    }
  }

  const double final_value = n > 0 ? result.equity[n - 1] : config.initial_capital;
  result.metrics = metrics::reduced_block(
      metrics::blocks::basket,
      {final_value, result.drawdown, result.returns, result.trades, instruments[0].timestamps},
      metrics::settings_of(config));
  return result;
}

}  // namespace quillon::runners
