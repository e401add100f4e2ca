// Tick features and tick signals: per-tick spread, buy/sell imbalance, trailing-window
// return and realised volatility, open-interest position, tick arrival rate, and the entry
// and end-of-day exit signals for the tick backtest. Each is one pass over its inputs; the
// time windows find their start by binary search over the ascending prefix (sorted
// timestamps are assumed, never checked: unsorted ones give in-range but arbitrary starts).
// Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/check.hpp"
#include "common/result.hpp"
#include "indicators/indicators.hpp"

namespace quillon::indicators {

// w seconds as nanoseconds, saturating: NaN gives 0, out-of-range values the int64 limits.
std::int64_t window_ns(double seconds);

struct TickEntryGates {
  double spread_pct_max = 5.0;
  double bsi_min = 0.0;            // gate active only when > 0
  double return_1m_min_abs = 0.0;  // gate active only when > 0
  std::int8_t return_direction = 1;
  std::uint64_t cooldown_ticks = 10;
};

// One flag (0/1) per element of `spread_pct`; shorter companion arrays fail their gate
// past their end.
std::vector<std::uint8_t> tick_entry_signals(std::span<const double> spread_pct,
                                             std::span<const double> bsi_delta,
                                             std::span<const double> return_1m,
                                             const TickEntryGates& gates);

std::vector<std::uint8_t> tick_exit_signals(std::span<const std::int64_t> timestamps_ns,
                                            std::int64_t eod_exit_time_ns);

Series tick_spread_pct(std::span<const double> bid, std::span<const double> ask);

// From cumulative session totals; `sell` must cover every element of `buy`.
common::Result<Series, common::LengthMismatch> buy_sell_imbalance_delta(
    std::span<const double> buy_cumulative, std::span<const double> sell_cumulative);

// `ltp` must cover every timestamp.
common::Result<Series, common::LengthMismatch> return_window(
    std::span<const std::int64_t> timestamps_ns, std::span<const double> ltp,
    double window_seconds);
common::Result<Series, common::LengthMismatch> realized_vol_rolling(
    std::span<const std::int64_t> timestamps_ns, std::span<const double> ltp,
    double window_seconds);

Series oi_position_pct(std::span<const double> oi, double oi_day_high, double oi_day_low);

Series tick_velocity(std::span<const std::int64_t> timestamps_ns, double window_seconds);

}  // namespace quillon::indicators
