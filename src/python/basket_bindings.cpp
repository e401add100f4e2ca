// Binding of run_basket_backtest: the instrument tuples (directions refused as each tuple is
// converted) and the per-symbol configurations converted into owned copies, the runner, and
// its BacktestResult.
#include <optional>
#include <string>
#include <utility>

#include "python/instrument_tuple.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"
#include "runners/basket.hpp"

namespace quillon::python {
namespace {

// Parameters are in call order, and only instruments is required. The same defaults appear in the
// text signature and are applied when an argument is omitted.
constexpr Signature<4> sig_run_basket_backtest{
    "run_basket_backtest",
    {{{"instruments"}, {"config", none}, {"sync_mode", "all"},
      {"instrument_configs", none}}}};

constexpr char doc_run_basket_backtest[] = "Run basket/collective backtest.";

PyObject* py_run_basket_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    InstrumentList instruments;
    // Set before parse, so each tuple's direction is checked as it is converted.
    instruments.refuse_bad_direction = true;
    std::optional<Ref<config::BacktestConfig>> config;
    std::string sync_mode;
    InstrumentConfigMap instrument_configs;
    // parse fills the locals in signature order. On false an exception is already set, and nullptr
    // propagates it.
    if (!parse(sig_run_basket_backtest, args, nargs, kwnames, instruments, config, sync_mode,
               instrument_configs)) {
      return nullptr;
    }
    // When config is None, a default BacktestConfig is used. Otherwise the borrowed config is
    // copied into settings.
    const config::BacktestConfig settings = config ? **config : config::BacktestConfig{};
    // The lambda moves the runner's BacktestResult into a Python result object.
    return reply(runners::run_basket_backtest(instruments.items, settings, sync_mode,
                                                 instrument_configs.by_symbol),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

// Built from the same Signature view as the binding, so the docstring and argument checking share
// names and defaults.
const Registration registration{
    function_item(sig_run_basket_backtest.view(), py_run_basket_backtest,
                  doc_run_basket_backtest),
};

}  // namespace
}  // namespace quillon::python
