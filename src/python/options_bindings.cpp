// Binding of the options runner: run_options_backtest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "python/inputs.hpp"
#include "python/stub_types.hpp"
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
  static constexpr const char* stub = "str";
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

void default_value(LoweredText& out, std::string_view text) { out.text = text; }
void store_input(std::string& dst, LoweredText& src) { dst = std::move(src.text); }

using I = runners::OptionsRunInputs;
// Series are read in place when no argument can run Python code, else copied. Of the
// underlying's bars only close's length is used; the others are converted and checked for
// type like every argument, then left unread.
constexpr auto args_run_options_backtest = ArgTable<I>::of(
    "run_options_backtest", In<&I::timestamps, Series<std::int64_t>>{"timestamps"},
    In<nullptr, Series<double>>{"open"}, In<nullptr, Series<double>>{"high"},
    In<nullptr, Series<double>>{"low"}, In<&I::close_length, LengthOf<double>>{"close"},
    In<nullptr, Series<double>>{"volume"},
    In<&I::option_prices, Series<double>>{"option_prices"},
    In<&I::entries, Series<std::uint8_t>>{"entries"},
    In<&I::exits, Series<std::uint8_t>>{"exits"}, In<&I::direction, std::int32_t>{"direction", 1},
    In<&I::symbol>{"symbol", "OPTION"},
    // Read once, at the start: later changes to the Python object never reach this run.
    In<&I::config, std::optional<Ref<cfg::BacktestConfig>>>{"config", none},
    In<&I::option_type, LoweredText>{"option_type", "call"},
    In<&I::strike_selection, LoweredText>{"strike_selection", "atm"},
    In<&I::size_type, LoweredText>{"size_type", "percent"}, In<&I::size_value>{"size_value", 1.0},
    In<&I::lot_size>{"lot_size", 1},
    // accepted; the simulation does not use it
    In<&I::strike_interval>{"strike_interval", 50.0});
// The stub types these parameters by their rows' kinds (tools/gen_stubs.py).
const StubTypes<args_run_options_backtest> stub_types_run_options_backtest;

PyObject* py_run_options_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BoundInputs<args_run_options_backtest> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return reply(runners::run_options_backtest(a.in),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

const Registration registration{
    function_item(args_run_options_backtest.sig.view(), py_run_options_backtest,
                  "Run options backtest."),
};

}  // namespace
}  // namespace quillon::python
