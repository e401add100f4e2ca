// Binding of the pairs runner: run_pairs_backtest.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"
#include "runners/pairs.hpp"

namespace quillon::python {
namespace {

namespace cfg = quillon::config;

constexpr Signature<19> sig_run_pairs_backtest{
    "run_pairs_backtest",
    {{{"leg1_timestamps"}, {"leg1_open"}, {"leg1_high"}, {"leg1_low"}, {"leg1_close"},
      {"leg1_volume"}, {"leg2_timestamps"}, {"leg2_open"}, {"leg2_high"}, {"leg2_low"},
      {"leg2_close"}, {"leg2_volume"}, {"entries"}, {"exits"}, {"direction", "1"},
      {"symbol", "\"PAIR\""}, {"config", "None"}, {"hedge_ratio", "1.0"},
      {"dynamic_hedge", "False"}}}};

constexpr char doc_run_pairs_backtest[] = "Run pairs trading backtest.";

PyObject* py_run_pairs_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Series are read in place when no argument can run Python code, else copied.
    Series<std::int64_t> ts1, ts2;
    Series<double> open1, high1, low1, close1, volume1;
    Series<double> open2, high2, low2, close2, volume2;
    Series<std::uint8_t> entries, exits;
    std::int32_t direction = 1;
    std::string symbol = "PAIR";
    std::optional<Ref<cfg::BacktestConfig>> config;
    double hedge_ratio = 1.0;
    bool dynamic_hedge = false;
    if (!parse(sig_run_pairs_backtest, args, nargs, kwnames, ts1, open1, high1, low1, close1,
               volume1, ts2, open2, high2, low2, close2, volume2, entries, exits, direction,
               symbol, config, hedge_ratio, dynamic_hedge)) {
      return nullptr;
    }
    runners::PairsInputs in;
    in.leg1_timestamps = ts1;
    in.leg1_open = open1;
    in.leg1_high = high1;
    in.leg1_low = low1;
    in.leg1_close = close1;
    in.leg1_volume = volume1;
    in.leg2_timestamps = ts2;
    in.leg2_open = open2;
    in.leg2_high = high2;
    in.leg2_low = low2;
    in.leg2_close = close2;
    in.leg2_volume = volume2;
    in.entries = entries;
    in.exits = exits;
    in.direction = direction;
    in.symbol = std::move(symbol);
    // Read once, at the start: later changes to the Python object never reach this run.
    if (config) in.config = **config;
    in.hedge_ratio = hedge_ratio;
    in.dynamic_hedge = dynamic_hedge;
    return reply(runners::run_pairs_backtest(in),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

const Registration registration{
    function_item(sig_run_pairs_backtest.view(), py_run_pairs_backtest, doc_run_pairs_backtest),
};

}  // namespace
}  // namespace quillon::python
