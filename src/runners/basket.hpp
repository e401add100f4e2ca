// run_basket_backtest: a basket of instruments traded as one unit. The members' raw signals
// are combined by the synchronizer into one basket entry and one basket exit signal; on a
// basket entry every member opens together, its share of the cash set by its weight (and
// capped, rounded to lots, by its InstrumentConfig); on a basket exit every open member
// closes. Fills are at the bar's close without slippage; there are no stops or targets and
// no kernel: the loop, the marking and the reduced metric block are this runner's own.
// Pure C++.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/check.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "metrics/metrics.hpp"
#include "runners/instrument.hpp"

namespace quillon::runners {

// The direction error (core::Error) or a length relation between the caller's arrays.
using BasketFailure = std::variant<core::Error, common::LengthMismatch>;

// `sync_mode` "all", "any", "majority" or "master" (anything else is "all");
// `instrument_configs` by symbol (exact match), read for alloted_capital and lot_size only.
common::Result<metrics::BacktestResult, BasketFailure> run_basket_backtest(
    const std::vector<InstrumentInput>& instruments, const config::BacktestConfig& config,
    std::string_view sync_mode,
    const std::map<std::string, config::InstrumentConfig, std::less<>>& instrument_configs);

}  // namespace quillon::runners
