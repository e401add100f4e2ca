// run_options_backtest: validation in its fixed order, one pass over the bars (exit, entry,
// marking), the end-of-data close, and the reduced metric block. Every money formula keeps
// the operation order written next to it, so results are reproducible bit for bit (the test
// suite recomputes whole runs in plain Python and compares the bits).
#include "runners/options.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "signals/signals.hpp"

namespace quillon::runners {
namespace {

// An equality assertion with no text of its own: only the two compared values follow.
std::optional<common::LengthMismatch> check_eq_bare(std::size_t left, std::size_t right) {
  if (left == right) return std::nullopt;
  return common::LengthMismatch{
      common::fill("assertion `left == right` failed\n  left: {}\n right: {}", left, right)};
}

// The run's fill fee: a purchase when opening a long or closing a short, else a sale.
class OptionFee {
 public:
  OptionFee(config::FeeModel model, std::int64_t direction, double lot_size)
      : model_(model), long_(direction == 1), lot_(lot_size) {}

  // Notional c × lot_size × premium: leg_cost multiplies the quantity c × lot_size (never
  // negative) by the premium, in that order.
  config::LegCost operator()(double contracts, double premium, bool opening) const {
    const config::LegSide side =
        long_ == opening ? config::LegSide::Buy : config::LegSide::Sell;
    return config::leg_cost(model_, side, premium, contracts * lot_);
  }

 private:
  config::FeeModel model_;
  bool long_;
  double lot_;
};

struct Holding {
  std::uint64_t contracts = 0;
  double c = 0.0;  // the count as a double, as every formula uses it
  double entry_price = 0.0;
  std::size_t entry_bar = 0;
  config::LegCost entry_fee;
};

}  // namespace

std::optional<OptionType> parse_option_type(std::string_view text) {
  const std::string t = common::ascii_lower(text);
  if (t == "call" || t == "ce" || t == "c") return OptionType::Call;
  if (t == "put" || t == "pe" || t == "p") return OptionType::Put;
  return std::nullopt;
}

std::optional<StrikeSelection> parse_strike_selection(std::string_view text) {
  const std::string t = common::ascii_lower(text);
  if (t == "atm") return StrikeSelection::Atm;
  if (t == "itm1") return StrikeSelection::Itm1;
  if (t == "itm2") return StrikeSelection::Itm2;
  if (t == "otm1") return StrikeSelection::Otm1;
  if (t == "otm2") return StrikeSelection::Otm2;
  return std::nullopt;
}

std::optional<SizeType> parse_size_type(std::string_view text) {
  const std::string t = common::ascii_lower(text);
  if (t == "percent") return SizeType::Percent;
  if (t == "contracts") return SizeType::Contracts;
  if (t == "notional") return SizeType::Notional;
  if (t == "risk") return SizeType::Risk;
  return std::nullopt;
}

OptionsError OptionsError::unknown_option_type(std::string_view lowered) {
  return {common::fill("unknown option_type {}; expected call/ce/c or put/pe/p", lowered)};
}
OptionsError OptionsError::unknown_strike_selection(std::string_view lowered) {
  return {common::fill("unknown strike_selection {}; expected atm, otm1, otm2, itm1 or itm2",
                       lowered)};
}
OptionsError OptionsError::unknown_size_type(std::string_view lowered) {
  return {common::fill("unknown size_type {}; expected percent, contracts, notional or risk",
                       lowered)};
}
OptionsError OptionsError::short_timestamps(std::size_t len, std::size_t bars) {
  return {common::fill(
      "timestamps must have one value per bar: the len is {} but option_prices has {} bars",
      len, bars)};
}

std::uint64_t contracts_from(double value) {
  if (!(value > 0.0)) return 0;  // negative, zero and NaN
  // 2^64 is the first double beyond the range.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);  // drops the fraction
}

std::uint64_t contracts_for(SizeType type, double size_value, double cash, double premium,
                            std::uint64_t lot_size) {
  const double lot = static_cast<double>(lot_size);
  switch (type) {
    case SizeType::Contracts:
      return contracts_from(size_value);
    case SizeType::Percent:
    case SizeType::Risk:
      return contracts_from(std::floor(size_value * cash / (premium * lot)));
    case SizeType::Notional:
      return contracts_from(std::floor(size_value / (premium * lot)));
  }
  return 0;
}

common::Result<metrics::BacktestResult, OptionsRunError> run_options_backtest(
    const OptionsRunInputs& in) {
  using common::Err;
  if (in.direction != 1 && in.direction != -1) {
    return Err{OptionsRunError{core::Error::invalid_direction(in.direction)}};
  }
  OptionsSettings opts;
  if (const auto v = parse_option_type(in.option_type)) {
    opts.option_type = *v;
  } else {
    return Err{OptionsRunError{OptionsError::unknown_option_type(common::ascii_lower(in.option_type))}};
  }
  if (const auto v = parse_strike_selection(in.strike_selection)) {
    opts.strike_selection = *v;
  } else {
    return Err{OptionsRunError{
        OptionsError::unknown_strike_selection(common::ascii_lower(in.strike_selection))}};
  }
  if (const auto v = parse_size_type(in.size_type)) {
    opts.size_type = *v;
  } else {
    return Err{OptionsRunError{OptionsError::unknown_size_type(common::ascii_lower(in.size_type))}};
  }
  opts.size_value = in.size_value;
  opts.lot_size = in.lot_size;
  opts.strike_interval = in.strike_interval;

  const std::span<const double> prices = in.option_prices;
  const std::size_t n = prices.size();
  if (auto broken = check_eq_bare(n, in.close_length)) return Err{OptionsRunError{std::move(*broken)}};
  if (auto broken = check_eq_bare(n, in.entries.size())) {
    return Err{OptionsRunError{std::move(*broken)}};
  }
  auto cleaned = signals::process(in.entries, in.exits, 1, false);
  if (!cleaned.ok()) return Err{OptionsRunError{std::move(cleaned).error()}};
  const signals::CleanSignals& clean = cleaned.value();
  if (in.timestamps.size() < n) {
    return Err{OptionsRunError{OptionsError::short_timestamps(in.timestamps.size(), n)}};
  }

  const config::EngineSettings cfg = config::engine_settings(in.config);
  const double lot = static_cast<double>(opts.lot_size);
  const OptionFee fee(cfg.fee_model, in.direction, lot);
  const std::int8_t direction = static_cast<std::int8_t>(in.direction);

  metrics::BacktestResult out;
  out.equity.resize(n);
  out.drawdown.resize(n);
  out.returns.resize(n);
  double cash = cfg.initial_capital;
  using Marker = metrics::Marker<metrics::marking::basket>;
  Marker marker{.peak = cfg.initial_capital};
  std::uint64_t next_id = 0;
  std::optional<Holding> held;

  // Closes the holding at bar t and premium p: the trade and the cash it returns.
  auto close_holding = [&](std::size_t t, double p, metrics::ExitReason reason) {
    const Holding& h = *held;
    const config::LegCost x = fee(h.c, p, false);
    const double g = h.entry_fee.total;
    metrics::Trade tr;
    tr.id = next_id++;
    tr.symbol = in.symbol;
    tr.entry_idx = h.entry_bar;
    tr.exit_idx = t;
    tr.entry_price = h.entry_price;
    tr.exit_price = p;
    tr.size = h.c * lot;
    tr.direction = direction;
    tr.pnl = h.c * (p - h.entry_price) * lot - (g + x.total);
    const double basis = h.entry_price * h.c * lot;
    tr.return_pct = basis > 0.0 ? tr.pnl / basis * 100.0 : 0.0;
    tr.entry_time = in.timestamps[h.entry_bar];
    tr.exit_time = in.timestamps[t];
    tr.entry_fees = g;
    tr.exit_fees = x.total;
    tr.fees = g + x.total;
    tr.exit_reason = reason;
    if (h.entry_fee.itemised && x.itemised) tr.fee_breakdown = h.entry_fee.breakdown + x.breakdown;
    out.trades.push_back(std::move(tr));
    cash = cash + (p * h.c * lot - x.total);
    held.reset();
  };

  for (std::size_t t = 0; t < n; ++t) {
    const double p = prices[t];
    // Exit.
    if (held && clean.exits[t]) close_holding(t, p, metrics::ExitReason::Signal);
    // Entry: only at a positive premium (NaN is not) and for at least one contract.
    if (!held && clean.entries[t] && p > 0.0) {
      const std::uint64_t c = contracts_for(opts.size_type, opts.size_value, cash, p, opts.lot_size);
      if (c > 0) {
        Holding h;
        h.contracts = c;
        h.c = static_cast<double>(c);
        h.entry_fee = fee(h.c, p, true);
        cash = cash - (h.c * lot * p + h.entry_fee.total);
        h.entry_price = p;
        h.entry_bar = t;
        held = h;
      }
    }
    // Marking.
    const double value = held ? p * held->c * lot : 0.0;
    const double equity = cash + value;
    const metrics::Mark mark = marker.advance(equity);
    out.equity[t] = equity;
    out.drawdown[t] = mark.drawdown;
    out.returns[t] = mark.ret;
  }

  // End of data: sold at the last premium; the last point is marked again from the cash,
  // against the running peak as it stands.
  if (held) {
    const std::size_t last = n - 1;
    close_holding(last, prices[last], metrics::ExitReason::EndOfData);
    out.equity[last] = cash;
    out.drawdown[last] = Marker::drawdown_at(marker.peak, cash);
    if (n >= 2) out.returns[last] = Marker::return_on(out.equity[last - 1], cash);
  }

  // The end value is the final cash.
  out.metrics = metrics::reduced_block(metrics::blocks::options,
                                       {cash, out.drawdown, out.returns, out.trades, in.timestamps},
                                       metrics::settings_of(cfg));
  return out;
}

}  // namespace quillon::runners
