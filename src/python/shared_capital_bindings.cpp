// Binding of run_portfolio_backtest: the instrument tuples and the per-symbol configurations
// converted into owned copies, the runner, and its PortfolioResult.
#include <optional>
#include <string>

#include "python/instrument_tuple.hpp"
#include "python/toolkit.hpp"
#include "runners/shared_capital.hpp"

namespace quillon::python {
namespace {

// The four parameters in order, with "config" and "instrument_configs" defaulting to none and
// "allocation" to "equal_weight"; parse fills the four locals below in this same order.
constexpr Signature<4> sig_run_portfolio_backtest{
    "run_portfolio_backtest",
    {{{"instruments"}, {"config", none}, {"allocation", "equal_weight"},
      {"instrument_configs", none}}}};

constexpr char doc_run_portfolio_backtest[] =
    "Run a shared-capital portfolio backtest.\n\n"
    "Simulates every instrument against one cash pool, with `max_positions` and\n"
    "the drawdown kill-switch (set on `config`) gating each entry *before* it\n"
    "opens -- so the reported metrics describe the constrained run.\n\n"
    "This is not the same as running one backtest per symbol and summing the\n"
    "equity curves: there each symbol gets its own private capital, so N symbols\n"
    "deploy N times the account and no cross-symbol limit can be applied.\n\n"
    "`allocation`: \"equal_weight\" (default) divides the pool across the slots\n"
    "that could still open; \"full\" lets each entry take the whole remaining pool.";

PyObject* py_run_portfolio_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    InstrumentList instruments;
    std::optional<Ref<config::BacktestConfig>> config;
    std::string allocation;
    InstrumentConfigMap instrument_configs;
    // A false parse returns null straight away, before any settings are built or the runner is
    // called.
    if (!parse(sig_run_portfolio_backtest, args, nargs, kwnames, instruments, config, allocation,
               instrument_configs)) {
      return nullptr;
    }
    // Without a config the runner gets a default-constructed BacktestConfig; with one, the
    // referenced object is copied into this local, so the run keeps its own settings.
    const config::BacktestConfig settings = config ? **config : config::BacktestConfig{};
    // The runner's outcome goes through reply; a successful PortfolioOutcome is moved into wrap to
    // become the returned Python object.
    return reply(runners::run_portfolio_backtest(instruments.items, settings, allocation,
                                                    instrument_configs.by_symbol),
                 [](metrics::PortfolioOutcome&& out) { return wrap(std::move(out)); });
  });
}

// Exposes the function under the signature's name, with the docstring above as its help text.
const Registration registration{
    function_item(sig_run_portfolio_backtest.view(), py_run_portfolio_backtest,
                  doc_run_portfolio_backtest),
};

}  // namespace
}  // namespace quillon::python
