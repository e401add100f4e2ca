// Bindings of the spread runners: run_spread_backtest, the BatchSpreadItem class and
// batch_spread_backtest. The batch copies every input under the interpreter lock, releases
// the lock for the runs (on the shared worker pool) and takes it back to build the results.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/quote.hpp"
#include "common/text.hpp"
#include "common/worker_pool.hpp"
#include "config/config.hpp"
#include "python/fields.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"
#include "python/tuples.hpp"
#include "runners/spreads.hpp"

namespace quillon::python {

namespace {

// The converters below overload the toolkit's, which would otherwise be hidden here.
using python::convert;

namespace st = quillon::runners;
using Floats = common::Buffer<double>;
using Stamps = common::Buffer<std::int64_t>;

// The legs' premium series, one float64 array per leg (a list or tuple of them).
struct PremiumArrays {
  std::vector<Floats> arrays;
};
// The legs as 4-tuples (option type, strike, quantity, lot size).
struct LegConfigs {
  std::vector<st::SpreadLegSpec> specs;
};
// One expiry per leg: a list or tuple of integers, or an int64 array.
struct ExpiryList {
  std::vector<std::int64_t> values;
};

bool convert(PyObject* obj, const char* name, PremiumArrays& out) {
  return convert(obj, name, out.arrays);
}

// A sequence of the caller's (a str is not one), as a tuple snapshot: converting an element
// may run code that changes the original.
PyObject* sequence_snapshot(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    argument_error(name, cannot_convert(obj, "list"));
    return nullptr;
  }
  return PySequence_Tuple(obj);
}

bool refuse_leg_length(const char* name, Py_ssize_t index, Py_ssize_t size) {
  return argument_error(
      name, common::fill("leg {} is a tuple of {} elements, expected 4 (option type, strike, "
                         "quantity, lot size)",
                         static_cast<long long>(index), static_cast<long long>(size)));
}

using L = st::SpreadLegSpec;
constexpr auto leg_tuple = TupleTable<L>::of(
    refuse_leg_length, kNamePlaces, Elem<&L::option_type>{"option_type"},
    Elem<&L::strike>{"strike"}, Elem<&L::quantity>{"quantity"}, Elem<&L::lot_size>{"lot_size"});

bool convert(PyObject* obj, const char* name, LegConfigs& out) {
  return convert_tuple_list<leg_tuple>(obj, name, out.specs);
}

bool convert(PyObject* obj, const char* name, ExpiryList& out) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) return convert(obj, name, out.values);
  PyObject* items = PySequence_Tuple(obj);
  if (items == nullptr) return false;
  std::vector<std::int64_t> values(static_cast<std::size_t>(PyTuple_GET_SIZE(items)));
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(items); ++i) {
    ok = convert(PyTuple_GET_ITEM(items, i), name, values[static_cast<std::size_t>(i)]);
  }
  Py_DECREF(items);
  if (ok) out.values = std::move(values);
  return ok;
}

PyObject* raise_spread(const st::SpreadError& e) { return raise_value(e.message); }

// ---- run_spread_backtest -----------------------------------------------------------------

constexpr Signature<11> sig_run_spread_backtest{
    "run_spread_backtest",
    {{{"timestamps"}, {"underlying_close"}, {"legs_premiums"}, {"leg_configs"}, {"entries"},
      {"exits"}, {"config", none}, {"spread_type", "custom"}, {"max_loss", none},
      {"target_profit", none}, {"leg_expiry_timestamps", none}}}};

PyObject* py_run_spread_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Stamps timestamps;
    Floats underlying_close;  // converted like every argument; the engine does not read it
    PremiumArrays premiums;
    LegConfigs leg_configs;
    BoolArray entries, exits;
    std::optional<Ref<config::BacktestConfig>> config;
    std::string spread_type;  // a label only
    std::optional<double> max_loss, target_profit;
    std::optional<ExpiryList> expiries;
    if (!parse(sig_run_spread_backtest, args, nargs, kwnames, timestamps, underlying_close,
               premiums, leg_configs, entries, exits, config, spread_type, max_loss,
               target_profit, expiries)) {
      return nullptr;
    }
    auto legs = st::resolve_spread_legs(leg_configs.specs, st::LegTypeWording::Single);
    if (!legs.ok()) return raise_spread(legs.error());
    if (expiries) {
      if (auto e = st::check_leg_expiry_count(expiries->values.size(), legs.value().size())) {
        return raise_spread(*e);
      }
    }
    const st::SpreadSettings settings =
        st::spread_settings(config ? **config : config::BacktestConfig{});
    st::SpreadInputs in;
    in.timestamps = timestamps;
    in.premiums = premiums.arrays;
    in.legs = legs.value();
    in.entries = entries.values;
    in.exits = exits.values;
    in.max_loss = max_loss;
    in.target_profit = target_profit;
    if (expiries) in.leg_expiries = std::span<const std::int64_t>(expiries->values);
    return reply(st::run_spread(in, settings),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

// ---- BatchSpreadItem ---------------------------------------------------------------------

// One spread's inputs, copied at construction so a batch can run with the lock released.
struct SpreadItemRecord {
  std::string strategy_id;
  PremiumArrays premiums;
  LegConfigs legs;
  BoolArray entries;
  BoolArray exits;
  std::string spread_type = "custom";
  std::optional<double> max_loss;
  std::optional<double> target_profit;
};

}  // namespace

template <>
struct RecordFields<SpreadItemRecord> {
  using R = SpreadItemRecord;
  static constexpr auto fields = std::make_tuple(
      Field<&R::strategy_id>{"strategy_id", kConfigField},
      Field<&R::premiums>{"legs_premiums", kParam}, Field<&R::legs>{"leg_configs", kParam},
      Field<&R::entries>{"entries", kParam}, Field<&R::exits>{"exits", kParam},
      Field<&R::spread_type>{"spread_type", kConfigField, "custom"},
      Field<&R::max_loss>{"max_loss", kConfigField, none},
      Field<&R::target_profit>{"target_profit", kConfigField, none});
};

namespace {

// The state: the four scalar fields (behind the table's fingerprint), then the legs, the
// premium series and the signals.
void encode_item(const SpreadItemRecord& v, common::StateWriter& w) {
  encode_fields(v, w);
  w.put(static_cast<std::uint64_t>(v.legs.specs.size()));
  for (const st::SpreadLegSpec& leg : v.legs.specs) {
    w.put(leg.option_type);
    w.put(leg.strike);
    w.put(leg.quantity);
    w.put(leg.lot_size);
  }
  w.put(static_cast<std::uint64_t>(v.premiums.arrays.size()));
  for (const Floats& a : v.premiums.arrays) w.put_array(a.data(), a.size());
  w.put_array(v.entries.values.data(), v.entries.values.size());
  w.put_array(v.exits.values.data(), v.exits.values.size());
}

bool get_signal(common::StateReader& r, BoolArray& out) {
  if (!r.get_array(out.values)) return false;
  for (const std::uint8_t b : out.values) {
    if (b > 1) return false;  // only what a bool array converts to
  }
  return true;
}

bool decode_item(common::StateReader& r, SpreadItemRecord& v) {
  if (!decode_fields(r, v)) return false;
  std::uint64_t count = 0;
  if (!r.get(count)) return false;
  // Each leg takes at least 24 bytes: a count beyond what is left is not a state we wrote.
  std::vector<st::SpreadLegSpec> legs;
  for (std::uint64_t i = 0; i < count; ++i) {
    st::SpreadLegSpec leg;
    if (!r.get(leg.option_type) || !r.get(leg.strike) || !r.get(leg.quantity) ||
        !r.get(leg.lot_size)) {
      return false;
    }
    legs.push_back(std::move(leg));
  }
  if (!r.get(count)) return false;
  std::vector<Floats> arrays;
  for (std::uint64_t i = 0; i < count; ++i) {
    Floats a;
    if (!r.get_array(a)) return false;
    arrays.push_back(std::move(a));
  }
  if (!get_signal(r, v.entries) || !get_signal(r, v.exits)) return false;
  v.legs.specs = std::move(legs);
  v.premiums.arrays = std::move(arrays);
  return true;
}

constexpr auto sig_BatchSpreadItem = field_signature<SpreadItemRecord>("BatchSpreadItem");

PyTypeObject* build_batch_spread_item() {
  static ClassDef<SpreadItemRecord> def("BatchSpreadItem",
                                        "A single spread backtest item for batch execution.");
  def.constructor<construct_from_fields<SpreadItemRecord, sig_BatchSpreadItem>>(
      sig_BatchSpreadItem.view());
  add_field_properties(def);
  return def.picklable<encode_item, decode_item>().build();
}

// ---- batch_spread_backtest ---------------------------------------------------------------

// The items argument: each a BatchSpreadItem (or subclass) read through a shared borrow for
// the length of the conversion only; what the batch needs is copied out.
struct ItemCopies {
  std::vector<std::string> ids;
  std::vector<LegConfigs> legs;
  std::vector<st::SpreadBatchItem> items;
};

bool convert(PyObject* obj, const char* name, ItemCopies& out) {
  PyObject* items = sequence_snapshot(obj, name);
  if (items == nullptr) return false;
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(items));
  ItemCopies copies;
  copies.ids.reserve(n);
  copies.legs.reserve(n);
  copies.items.reserve(n);
  bool ok = true;
  for (std::size_t i = 0; ok && i < n; ++i) {
    Ref<SpreadItemRecord> item;
    ok = item.bind(PyTuple_GET_ITEM(items, static_cast<Py_ssize_t>(i)), name);
    if (!ok) break;
    copies.ids.push_back(item->strategy_id);
    copies.legs.push_back(item->legs);
    st::SpreadBatchItem run;
    run.premiums = item->premiums.arrays;
    run.entries = item->entries.values;
    run.exits = item->exits.values;
    run.max_loss = item->max_loss;
    run.target_profit = item->target_profit;
    copies.items.push_back(std::move(run));
  }
  Py_DECREF(items);
  if (ok) out = std::move(copies);
  return ok;
}

constexpr Signature<4> sig_batch_spread_backtest{
    "batch_spread_backtest",
    {{{"timestamps"}, {"underlying_close"}, {"items"}, {"config", none}}}};

constexpr char doc_batch_spread_backtest[] =
    "Run multiple spread backtests in parallel on a worker pool.\n\n"
    "The shared data (`timestamps`, `underlying_close`) is converted once; each item is\n"
    "backtested on its own worker with the interpreter lock released.\n\n"
    "Returns a list of (strategy_id, result) tuples.";

PyObject* raise_item_failure(const common::ItemError<common::LengthMismatch>& e,
                             const std::vector<std::string>& ids) {
  if (const auto* mismatch = std::get_if<common::LengthMismatch>(&e.error)) {
    return raise_value(common::fill("batch item {} (strategy_id {}): {}",
                                    static_cast<unsigned long long>(e.index),
                                    common::debug_quoted(ids[e.index]), mismatch->message));
  }
  const auto& failure = std::get<common::TaskFailure>(e.error);
  if (failure.kind == common::TaskFailure::Kind::OutOfMemory) return PyErr_NoMemory();
  if (failure.kind == common::TaskFailure::Kind::Cancelled) return raise(common::Cancelled{});
  return raise_internal(common::fill("batch item {}: {}", static_cast<unsigned long long>(e.index),
                                     failure.detail.empty() ? "unknown native exception"
                                                            : failure.detail));
}

PyObject* py_batch_spread_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Stamps timestamps;
    Floats underlying_close;  // converted once for every item; the engine does not read it
    ItemCopies copies;
    std::optional<Ref<config::BacktestConfig>> config;
    if (!parse(sig_batch_spread_backtest, args, nargs, kwnames, timestamps, underlying_close,
               copies, config)) {
      return nullptr;
    }
    // Prepared one after another before anything runs: the first bad leg type stops all.
    for (std::size_t i = 0; i < copies.items.size(); ++i) {
      auto legs = st::resolve_spread_legs(copies.legs[i].specs, st::LegTypeWording::Batch);
      if (!legs.ok()) return raise_spread(legs.error());
      copies.items[i].legs = std::move(legs).value();
    }
    const st::SpreadSettings settings =
        st::spread_settings(config ? **config : config::BacktestConfig{});
    const Stamps& ts = timestamps;
    const std::vector<st::SpreadBatchItem>& items = copies.items;
    SignalWatch watch;
    auto outcome = without_gil(
        [](const Stamps& t, const std::vector<st::SpreadBatchItem>& work,
           const st::SpreadSettings& s, common::Cancellation& cancel) {
          return st::run_spread_batch(t, work, s, common::WorkerPool::shared(), &cancel);
        },
        ts, items, settings, watch.token());
    if (watch.raised()) return nullptr;
    if (!outcome.ok()) return raise_item_failure(outcome.error(), copies.ids);
    return id_pairs(copies.ids, outcome.value(),
                    [](auto&& r) { return result_object(std::move(r)); });
  });
}

const Registration registration{
    function_item(sig_run_spread_backtest.view(), py_run_spread_backtest,
                  "Run spread backtest (multi-leg options)."),
    class_item("BatchSpreadItem", build_batch_spread_item),
    function_item(sig_batch_spread_backtest.view(), py_batch_spread_backtest,
                  doc_batch_spread_backtest),
};

}  // namespace
}  // namespace quillon::python
