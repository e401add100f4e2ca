#include "python/instrument_tuple.hpp"

#include <string>

#include "common/text.hpp"
#include "core/errors.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {
namespace {

constexpr const char* kElements[] = {"timestamps", "open",       "high",    "low",
                                     "close",      "volume",     "entries", "exits",
                                     "direction",  "weight",     "symbol"};

// The argument's name, then where in it: "instruments[2].close".
std::string where(const char* name, Py_ssize_t index, int element) {
  return common::fill("{}[{}].{}", name, static_cast<long long>(index), kElements[element]);
}

bool convert_one(PyObject* item, const char* name, Py_ssize_t index, bool refuse_bad_direction,
                 runners::InstrumentInput& out) {
  if (!PyTuple_Check(item)) return argument_error(name, cannot_convert(item, "tuple"));
  if (PyTuple_GET_SIZE(item) != 11) {
    return argument_error(name, common::fill("instrument {} is a tuple of {} elements, expected 11",
                                             static_cast<long long>(index),
                                             static_cast<long long>(PyTuple_GET_SIZE(item))));
  }
  // Each element's own conversion error, named by its place.
  std::string label;
  const auto at = [&](int e) -> const char* {
    label = where(name, index, e);
    return label.c_str();
  };
  BoolArray entries, exits;
  if (!convert(PyTuple_GET_ITEM(item, 0), at(0), out.timestamps) ||
      !convert(PyTuple_GET_ITEM(item, 1), at(1), out.open) ||
      !convert(PyTuple_GET_ITEM(item, 2), at(2), out.high) ||
      !convert(PyTuple_GET_ITEM(item, 3), at(3), out.low) ||
      !convert(PyTuple_GET_ITEM(item, 4), at(4), out.close) ||
      !convert(PyTuple_GET_ITEM(item, 5), at(5), out.volume) ||
      !convert(PyTuple_GET_ITEM(item, 6), at(6), entries) ||
      !convert(PyTuple_GET_ITEM(item, 7), at(7), exits) ||
      !convert(PyTuple_GET_ITEM(item, 8), at(8), out.direction) ||
      !convert(PyTuple_GET_ITEM(item, 9), at(9), out.weight) ||
      !convert(PyTuple_GET_ITEM(item, 10), at(10), out.symbol)) {
    return false;
  }
  if (refuse_bad_direction && out.direction != 1 && out.direction != -1) {
    raise(core::Error::invalid_direction(out.direction));
    return false;
  }
  out.entries = std::move(entries.values);
  out.exits = std::move(exits.values);
  return true;
}

}  // namespace

bool convert(PyObject* obj, const char* name, InstrumentList& out) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    return argument_error(name, cannot_convert(obj, "list"));
  }
  // A tuple snapshot: an element's conversion may run user code that changes the sequence.
  PyObject* items = PySequence_Tuple(obj);
  if (items == nullptr) return false;
  std::vector<runners::InstrumentInput> list(static_cast<std::size_t>(PyTuple_GET_SIZE(items)));
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(items); ++i) {
    ok = convert_one(PyTuple_GET_ITEM(items, i), name, i, out.refuse_bad_direction,
                     list[static_cast<std::size_t>(i)]);
  }
  Py_DECREF(items);
  if (ok) out.items = std::move(list);
  return ok;
}

bool convert(PyObject* obj, const char* name, InstrumentConfigMap& out) {
  out.by_symbol.clear();
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyDict_Check(obj)) return argument_error(name, cannot_convert(obj, "dict"));
  // A copy of the items first: converting a key or value must not see the dict change.
  PyObject* items = PyDict_Items(obj);
  if (items == nullptr) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); ++i) {
    PyObject* pair = PyList_GET_ITEM(items, i);
    std::string symbol;
    Ref<config::InstrumentConfig> config;
    ok = convert(PyTuple_GET_ITEM(pair, 0), name, symbol) &&
         convert(PyTuple_GET_ITEM(pair, 1), name, config);
    if (ok) out.by_symbol.insert_or_assign(std::move(symbol), *config);
  }
  Py_DECREF(items);
  return ok;
}

}  // namespace quillon::python
