// Binding of the pairs runner: run_pairs_backtest.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "python/inputs.hpp"
#include "python/stub_types.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"
#include "runners/pairs.hpp"

namespace quillon::python {
namespace {

namespace cfg = quillon::config;

using I = runners::PairsInputs;
// Series are read in place when no argument can run Python code, else copied.
constexpr auto args_run_pairs_backtest = ArgTable<I>::of(
    "run_pairs_backtest", In<&I::leg1_timestamps, Series<std::int64_t>>{"leg1_timestamps"},
    In<&I::leg1_open, Series<double>>{"leg1_open"}, In<&I::leg1_high, Series<double>>{"leg1_high"},
    In<&I::leg1_low, Series<double>>{"leg1_low"}, In<&I::leg1_close, Series<double>>{"leg1_close"},
    In<&I::leg1_volume, Series<double>>{"leg1_volume"},
    In<&I::leg2_timestamps, Series<std::int64_t>>{"leg2_timestamps"},
    In<&I::leg2_open, Series<double>>{"leg2_open"}, In<&I::leg2_high, Series<double>>{"leg2_high"},
    In<&I::leg2_low, Series<double>>{"leg2_low"}, In<&I::leg2_close, Series<double>>{"leg2_close"},
    In<&I::leg2_volume, Series<double>>{"leg2_volume"},
    In<&I::entries, Series<std::uint8_t>>{"entries"},
    In<&I::exits, Series<std::uint8_t>>{"exits"}, In<&I::direction, std::int32_t>{"direction", 1},
    In<&I::symbol>{"symbol", "PAIR"},
    // Read once, at the start: later changes to the Python object never reach this run.
    In<&I::config, std::optional<Ref<cfg::BacktestConfig>>>{"config", none},
    In<&I::hedge_ratio>{"hedge_ratio", 1.0}, In<&I::dynamic_hedge>{"dynamic_hedge", false});
// The stub types these parameters by their rows' kinds (tools/gen_stubs.py).
const StubTypes<args_run_pairs_backtest> stub_types_run_pairs_backtest;

constexpr char doc_run_pairs_backtest[] = "Run pairs trading backtest.";

PyObject* py_run_pairs_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BoundInputs<args_run_pairs_backtest> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return reply(runners::run_pairs_backtest(a.in),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

const Registration registration{
    function_item(args_run_pairs_backtest.sig.view(), py_run_pairs_backtest, doc_run_pairs_backtest),
};

}  // namespace
}  // namespace quillon::python
