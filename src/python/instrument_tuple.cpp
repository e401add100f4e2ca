/*
 * Converts the universe runners' Python inputs: a sequence of 11-element instrument tuples into
 * InstrumentList through the element table below, optionally refusing bad directions, and None or
 * a dict of symbol to InstrumentConfig into InstrumentConfigMap.
 */
#include "python/instrument_tuple.hpp"

#include <string>

#include "common/text.hpp"
#include "core/errors.hpp"
#include "python/toolkit.hpp"
#include "python/tuples.hpp"

namespace quillon::python {
namespace {

// Builds the length error, e.g. "instrument 2 is a tuple of 10 elements, expected 11", and returns
// argument_error's result to the tuple converter.
bool refuse_instrument_length(const char* name, Py_ssize_t index, Py_ssize_t size) {
  return argument_error(name, common::fill("instrument {} is a tuple of {} elements, expected 11",
                                           static_cast<long long>(index),
                                           static_cast<long long>(size)));
}

using R = runners::InstrumentInput;
// Element order here is the tuple order; entries and exits name BoolArray as their read kind.
constexpr auto instrument_tuple = TupleTable<R>::of(
    refuse_instrument_length, kNamePlaces, Elem<&R::timestamps>{"timestamps"},
    Elem<&R::open>{"open"}, Elem<&R::high>{"high"}, Elem<&R::low>{"low"},
    Elem<&R::close>{"close"}, Elem<&R::volume>{"volume"}, Elem<&R::entries, BoolArray>{"entries"},
    Elem<&R::exits, BoolArray>{"exits"}, Elem<&R::direction>{"direction"},
    Elem<&R::weight>{"weight"}, Elem<&R::symbol>{"symbol"});

// Accepts only 1 or -1; a 0 or 2 raises the invalid-direction error.
bool direction_is_a_side(const R& instrument) {
  if (instrument.direction == 1 || instrument.direction == -1) return true;
  raise(core::Error::invalid_direction(instrument.direction));
  return false;
}

}  // namespace

bool convert(PyObject* obj, const char* name, InstrumentList& out) {
  if (out.refuse_bad_direction)
    return convert_tuple_list<instrument_tuple, direction_is_a_side>(obj, name, out.items);
  return convert_tuple_list<instrument_tuple>(obj, name, out.items);
}

bool convert(PyObject* obj, const char* name, InstrumentConfigMap& out) {
  // Cleared first, so None or an absent argument yields an empty map; a failure part-way keeps the
  // pairs converted before it.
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
    // Two keys naming the same symbol keep the later value; the config is copied out of the Ref.
    if (ok) out.by_symbol.insert_or_assign(std::move(symbol), *config);
  }
  Py_DECREF(items);
  return ok;
}

}  // namespace quillon::python
