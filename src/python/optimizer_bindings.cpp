// Bindings of the portfolio optimizer: the OptimizerConfig record, the OptimizeItem of a
// batch, the OptimizationResult, optimize_portfolio (on the calling thread) and
// batch_optimize_portfolios (owned copies first, then the worker pool without the
// interpreter lock, results and the first failure in item order, or with errors="return"
// each failed book's own result in its place; Ctrl-C stops it between items).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/quote.hpp"
#include "common/text.hpp"
#include "common/worker_pool.hpp"
#include "analytics/covariance.hpp"
#include "analytics/optimizer.hpp"
#include "python/fields.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {

namespace pf = quillon::analytics;

namespace {

// The converters below overload the toolkit's, which would otherwise be hidden here.
using python::convert;

// Sector caps are a plain list of numbers (like the sector ids), not an array.
bool convert_float_list(PyObject* obj, const char* name, std::vector<double>& out) {
  // Routed to the generic sequence converter instead of the std::vector<double> overload, which
  // accepts only a one-dimensional float64 NumPy array. Sector caps therefore take a plain list of
  // numbers, as sector ids do.
  return detail::convert_sequence(obj, name, out);
}

// Builds a new list of Python ints. If one element fails to convert, the partly filled list is
// released, its unset slots still null, and null is returned.
PyObject* list_of(const std::vector<std::uint64_t>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < v.size(); ++k) {
    PyObject* item = to_py(v[k]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM steals the new reference, so the item is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), item);
  }
  return list;
}

// Same as the integer overload, but each element becomes a Python float.
PyObject* list_of(const std::vector<double>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < v.size(); ++k) {
    PyObject* item = to_py(v[k]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), item);
  }
  return list;
}

// Each read builds a fresh list, so changing the returned list leaves the configuration untouched.
// Only assigning to the property changes it.
PyObject* get_sector_ids(const pf::OptimizerConfig& c) { return list_of(c.sector_ids); }
PyObject* get_sector_caps(const pf::OptimizerConfig& c) { return list_of(c.sector_caps); }
// Converts into a local vector first, so a failed conversion leaves the configuration's current
// ids exactly as they were.
bool set_sector_ids(pf::OptimizerConfig& c, PyObject* value, const char* name) {
  std::vector<std::uint64_t> ids;
  if (!convert(value, name, ids)) return false;
  c.sector_ids = std::move(ids);
  return true;
}
// Uses the list converter, like the sector_caps row of the field table. A failure likewise keeps
// the old caps.
bool set_sector_caps(pf::OptimizerConfig& c, PyObject* value, const char* name) {
  std::vector<double> caps;
  if (!convert_float_list(value, name, caps)) return false;
  c.sector_caps = std::move(caps);
  return true;
}

// Each stored byte becomes a Python bool: 0 reads as False and any other value as True.
PyObject* get_snapped(const pf::OptimizationResult& r) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(r.snapped.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < r.snapped.size(); ++k) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), to_py(r.snapped[k] != 0));
  }
  return list;
}

// True exactly when no error message is stored. A failed book that a batch hands back with
// errors="return" therefore reads ok False.
PyObject* get_ok(const pf::OptimizationResult& r) { return to_py(!r.error.has_value()); }

// One book of a batch, its arrays copied at construction.
struct OptimizeItemRecord {
  // Used only to name the item in batch errors and to pair it with its result.
  std::string item_id;
  std::vector<double> alpha;
  std::vector<double> w_current;
  // When empty, the batch keeps the configuration's own portfolio_value for this book; when set,
  // it replaces it for this book only.
  std::optional<double> portfolio_value;
};

}  // namespace

template <>
struct RecordFields<pf::OptimizerConfig> {
  using C = pf::OptimizerConfig;
  // Every row except risk_aversion, turnover_penalty and position_cap is given a default value
  // here.
  static constexpr auto fields = std::make_tuple(
      Field<&C::risk_aversion>{"risk_aversion", kConfigField},
      Field<&C::turnover_penalty>{"turnover_penalty", kConfigField},
      Field<&C::position_cap>{"position_cap", kConfigField},
      // The two lists are read and written through their own properties and follow the
      // table's fields in the state.
      Field<&C::sector_ids>{"sector_ids", kParam},
      Field<&C::sector_caps, nullptr, convert_float_list>{"sector_caps", kParam},
      Field<&C::no_trade_band>{"no_trade_band", kConfigField, 0.0},
      Field<&C::min_trade_value>{"min_trade_value", kConfigField, 0.0},
      Field<&C::portfolio_value>{"portfolio_value", kConfigField, 0.0},
      Field<&C::cash_max>{"cash_max", kConfigField, 0.0},
      Field<&C::max_iter>{"max_iter", kConfigField, 200},
      Field<&C::tolerance>{"tolerance", kConfigField, 1e-08},
      Field<&C::short_cap>{"short_cap", kConfigField, 0.0},
      Field<&C::gross_max>{"gross_max", kConfigField, 1.0},
      Field<&C::net_min>{"net_min", kConfigField, 0.0},
      Field<&C::net_max>{"net_max", kConfigField, 1.0});
};

// Only item_id and portfolio_value carry kState, so encode_fields writes just those two. The
// arrays travel as separate blocks in encode_item.
template <>
struct RecordFields<OptimizeItemRecord> {
  using R = OptimizeItemRecord;
  // No readable attributes: an item is handed to the batch, not inspected.
  static constexpr auto fields = std::make_tuple(
      Field<&R::item_id>{"item_id", kParam | kState}, Field<&R::alpha>{"alpha", kParam},
      Field<&R::w_current>{"w_current", kParam},
      Field<&R::portfolio_value>{"portfolio_value", kParam | kState, none});
};

template <>
struct RecordFields<pf::OptimizationResult> {
  using R = pf::OptimizationResult;
  // weights and trades have no row: they are exposed as methods that refuse a failed book, and
  // they are pickled as arrays by encode_result.
  static constexpr auto fields = std::make_tuple(
      Field<&R::snapped, get_snapped>{"snapped", kRead},
      Field<&R::cash>{"cash", kResultField},
      Field<&R::gross_exposure>{"gross_exposure", kResultField},
      Field<&R::net_exposure>{"net_exposure", kResultField},
      Field<&R::turnover>{"turnover", kResultField},
      Field<&R::objective>{"objective", kResultField},
      Field<&R::vol_annualized>{"vol_annualized", kResultField},
      Field<&R::solver_status>{"solver_status", kResultField},
      Field<&R::iterations>{"iterations", kResultField},
      // A batch run with errors="return" hands back failed books as results too.
      Field<&R::error, get_ok>{"ok", kRead},
      Field<&R::error>{"error", kResultField});
};

namespace {

// ---- OptimizerConfig -----------------------------------------------------------------------

void encode_config(const pf::OptimizerConfig& c, common::StateWriter& w) {
  // The write order (fields, ids, caps) must match the read order in decode_config, or unpickling
  // reads each block as the wrong one.
  encode_fields(c, w);
  w.put_array(c.sector_ids.data(), c.sector_ids.size());
  w.put_array(c.sector_caps.data(), c.sector_caps.size());
}

// Any values are a configuration (nothing is checked until an optimization starts).
bool decode_config(common::StateReader& r, pf::OptimizerConfig& c) {
  // Stops at the first read that fails and reports false, leaving the configuration partly filled.
  return decode_fields(r, c) && r.get_array(c.sector_ids) && r.get_array(c.sector_caps);
}

// Built at compile time from the field table. It gives both the constructor's parameters and its
// declared signature.
constexpr auto sig_OptimizerConfig = field_signature<pf::OptimizerConfig>("OptimizerConfig");

// The definition is a function-local static, so it is constructed only on the first call and then
// lives for the rest of the program.
PyTypeObject* build_optimizer_config() {
  static ClassDef<pf::OptimizerConfig> def(
      "OptimizerConfig", "Constraint and objective configuration for the long-only optimizer.");
  def.constructor<construct_from_fields<pf::OptimizerConfig, sig_OptimizerConfig>>(
      sig_OptimizerConfig.view());
  add_field_properties(def);
  // Explicit properties for the two lists, which read and write them through the list getters and
  // setters above.
  return def.getset<get_sector_ids, set_sector_ids>("sector_ids")
      .getset<get_sector_caps, set_sector_caps>("sector_caps")
      .picklable<encode_config, decode_config>()
      .build();
}

// ---- OptimizeItem --------------------------------------------------------------------------

void encode_item(const OptimizeItemRecord& v, common::StateWriter& w) {
  // The arrays follow the two state fields, in the order decode_item reads them.
  encode_fields(v, w);
  w.put_array(v.alpha.data(), v.alpha.size());
  w.put_array(v.w_current.data(), v.w_current.size());
}

// As with the configuration, the first failed read ends decoding with false.
bool decode_item(common::StateReader& r, OptimizeItemRecord& v) {
  return decode_fields(r, v) && r.get_array(v.alpha) && r.get_array(v.w_current);
}

constexpr auto sig_OptimizeItem = field_signature<OptimizeItemRecord>("OptimizeItem");

// No field properties are added, so an item built from Python exposes none of its values as
// attributes.
PyTypeObject* build_optimize_item() {
  static ClassDef<OptimizeItemRecord> def(
      "OptimizeItem",
      "One user's book for `batch_optimize_portfolios`.\n\n"
      "`alpha` and `w_current` are copied when the item is built, so the batch can run "
      "without the interpreter lock.");
  def.constructor<construct_from_fields<OptimizeItemRecord, sig_OptimizeItem>>(
      sig_OptimizeItem.view());
  return def.picklable<encode_item, decode_item>().build();
}

// ---- OptimizationResult --------------------------------------------------------------------

void encode_result(const pf::OptimizationResult& r, common::StateWriter& w) {
  // Writes weights, trades and snapped, in that order, after the fields. decode_result reads them
  // back in the same order.
  encode_fields(r, w);
  w.put_array(r.weights.data(), r.weights.size());
  w.put_array(r.trades.data(), r.trades.size());
  w.put_array(r.snapped.data(), r.snapped.size());
}

// Beyond reading, the state is checked so an unpickled result keeps the same shape as one from the
// optimizer.
bool decode_result(common::StateReader& r, pf::OptimizationResult& v) {
  if (!decode_fields(r, v) || !r.get_array(v.weights) || !r.get_array(v.trades) ||
      !r.get_array(v.snapped)) {
    return false;
  }
  for (const std::uint8_t b : v.snapped) {
    if (b > 1) return false;  // only what a flag is stored as
  }
  // A failed book has no weights at all.
  if (v.error && !v.weights.empty()) return false;
  // All three arrays must share one length. For a failed book, whose weights must be empty, trades
  // and snapped must then be empty as well.
  return v.trades.size() == v.weights.size() && v.snapped.size() == v.weights.size();
}

// Zero-parameter signatures: weights() and trades() take no arguments, and parse refuses any that
// are passed.
constexpr Signature<0> sig_weights{"OptimizationResult.weights"};
constexpr Signature<0> sig_trades{"OptimizationResult.trades"};

// Instantiated once for weights and once for trades. The member pointer selects both the vector
// and the word used in the error message.
template <const auto& Sig, std::vector<double> pf::OptimizationResult::*Series>
PyObject* py_series(const pf::OptimizationResult& r, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  if (!parse(Sig, args, nargs, kwnames)) return nullptr;
  // Refused rather than empty: an empty array would read as a book with no positions.
  if (r.error) {
    // Compares the member pointer, so a failed book's message names the array that was asked for.
    const char* what = Series == &pf::OptimizationResult::weights ? "weights" : "trades";
    return raise_value(common::fill("this book failed and has no {}: {}", what, *r.error));
  }
  // Copies the vector before handing it to to_numpy, which takes over its storage. The result
  // keeps its own data, and each call returns an independent array.
  return to_numpy(std::vector<double>(r.*Series));
}

// A failed book shows its status and the quoted message. Otherwise turnover, cash and volatility
// are printed to four decimals through common::fixed.
std::string result_repr(const pf::OptimizationResult& r) {
  if (r.error) {
    return common::fill("PyOptimizationResult(status={}, error={})", r.solver_status,
                        common::debug_quoted(*r.error));
  }
  return common::fill("PyOptimizationResult(turnover={}, cash={}, vol_annualized={}, status={})",
                      common::fixed(r.turnover, 4), common::fixed(r.cash, 4),
                      common::fixed(r.vol_annualized, 4), r.solver_status);
}

PyTypeObject* build_optimization_result() {
  using R = pf::OptimizationResult;
  static ClassDef<R> def("OptimizationResult", "Result of one optimization.");
  return add_field_properties(def)
      .method<py_series<sig_weights, &R::weights>>(
          sig_weights.view(),
          "Final weights after snapping, in model order (ValueError for a failed book).")
      .method<py_series<sig_trades, &R::trades>>(
          sig_trades.view(), "Trades: weights minus w_current (ValueError for a failed book).")
      .repr<result_repr>()
      .picklable<encode_result, decode_result>()
      .build();
}

// ---- optimize_portfolio --------------------------------------------------------------------

constexpr Signature<5> sig_optimize_portfolio{
    "optimize_portfolio", {{{"model"}, {"alpha"}, {"w_current"}, {"asset_ids"}, {"config"}}}};

// Runs on the calling thread with the interpreter lock held throughout. The Series inputs may
// therefore read the caller's arrays in place instead of copying them.
PyObject* py_optimize_portfolio(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Ref<pf::RiskModel> model;
    Series<double> alpha, w_current;
    std::vector<std::string> asset_ids;
    Ref<pf::OptimizerConfig> config;
    if (!parse(sig_optimize_portfolio, args, nargs, kwnames, model, alpha, w_current,
               asset_ids, config)) {
      return nullptr;
    }
    // The lock is held from conversion to return: nothing can change the inputs meanwhile.
    return reply(pf::optimize_portfolio(*model, alpha, w_current, asset_ids, *config),
                 [](pf::OptimizationResult&& r) { return wrap(std::move(r)); });
  });
}

// ---- batch_optimize_portfolios -------------------------------------------------------------

// The items argument: a sequence of OptimizeItem (a str is not one), as a tuple snapshot,
// each item read through a shared borrow while its arrays are copied out.
struct ItemCopies {
  // The three vectors are filled in step: index i in each one belongs to the i-th item of the
  // caller's sequence.
  std::vector<std::string> ids;
  std::vector<pf::OptimizeJob> jobs;  // configuration filled in once it is converted
  std::vector<std::optional<double>> values;
};

// A str or bytes passes PySequence_Check, so it is refused explicitly as not a list of items.
bool convert(PyObject* obj, const char* name, ItemCopies& out) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    return argument_error(name, cannot_convert(obj, "list"));
  }
  // The tuple snapshot fixes the item count and holds a reference to every item for the whole
  // loop.
  PyObject* items = PySequence_Tuple(obj);
  if (items == nullptr) return false;
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(items));
  ItemCopies copies;
  copies.ids.reserve(n);
  copies.jobs.reserve(n);
  copies.values.reserve(n);
  bool ok = true;
  for (std::size_t i = 0; ok && i < n; ++i) {
    Ref<OptimizeItemRecord> item;
    // The first element that does not bind as an OptimizeItem ends the loop. The error names the
    // argument.
    ok = item.bind(PyTuple_GET_ITEM(items, static_cast<Py_ssize_t>(i)), name);
    if (!ok) break;
    copies.ids.push_back(item->item_id);
    pf::OptimizeJob job;
    // The vectors are copied into the job, so the workers later read data that the item object no
    // longer controls.
    job.alpha = item->alpha;
    job.w_current = item->w_current;
    copies.jobs.push_back(std::move(job));
    copies.values.push_back(item->portfolio_value);
  }
  // The snapshot is released on both the success and the failure path. out is assigned only when
  // every item bound, so a failure leaves it untouched.
  Py_DECREF(items);
  if (ok) out = std::move(copies);
  return ok;
}

constexpr Signature<4> sig_batch_optimize_portfolios{
    "batch_optimize_portfolios", {{{"model"}, {"items"}, {"config"}, {"errors", Default("raise", '\'')}}}};

constexpr char doc_batch_optimize_portfolios[] =
    "Optimize many books against one risk model in parallel.\n\n"
    "Deterministic: results are identical to a serial loop, order-preserving by item. A "
    "per-item error aborts the whole batch with that item named -- a batch with one silently "
    "missing user is worse than a failed batch.\n\n"
    "errors: 'raise' (the default) raises the first failing item's error as ValueError "
    "\"item '{id}': {message}\". 'return' runs every item and returns each one's outcome in "
    "its own place: a failed item's OptimizationResult has ok False, error set to the message "
    "optimize_portfolio would raise for that book, solver_status 'Failed', NaN figures, no "
    "snapped flags, and weights() and trades() raise ValueError; every other item's result "
    "is the one the default would have returned.\n\n"
    "Ctrl-C stops the batch between items with KeyboardInterrupt.";

// What a batch run with errors="return" hands back for a book that failed.
pf::OptimizationResult failed_book(std::string message) {
  // The vectors stay default-constructed and empty, so this record passes decode_result's rule
  // that a failed book has no weights.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  pf::OptimizationResult r;
  r.cash = r.gross_exposure = r.net_exposure = r.turnover = r.objective = r.vol_annualized = nan;
  r.solver_status = "Failed";
  r.error = std::move(message);
  return r;
}

// Out of memory becomes MemoryError, and cancellation is raised as common::Cancelled. Any other
// task failure is an internal error carrying its detail, or a fixed fallback text when the detail
// is empty, prefixed with the item id when one is given.
PyObject* raise_task_failure(const common::TaskFailure& failure, const std::string* id) {
  if (failure.kind == common::TaskFailure::Kind::OutOfMemory) return PyErr_NoMemory();
  if (failure.kind == common::TaskFailure::Kind::Cancelled) return raise(common::Cancelled{});
  const char* detail =
      failure.detail.empty() ? "unknown native exception" : failure.detail.c_str();
  if (id == nullptr) return raise_internal(detail);
  return raise_internal(common::fill("item '{}': {}", *id, detail));
}

// An analytics error from the book becomes a ValueError of the form item '<id>': <message>. ids is
// indexed by e.index because ids and jobs share one order.
PyObject* raise_item_failure(const common::ItemError<pf::AnalyticsError>& e,
                             const std::vector<std::string>& ids) {
  if (const auto* failed = std::get_if<pf::AnalyticsError>(&e.error)) {
    return raise_value(common::fill("item '{}': {}", ids[e.index], failed->message));
  }
  const auto& failure = std::get<common::TaskFailure>(e.error);
  // A cancellation is reported without an item id. Any other task failure is tied to the item at
  // e.index.
  return raise_task_failure(failure, failure.kind == common::TaskFailure::Kind::Cancelled
                                         ? nullptr
                                         : &ids[e.index]);
}

PyObject* py_batch_optimize_portfolios(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Declared outside the inner block so they outlive the caller's objects, which the Refs in
    // that block release at its end.
    ItemCopies copies;
    pf::RiskModel model;
    std::string errors = "raise";
    {
      // Owned copies of everything the workers read: the model (read by all of them,
      // written by none) and one configuration per item with its own book value. The
      // caller's objects are free again before the lock is released.
      Ref<pf::RiskModel> model_ref;
      Ref<pf::OptimizerConfig> config;
      if (!parse(sig_batch_optimize_portfolios, args, nargs, kwnames, model_ref, copies,
                 config, errors)) {
        return nullptr;
      }
      // Any other string, such as 'ignore', is refused after parsing but before any book runs.
      if (errors != "raise" && errors != "return") {
        return raise_value(common::fill("errors must be 'raise' or 'return', got {}",
                                        common::debug_quoted(errors)));
      }
      // The model is copied by value while the lock is still held, giving the workers a private
      // copy.
      model = *model_ref;
      for (std::size_t i = 0; i < copies.jobs.size(); ++i) {
        // Each job receives its own copy of the configuration. For example, an item with
        // portfolio_value 1e6 runs with 1e6, while an item given None keeps the configuration's
        // value.
        copies.jobs[i].config = *config;
        if (copies.values[i]) copies.jobs[i].config.portfolio_value = *copies.values[i];
      }
    }
    // Only const references reach the worker lambdas: the model and the jobs are shared by every
    // worker and written by none.
    const pf::RiskModel& shared_model = model;
    const std::vector<pf::OptimizeJob>& jobs = copies.jobs;
    // Its token is passed to the batch as the cancellation, so a Ctrl-C observed while the lock is
    // released stops further items.
    SignalWatch watch;
    if (errors == "return") {
      auto each = without_gil(
          [](const pf::RiskModel& m, const std::vector<pf::OptimizeJob>& work,
             common::Cancellation& cancel) {
            // With errors="return", every item yields its own result or its own analytics error.
            // The outcome as a whole fails only on a task failure, which carries no item id here.
            return pf::optimize_batch_each(m, work, common::WorkerPool::shared(), &cancel);
          },
          shared_model, jobs, watch.token());
      // Checked before the outcome: when a signal was raised, the call returns null at once and
      // the results are discarded.
      if (watch.raised()) return nullptr;
      if (!each.ok()) return raise_task_failure(each.error().failure, nullptr);
      // Pairs each id with its result in item order. A failed book becomes a failed_book record
      // instead of an exception.
      return id_pairs(copies.ids, each.value(),
                      [](pf::AnalyticsResult<pf::OptimizationResult>&& r) {
                        if (!r.ok()) return wrap(failed_book(std::move(r).error().message));
                        return wrap(std::move(r).value());
                      });
    }
    // With the default errors="raise", the first failure in item order ends the call through
    // raise_item_failure.
    auto outcome = without_gil(
        [](const pf::RiskModel& m, const std::vector<pf::OptimizeJob>& work,
           common::Cancellation& cancel) {
          return pf::optimize_batch(m, work, common::WorkerPool::shared(), &cancel);
        },
        shared_model, jobs, watch.token());
    if (watch.raised()) return nullptr;
    if (!outcome.ok()) return raise_item_failure(outcome.error(), copies.ids);
    return id_pairs(copies.ids, outcome.value(),
                    [](auto&& r) { return wrap(std::move(r)); });
  });
}

// The namespace-scope constant lists the three classes and two functions defined in this file,
// each with its name and builder or docstring.
const Registration registration{
    class_item("OptimizerConfig", build_optimizer_config),
    class_item("OptimizationResult", build_optimization_result),
    class_item("OptimizeItem", build_optimize_item),
    function_item(sig_optimize_portfolio.view(), py_optimize_portfolio,
                  "Optimize one long-only book seeded from current holdings.\n\n"
                  "`asset_ids` must match the model's ordering exactly -- a reordered universe "
                  "is an error, not a silently wrong result."),
    function_item(sig_batch_optimize_portfolios.view(), py_batch_optimize_portfolios,
                  doc_batch_optimize_portfolios),
};

}  // namespace
}  // namespace quillon::python
