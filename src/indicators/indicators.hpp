// Front door of the indicators subsystem: the batch indicators over whole series.
// Pure C++ (no Python); inputs are spans, outputs owned vectors of the input's length with
// NaN in the warm-up. The arithmetic order of every formula is fixed so results are
// reproducible bit for bit; the kernel's ATR stops call atr() from here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/buffer.hpp"
#include "common/vector_width.hpp"
#include "indicators/errors.hpp"

namespace quillon::indicators {

using Series = common::Buffer<double>;

struct Macd {
  Series line, signal, histogram;
};
struct Stochastic {
  Series k, d;
};
struct Bollinger {
  Series upper, middle, lower;
};
struct Supertrend {
  Series line;
  std::vector<std::int8_t> direction;
};

// Beside each function, its lookback: the index of its first value, which is the length of
// the NaN warm-up when the input is long enough and holds no NaN. Periods are >= 1 here (a
// period of 0 is refused before any output exists). A lookback says where values start, not
// how long an input must be: atr and supertrend need one bar more than their lookback + 1.

constexpr std::uint64_t sma_lookback(std::uint64_t period) { return period - 1; }
Result<Series> sma(std::span<const double> data, std::uint64_t period);

constexpr std::uint64_t ema_lookback(std::uint64_t period) { return period - 1; }
Result<Series> ema(std::span<const double> data, std::uint64_t period);

// p changes, so p + 1 prices.
constexpr std::uint64_t rsi_lookback(std::uint64_t period) { return period; }
Result<Series> rsi(std::span<const double> data, std::uint64_t period);

// The line starts with the slow average; the signal (and histogram) average `signal` line
// values. The signal sum can pass 64 bits only for periods no input can reach.
constexpr std::uint64_t macd_line_lookback(std::uint64_t slow_period) { return slow_period - 1; }
constexpr std::uint64_t macd_signal_lookback(std::uint64_t slow_period,
                                             std::uint64_t signal_period) {
  return (slow_period - 1) + (signal_period - 1);
}
Result<Macd> macd(std::span<const double> data, std::uint64_t fast_period,
                  std::uint64_t slow_period, std::uint64_t signal_period);

constexpr std::uint64_t stochastic_k_lookback(std::uint64_t k_period) { return k_period - 1; }
constexpr std::uint64_t stochastic_d_lookback(std::uint64_t k_period, std::uint64_t d_period) {
  return (k_period - 1) + (d_period - 1);
}
Result<Stochastic> stochastic(std::span<const double> high, std::span<const double> low,
                              std::span<const double> close, std::uint64_t k_period,
                              std::uint64_t d_period);

// The seed sits at p - 1, but only when n > p: with exactly p bars there is no value.
constexpr std::uint64_t atr_lookback(std::uint64_t period) { return period - 1; }
Result<Series> atr(std::span<const double> high, std::span<const double> low,
                   std::span<const double> close, std::uint64_t period);

constexpr std::uint64_t bollinger_lookback(std::uint64_t period) { return period - 1; }
Result<Bollinger> bollinger_bands(std::span<const double> data, std::uint64_t period,
                                  double std_dev);
// The same with the vector width of the window sums named: the widest the processor has is
// what bollinger_bands uses; a narrower one exists so tests can compare every width the
// machine runs, bit for bit (a width the processor lacks runs as the widest it has).
using Width = common::VectorWidth;
Width widest_width();
Result<Bollinger> bollinger_bands_at(Width width, std::span<const double> data,
                                     std::uint64_t period, double std_dev);

// p for the directional sums, then p DX values for the first average.
constexpr std::uint64_t adx_lookback(std::uint64_t period) { return 2 * period - 1; }
Result<Series> adx(std::span<const double> high, std::span<const double> low,
                   std::span<const double> close, std::uint64_t period);

// Cumulative from the first bar: only leading zero volume leaves NaN.
constexpr std::uint64_t vwap_lookback() { return 0; }
Result<Series> vwap(std::span<const double> high, std::span<const double> low,
                    std::span<const double> close, std::span<const double> volume);

// The ATR's (so n > p too); the direction is 0 where the line is NaN.
constexpr std::uint64_t supertrend_lookback(std::uint64_t period) { return atr_lookback(period); }
Result<Supertrend> supertrend(std::span<const double> high, std::span<const double> low,
                              std::span<const double> close, std::uint64_t period,
                              double multiplier);

constexpr std::uint64_t rolling_lookback(std::uint64_t period) { return period - 1; }
Result<Series> rolling_min(std::span<const double> data, std::uint64_t period);
Result<Series> rolling_max(std::span<const double> data, std::uint64_t period);
// The same with the vector width named, as for bollinger_bands_at: short windows are scanned
// directly in registers of at least four doubles, the rest by the block fold.
Result<Series> rolling_min_at(Width width, std::span<const double> data, std::uint64_t period);
Result<Series> rolling_max_at(Width width, std::span<const double> data, std::uint64_t period);

}  // namespace quillon::indicators
