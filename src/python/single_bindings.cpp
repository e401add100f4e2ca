// Bindings of the array runners: run_single_backtest.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "runners/single.hpp"
#include "python/inputs.hpp"
#include "python/stub_types.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {
namespace {

namespace cfg = quillon::config;

using I = runners::SingleRunInputs;
constexpr auto args_run_single_backtest = ArgTable<I>::of(
    "run_single_backtest",
    // Series are read in place when no argument can run Python code, else copied.
    In<&I::timestamps, Series<std::int64_t>>{"timestamps"}, In<&I::open, Series<double>>{"open"},
    In<&I::high, Series<double>>{"high"}, In<&I::low, Series<double>>{"low"},
    In<&I::close, Series<double>>{"close"},
    // only its length matters: the run never reads volume
    In<&I::volume_length, LengthOf<double>>{"volume"},
    In<&I::entries, Series<std::uint8_t>>{"entries"},
    In<&I::exits, Series<std::uint8_t>>{"exits"}, In<&I::direction, std::int32_t>{"direction", 1},
    // accepted and converted; it does not change a single-instrument run
    In<nullptr, double>{"weight", 1.0}, In<&I::symbol>{"symbol", "UNKNOWN"},
    // Read once, at the start: later changes to the Python objects never reach this run.
    In<&I::config, std::optional<Ref<cfg::BacktestConfig>>>{"config", none},
    In<&I::position_sizes, std::optional<Series<double>>>{"position_sizes", none},
    In<&I::instrument_config, std::optional<Ref<cfg::InstrumentConfig>>>{"instrument_config",
                                                                         none});
// The stub types these parameters by their rows' kinds (tools/gen_stubs.py).
const StubTypes<args_run_single_backtest> stub_types_run_single_backtest;

constexpr char doc_run_single_backtest[] =
    "Run single instrument backtest.\n\n"
    "Note: the array-based runners (precomputed boolean entry/exit signals)\n"
    "are the legacy strategy path. For new strategies prefer the class-based\n"
    "strategy contract (`quillon.Strategy` + `run_strategy_backtest`), which\n"
    "shares the same execution core and result types. Array runners remain\n"
    "supported and will only be deprecated in a future major release.";

PyObject* py_run_single_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BoundInputs<args_run_single_backtest> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return reply(runners::run_single_backtest(a.in),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

const Registration registration{
    function_item(args_run_single_backtest.sig.view(), py_run_single_backtest,
                  doc_run_single_backtest),
};

}  // namespace
}  // namespace quillon::python
