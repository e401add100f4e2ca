// run_multi_backtest: several signal sets over one instrument's bars. The combined modes
// vote the raw signals into one pair and run it once through the single-instrument driver;
// the independent mode runs every set by itself on an equal share of the capital and sums
// the equity curves, with a reduced metric block of its own over the sum. No bar loop of
// its own. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/check.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "core/core.hpp"
#include "metrics/metrics.hpp"

namespace quillon::runners {

struct StrategyInput {
  std::string name;
  std::vector<std::uint8_t> entries, exits;  // raw signals, exactly 0 or 1
  std::int32_t direction = 1;
  double weight = 1.0;
};

struct MultiInputs {
  std::span<const std::int64_t> timestamps;
  std::span<const double> open, high, low, close, volume;
  std::vector<StrategyInput> strategies;
  config::BacktestConfig config;
  std::string combine_mode = "any";
};

using MultiError = std::variant<core::Error, common::LengthMismatch>;

common::Result<metrics::BacktestResult, MultiError> run_multi_backtest(const MultiInputs& in);

}  // namespace quillon::runners
