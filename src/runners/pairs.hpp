// The pairs runner behind run_pairs_backtest: a two-legged spread (leg 1 in the given
// direction, leg 2 opposite, leg 2's notional a hedge ratio times leg 1's) over its own bar
// loop, with fills at the close, no slippage, stops or targets, and a reduced metric block.
// Pure C++ over config/, signals/ and metrics/; no kernel and no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "common/check.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "metrics/metrics.hpp"

namespace quillon::runners {

struct PairsInputs {
  // Only the closes and the timestamps drive the run; the other bar arrays are checked to
  // cover every bar and are never read.
  std::span<const std::int64_t> leg1_timestamps;
  std::span<const double> leg1_open, leg1_high, leg1_low;
  std::span<const double> leg1_close;  // its length is the number of bars
  std::span<const double> leg1_volume;
  std::span<const std::int64_t> leg2_timestamps;
  std::span<const double> leg2_open, leg2_high, leg2_low, leg2_close, leg2_volume;
  std::span<const std::uint8_t> entries;  // shared by the pair; any nonzero byte is true
  std::span<const std::uint8_t> exits;
  std::int64_t direction = 1;  // leg 1's; leg 2 always takes the opposite
  std::string symbol = "PAIR";
  config::BacktestConfig config;  // defaults when the caller passed none
  double hedge_ratio = 1.0;
  bool dynamic_hedge = false;
};

// The regression window: the current bar and the 20 before it.
inline constexpr std::size_t pairs_lookback = 20;
inline constexpr double pairs_min_ratio = 0.1;
inline constexpr double pairs_max_ratio = 10.0;
inline constexpr double pairs_degenerate = 1e-10;

// The hedge ratio in force at bar t: `fallback` (the configured ratio) before bar 20 or
// without dynamic hedging; else the least-squares slope of leg 1's close on leg 2's over
// bars t-20..t, clamped to [0.1, 10], or `fallback` when the window's leg 2 is (nearly)
// constant. Both spans must hold more than t elements.
double pairs_hedge_ratio(std::span<const double> leg1_close, std::span<const double> leg2_close,
                         std::size_t t, double fallback, bool dynamic_hedge);

// A refused argument: the direction, or arrays whose lengths do not fit (both ValueError).
using PairsError = std::variant<core::Error, common::LengthMismatch>;

common::Result<metrics::BacktestResult, PairsError> run_pairs_backtest(const PairsInputs& in);

}  // namespace quillon::runners
