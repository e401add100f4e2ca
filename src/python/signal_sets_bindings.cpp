// Binding of run_multi_backtest: the strategy tuples (entries, exits, direction, weight,
// name) converted into owned records, then the runner.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"
#include "runners/signal_sets.hpp"

namespace quillon::python {
namespace {

struct StrategyList {
  std::vector<runners::StrategyInput> items;
};

bool convert_strategy(PyObject* item, const char* name, runners::StrategyInput& out) {
  if (!PyTuple_Check(item)) return argument_error(name, cannot_convert(item, "tuple"));
  if (PyTuple_GET_SIZE(item) != 5) {
    PyErr_SetString(PyExc_ValueError,
                    common::fill("expected tuple of length 5, but got tuple of length {}",
                                 static_cast<long long>(PyTuple_GET_SIZE(item)))
                        .c_str());
    return false;
  }
  BoolArray entries, exits;
  if (!convert(PyTuple_GET_ITEM(item, 0), name, entries) ||
      !convert(PyTuple_GET_ITEM(item, 1), name, exits) ||
      !convert(PyTuple_GET_ITEM(item, 2), name, out.direction) ||
      !convert(PyTuple_GET_ITEM(item, 3), name, out.weight) ||
      !convert(PyTuple_GET_ITEM(item, 4), name, out.name)) {
    return false;
  }
  out.entries = std::move(entries.values);
  out.exits = std::move(exits.values);
  return true;
}

bool convert(PyObject* obj, const char* name, StrategyList& out) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    return argument_error(name, cannot_convert(obj, "list"));
  }
  // A tuple snapshot: an element's conversion may run user code that changes the sequence.
  PyObject* items = PySequence_Tuple(obj);
  if (items == nullptr) return false;
  std::vector<runners::StrategyInput> list(static_cast<std::size_t>(PyTuple_GET_SIZE(items)));
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(items); ++i) {
    ok = convert_strategy(PyTuple_GET_ITEM(items, i), name, list[static_cast<std::size_t>(i)]);
  }
  Py_DECREF(items);
  if (ok) out.items = std::move(list);
  return ok;
}

constexpr Signature<9> sig_run_multi_backtest{
    "run_multi_backtest",
    {{{"timestamps"}, {"open"}, {"high"}, {"low"}, {"close"}, {"volume"}, {"strategies"},
      {"config", "None"}, {"combine_mode", "\"any\""}}}};

PyObject* py_run_multi_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Series<std::int64_t> timestamps;
    Series<double> open, high, low, close, volume;
    StrategyList strategies;
    std::optional<Ref<config::BacktestConfig>> config;
    std::string combine_mode = "any";
    if (!parse(sig_run_multi_backtest, args, nargs, kwnames, timestamps, open, high, low, close,
               volume, strategies, config, combine_mode)) {
      return nullptr;
    }
    runners::MultiInputs in;
    in.timestamps = timestamps;
    in.open = open;
    in.high = high;
    in.low = low;
    in.close = close;
    in.volume = volume;
    in.strategies = std::move(strategies.items);
    if (config) in.config = **config;
    in.combine_mode = std::move(combine_mode);
    return reply(runners::run_multi_backtest(in),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

const Registration registration{
    function_item(sig_run_multi_backtest.view(), py_run_multi_backtest,
                  "Run multi-strategy backtest."),
};

}  // namespace
}  // namespace quillon::python
