// Binding of the options runner: run_options_backtest.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"
#include "runners/options.hpp"

namespace quillon::python {
namespace {

namespace cfg = quillon::config;

// A str argument folded to lower case as Python's str.lower folds it, so a refused text is
// shown exactly as the caller would lower-case it, letters beyond ASCII included. The
// method is taken from str itself: a str subclass cannot run code of its own here.
struct LoweredText {
  std::string text;
};

bool convert(PyObject* obj, const char* name, LoweredText& out) {
  if (!PyUnicode_Check(obj)) return argument_error(name, cannot_convert(obj, "str"));
  PyObject* lowered = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower",
                                          "O", obj);
  if (lowered == nullptr) return false;
  const bool ok = quillon::python::convert(lowered, name, out.text);
  Py_DECREF(lowered);
  return ok;
}

constexpr Signature<18> sig_run_options_backtest{
    "run_options_backtest",
    {{{"timestamps"}, {"open"}, {"high"}, {"low"}, {"close"}, {"volume"}, {"option_prices"},
      {"entries"}, {"exits"}, {"direction", "1"}, {"symbol", "\"OPTION\""}, {"config", "None"},
      {"option_type", "\"call\""}, {"strike_selection", "\"atm\""},
      {"size_type", "\"percent\""}, {"size_value", "1.0"}, {"lot_size", "1"},
      {"strike_interval", "50.0"}}}};

PyObject* py_run_options_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Series are read in place when no argument can run Python code, else copied. Of the
    // underlying's bars only close's length is used; the others are converted and checked
    // for type like every argument, then left unread.
    Series<std::int64_t> timestamps;
    Series<double> open, high, low, close, volume;
    Series<double> option_prices;
    Series<std::uint8_t> entries, exits;
    std::int32_t direction = 1;
    std::string symbol = "OPTION";
    std::optional<Ref<cfg::BacktestConfig>> config;
    LoweredText option_type{"call"}, strike_selection{"atm"}, size_type{"percent"};
    double size_value = 1.0;
    std::uint64_t lot_size = 1;
    double strike_interval = 50.0;  // accepted; the simulation does not use it
    if (!parse(sig_run_options_backtest, args, nargs, kwnames, timestamps, open, high, low,
               close, volume, option_prices, entries, exits, direction, symbol, config,
               option_type, strike_selection, size_type, size_value, lot_size,
               strike_interval)) {
      return nullptr;
    }
    runners::OptionsRunInputs in;
    in.timestamps = timestamps;
    in.close_length = close.size();
    in.option_prices = option_prices;
    in.entries = entries;
    in.exits = exits;
    in.direction = direction;
    in.symbol = std::move(symbol);
    // Read once, at the start: later changes to the Python object never reach this run.
    if (config) in.config = **config;
    in.option_type = std::move(option_type.text);
    in.strike_selection = std::move(strike_selection.text);
    in.size_type = std::move(size_type.text);
    in.size_value = size_value;
    in.lot_size = lot_size;
    in.strike_interval = strike_interval;
    return reply(runners::run_options_backtest(in),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

const Registration registration{
    function_item(sig_run_options_backtest.view(), py_run_options_backtest,
                  "Run options backtest."),
};

}  // namespace
}  // namespace quillon::python
