// run_portfolio_backtest: several instruments against one cash pool in one call. Each
// instrument is traded by its own kernel, but no kernel owns capital: the runner hands a
// kernel cash just before it may open and takes the kernel's cash back after every step.
// max_positions and the drawdown kill-switch gate every entry before it reaches a kernel,
// so the metrics describe the constrained run. The loop is this runner's own -- exits,
// count, entries, marking per bar -- not the session's. Pure C++.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/check.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "core/core.hpp"
#include "metrics/portfolio_result.hpp"
#include "runners/instrument.hpp"

namespace quillon::runners {

struct PortfolioRunError {
  std::string message;
  static PortfolioRunError no_instruments() {
    return {"run_portfolio_backtest requires at least one instrument"};
  }
  static PortfolioRunError bar_count(std::size_t i, std::size_t has, std::size_t expected);
  static PortfolioRunError unknown_allocation(std::string_view given);
};

using PortfolioRunFailure = std::variant<PortfolioRunError, core::Error, common::LengthMismatch>;

// `instrument_configs` by symbol (exact match); `allocation` "equal_weight" or "full".
common::Result<metrics::PortfolioOutcome, PortfolioRunFailure> run_portfolio_backtest(
    const std::vector<InstrumentInput>& instruments, const config::BacktestConfig& config,
    std::string_view allocation,
    const std::map<std::string, config::InstrumentConfig, std::less<>>& instrument_configs);

}  // namespace quillon::runners
