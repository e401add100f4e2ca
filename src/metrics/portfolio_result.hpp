// The outcome of a run over several instruments with one cash pool (the portfolio session
// and the shared-capital runner): the portfolio's own result, attribution per instrument,
// and the risk gate's counts and latch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"

namespace quillon::metrics {

struct InstrumentSummary {
  std::string symbol;
  std::uint64_t trades = 0;
  double pnl = 0.0;
  std::uint64_t rejected_entries = 0;
};

struct PortfolioOutcome {
  BacktestResult result;
  std::vector<InstrumentSummary> per_instrument;
  std::uint64_t rejected_entries = 0;
  bool halted = false;
  std::optional<std::uint64_t> halted_at;
};

}  // namespace quillon::metrics
