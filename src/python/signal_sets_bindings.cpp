// Binding of run_multi_backtest: the strategy tuples (entries, exits, direction, weight,
// name) read through their tuple table into owned records, then the runner.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "python/results.hpp"
#include "python/stub_types.hpp"
#include "python/toolkit.hpp"
#include "python/tuples.hpp"
#include "runners/signal_sets.hpp"

namespace quillon::python {
namespace {

// Runs when a strategy tuple has the wrong size; it reads only the size and ignores the name and
// index. It sets ValueError and returns false so the conversion fails; a 4-tuple gives "expected
// tuple of length 5, but got tuple of length 4".
bool refuse_strategy_length(const char*, Py_ssize_t, Py_ssize_t size) {
  PyErr_SetString(PyExc_ValueError,
                  common::fill("expected tuple of length 5, but got tuple of length {}",
                               static_cast<long long>(size))
                      .c_str());
  return false;
}

using S = runners::StrategyInput;
// Maps the five tuple positions, in order, onto StrategyInput: entries and exits are read as bool
// arrays, and direction, weight and name by their field types. Any other tuple size goes to the
// refusal above.
constexpr auto strategy_tuple = TupleTable<S>::of(
    refuse_strategy_length, kNameArgument, Elem<&S::entries, BoolArray>{"entries"},
    Elem<&S::exits, BoolArray>{"exits"}, Elem<&S::direction>{"direction"},
    Elem<&S::weight>{"weight"}, Elem<&S::name>{"name"});

// The strategies argument; stub is the type text written for it in the generated stubs.
struct StrategyList {
  static constexpr const char* stub = "Sequence[tuple[Any, ...]]";
  std::vector<S> items;
};
// Reads obj as a list of strategy tuples through strategy_tuple, storing the records in out.items.
bool convert(PyObject* obj, const char* name, StrategyList& out) {
  return convert_tuple_list<strategy_tuple>(obj, name, out.items);
}
// Moves the converted strategies into the runner's input, which leaves src empty.
void store_input(std::vector<S>& dst, StrategyList& src) { dst = std::move(src.items); }

using I = runners::MultiInputs;
// Nine parameters bound straight to MultiInputs fields: the six price and time columns as series,
// then the strategies, an optional config defaulting to none, and combine_mode defaulting to
// "any".
constexpr auto args_run_multi_backtest = ArgTable<I>::of(
    "run_multi_backtest", In<&I::timestamps, Series<std::int64_t>>{"timestamps"},
    In<&I::open, Series<double>>{"open"}, In<&I::high, Series<double>>{"high"},
    In<&I::low, Series<double>>{"low"}, In<&I::close, Series<double>>{"close"},
    In<&I::volume, Series<double>>{"volume"}, In<&I::strategies, StrategyList>{"strategies"},
    In<&I::config, std::optional<Ref<config::BacktestConfig>>>{"config", none},
    In<&I::combine_mode>{"combine_mode", "any"});
// The stub types these parameters by their rows' kinds (tools/gen_stubs.py).
const StubTypes<args_run_multi_backtest> stub_types_run_multi_backtest;

PyObject* py_run_multi_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Owns the converted inputs for the whole call; a.in is what the runner reads.
    BoundInputs<args_run_multi_backtest> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    // A successful BacktestResult is moved into result_object to build the Python return value.
    return reply(runners::run_multi_backtest(a.in),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

const Registration registration{
    function_item(args_run_multi_backtest.sig.view(), py_run_multi_backtest,
                  "Run multi-strategy backtest."),
};

}  // namespace
}  // namespace quillon::python
