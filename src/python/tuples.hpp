// Tuple arguments described once. A list of fixed-length tuples (the instruments of the
// universe runners, the strategies of run_multi_backtest, the legs of a spread) is read
// through a table of its elements: each element's name, the member of the core record it
// fills and the kind it is converted as. The table says how a tuple of the wrong length is
// refused and whether an element's error names its place ("instruments[2].close") or only
// the argument.
//
//   using L = runners::SpreadLegSpec;
//   constexpr auto leg_tuple = TupleTable<L>::of(refuse_leg_length, kNamePlaces,
//       Elem<&L::option_type>{"option_type"}, Elem<&L::strike>{"strike"}, ...);
//   ... convert_tuple_list<leg_tuple>(obj, name, specs)
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "python/convert.hpp"
#include "python/inputs.hpp"

namespace quillon::python {

template <auto Member, class Kind = typename detail::member_of<decltype(Member)>::field>
struct Elem {
  using kind = Kind;
  static constexpr auto member = Member;
  const char* name;
};

// Raises the error for tuple number `index` of argument `name` having `size` elements.
using TupleLengthError = bool (*)(const char* name, Py_ssize_t index, Py_ssize_t size);

// Whether an element's conversion error names the element's place or the argument only.
inline constexpr bool kNamePlaces = true;
inline constexpr bool kNameArgument = false;

template <class Record, class... Elems>
struct TupleRows {
  using record = Record;
  static constexpr std::size_t size = sizeof...(Elems);
  TupleLengthError wrong_length;
  bool name_places;
  std::tuple<Elems...> elems;
};

template <class Record>
struct TupleTable {
  template <class... Elems>
  static constexpr TupleRows<Record, Elems...> of(TupleLengthError wrong_length, bool name_places,
                                                  Elems... elems) {
    return {wrong_length, name_places, std::tuple<Elems...>{elems...}};
  }
};

// One tuple into its record: exactly a tuple (not a list), of the table's length, each
// element converted in order, stopping at the first failure.
template <const auto& Table>
bool convert_tuple(PyObject* item, const char* name, Py_ssize_t index,
                   typename std::remove_cvref_t<decltype(Table)>::record& out) {
  constexpr std::size_t n = std::remove_cvref_t<decltype(Table)>::size;
  if (!PyTuple_Check(item)) return argument_error(name, cannot_convert(item, "tuple"));
  if (PyTuple_GET_SIZE(item) != static_cast<Py_ssize_t>(n))
    return Table.wrong_length(name, index, PyTuple_GET_SIZE(item));
  std::string label;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      const auto& elem = std::get<I>(Table.elems);
      using E = std::remove_cvref_t<decltype(elem)>;
      const char* where = name;
      if (Table.name_places) {
        label = common::fill("{}[{}].{}", name, static_cast<long long>(index), elem.name);
        where = label.c_str();
      }
      typename E::kind value{};
      if (!convert(PyTuple_GET_ITEM(item, static_cast<Py_ssize_t>(I)), where, value))
        return false;
      store_input(out.*(E::member), value);
      return true;
    }() && ...);
  }(std::make_index_sequence<n>{});
}

// A sequence of such tuples (a str is refused), read from a tuple snapshot: an element's
// conversion may run user code that changes the sequence. `check` (if given) runs on each
// record as soon as it is converted, before the next: bool (*)(const Record&).
template <const auto& Table, auto Check = nullptr>
bool convert_tuple_list(PyObject* obj, const char* name,
                        std::vector<typename std::remove_cvref_t<decltype(Table)>::record>& out) {
  using Record = typename std::remove_cvref_t<decltype(Table)>::record;
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj))
    return argument_error(name, cannot_convert(obj, "list"));
  PyObject* items = PySequence_Tuple(obj);
  if (items == nullptr) return false;
  std::vector<Record> list(static_cast<std::size_t>(PyTuple_GET_SIZE(items)));
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(items); ++i) {
    Record& record = list[static_cast<std::size_t>(i)];
    ok = convert_tuple<Table>(PyTuple_GET_ITEM(items, i), name, i, record);
    if constexpr (!std::is_same_v<decltype(Check), std::nullptr_t>) {
      if (ok) ok = Check(record);
    }
  }
  Py_DECREF(items);
  if (ok) out = std::move(list);
  return ok;
}

}  // namespace quillon::python
