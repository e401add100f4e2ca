// Binding of simulate_portfolio_mc. Every input is copied and checked with the interpreter
// lock held; the lock is released for the estimation, the factorisation and the simulation
// (on the shared worker pool) and taken back before the result, or a factorisation error,
// is built. Ctrl-C stops the simulation between paths.
#include <cstdint>
#include <utility>
#include <vector>

#include "common/worker_pool.hpp"
#include "analytics/monte_carlo.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {
namespace {

namespace pf = quillon::analytics;
using Floats = common::Buffer<double>;

// A sequence of float64 arrays: a list, a tuple, or a 2-D array (a sequence of its rows);
// a str or bytes is refused rather than read character by character.
struct ArrayList {
  std::vector<Floats> arrays;
};

bool convert(PyObject* obj, const char* name, ArrayList& out) {
  return convert_array_sequence(obj, name, out.arrays);
}

PyObject* float_list(const Floats& values) {
  return list_of(values, [](double v) { return PyFloat_FromDouble(v); });
}

PyObject* summary_dict(pf::MonteCarloSummary&& s) {
  PyObject* paths = PyList_New(static_cast<Py_ssize_t>(s.percentile_paths.size()));
  if (paths == nullptr) return nullptr;
  for (std::size_t p = 0; p < s.percentile_paths.size(); ++p) {
    PyObject* pair = tuple_of({PyFloat_FromDouble(pf::kMonteCarloPercentiles[p]),
                               float_list(s.percentile_paths[p])});
    if (pair == nullptr) {
      Py_DECREF(paths);
      return nullptr;
    }
    PyList_SET_ITEM(paths, static_cast<Py_ssize_t>(p), pair);
  }
  return dict_of({{"percentile_paths", paths},
                  {"final_values", to_numpy(std::move(s.final_values))},
                  {"expected_return", to_py(s.expected_return)},
                  {"probability_of_loss", to_py(s.probability_of_loss)},
                  {"var_95", to_py(s.var_95)},
                  {"cvar_95", to_py(s.cvar_95)}});
}

constexpr Signature<7> sig_simulate_portfolio_mc{
    "simulate_portfolio_mc",
    {{{"returns"}, {"weights"}, {"correlation_matrix"}, {"initial_value"},
      {"n_simulations", 10000}, {"horizon_days", 252}, {"seed", 42}}}};

constexpr char doc_simulate_portfolio_mc[] =
    "Run Monte Carlo forward simulation for a portfolio.\n\n"
    "Uses geometric Brownian motion with Cholesky-decomposed correlated random draws, and\n"
    "runs the paths in parallel on the shared worker pool.\n\n"
    "Args:\n"
    "    returns: List of per-strategy return arrays (N strategies)\n"
    "    weights: Portfolio weight vector (length N, sums to 1)\n"
    "    correlation_matrix: N x N correlation matrix (flattened row-major as 2D list)\n"
    "    initial_value: Starting portfolio value\n"
    "    n_simulations: Number of simulation paths (default: 10000)\n"
    "    horizon_days: Forward simulation horizon in trading days (default: 252)\n"
    "    seed: Random seed for reproducibility (default: 42)\n\n"
    "Returns:\n"
    "    dict with percentile_paths, final_values, expected_return, probability_of_loss,\n"
    "    var_95 and cvar_95";

PyObject* py_simulate_portfolio_mc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ArrayList returns, correlation;
    pf::MonteCarloInputs in;
    if (!parse(sig_simulate_portfolio_mc, args, nargs, kwnames, returns, in.weights,
               correlation, in.initial_value, in.n_simulations, in.horizon_days, in.seed)) {
      return nullptr;
    }
    in.returns = std::move(returns.arrays);
    in.correlation = std::move(correlation.arrays);
    if (auto e = pf::check_monte_carlo_inputs(in)) return raise(*e);
    // Each value of a representative path becomes a float object and a list slot.
    if (auto e = pf::check_monte_carlo_memory(in, sizeof(PyFloatObject) + sizeof(PyObject*))) {
      return raise(*e);
    }
    const pf::MonteCarloInputs& owned = in;
    SignalWatch watch;
    auto outcome = without_gil(
        [](const pf::MonteCarloInputs& inputs, common::Cancellation& cancel) {
          return pf::simulate_portfolio_mc(inputs, common::WorkerPool::shared(), &cancel);
        },
        owned, watch.token());
    if (watch.raised()) return nullptr;
    return reply(std::move(outcome), summary_dict);
  });
}

const Registration registration{
    function_item(sig_simulate_portfolio_mc.view(), py_simulate_portfolio_mc,
                  doc_simulate_portfolio_mc),
};

}  // namespace
}  // namespace quillon::python
