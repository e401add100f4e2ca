// run_tick_backtest: one long-only instrument simulated tick by tick in a single forward
// pass of its own (no bar kernel): entry search, exit scan, cool-down, time exits, a trade
// cap, fees from the shared fee model, and the full metric block over per-trade curves.
// Pure C++.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/check.hpp"
#include "common/result.hpp"
#include "metrics/metrics.hpp"

namespace quillon::runners {

struct TickInputs {
  std::span<const std::int64_t> timestamps;
  std::span<const double> ltp;
  std::span<const double> bid;
  std::span<const double> ask;
  std::span<const std::uint8_t> entries;  // any nonzero byte is a signal
  std::span<const std::uint8_t> exits;
  std::string symbol = "TICK";
  double initial_capital = 100000.0;
  double fees = 0.001;
  double slippage = 0.0;
  double stop_loss_pct = 5.0;
  double take_profit_pct = 10.0;
  std::uint64_t max_hold_seconds = 1800;
  std::uint64_t entry_cooldown_ticks = 10;
  std::uint64_t max_trades = UINT64_MAX;
  std::uint32_t lot_size = 1;
  std::int64_t quantity = 1;
  std::optional<std::string> fee_segment;
};

struct TickRunError {
  std::string message;
  static TickRunError negative_quantity(std::int64_t quantity);
  // timestamps, bid or ask with fewer elements than ltp: the pass would read past its end.
  static TickRunError short_array(std::string_view name, std::size_t has, std::size_t ticks);
};

using TickRunFailure = std::variant<TickRunError, common::LengthMismatch>;

common::Result<metrics::BacktestResult, TickRunFailure> run_tick_backtest(const TickInputs& in);

}  // namespace quillon::runners
