// Arguments bound straight into the core's input struct. A binding lists one row per
// parameter, in parameter order: its name, the member of the input struct it fills, the
// converter kind it is read as, and its default:
//
//   using I = runners::SingleRunInputs;
//   constexpr auto args_run_single = ArgTable<I>::of("run_single_backtest",
//       In<&I::timestamps, Series<std::int64_t>>{"timestamps"},
//       In<&I::direction, std::int32_t>{"direction", 1},
//       In<nullptr, double>{"weight", 1.0},          // converted and checked, not kept
//       In<&I::config, std::optional<Ref<config::BacktestConfig>>>{"config", none});
//
//   BoundInputs<args_run_single> a;
//   if (!a.parse(args, nargs, kwnames)) return nullptr;
//   return reply(runners::run_single_backtest(a.in), ...);
//
// The table also makes the signature (`args_run_single.sig`), so each name and default is
// written once. Conversion runs in parameter order and stops at the first failure, as
// parse() does; each value is converted into its kind (which decides the error a caller
// sees: an int32 kind words its own OverflowError) and then stored into the member.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/args.hpp"
#include "python/classdef.hpp"
#include "python/convert.hpp"
#include "python/numpy_bridge.hpp"

namespace quillon::python {

namespace inputs_detail {
template <auto Member>
struct field_of {
  using type = typename detail::member_of<decltype(Member)>::field;
};
template <>
struct field_of<nullptr> {
  using type = void;
};
}  // namespace inputs_detail

// Member: a pointer to a member of the input struct, or nullptr for an argument that is
// converted (its type checked, its errors raised) and then dropped.
// Kind: what the argument is converted as; by default the member's own type.
template <auto Member, class Kind = typename inputs_detail::field_of<Member>::type>
struct In {
  static_assert(!std::is_void_v<Kind>, "an argument that is not kept names its kind");
  using kind = Kind;
  static constexpr auto member = Member;
  const char* name;
  Default def = {};
};

// A series argument kept only for its length (the core checks that it covers every bar).
template <class T>
struct LengthOf {
  Series<T> series;
};
template <class T>
bool convert(PyObject* obj, const char* name, LengthOf<T>& out) {
  return convert(obj, name, out.series);
}

// ---- storing a converted value into its member -------------------------------------------

template <class Dst, class Src>
void store_input(Dst& dst, Src& src) {
  dst = std::move(src);
}
template <class T>
void store_input(std::span<const T>& dst, Series<T>& src) {
  dst = src.span();
}
template <class T>
void store_input(std::optional<std::span<const T>>& dst, std::optional<Series<T>>& src) {
  if (src) dst = src->span();
}
template <class T>
void store_input(std::size_t& dst, LengthOf<T>& src) {
  dst = src.series.size();
}
inline void store_input(std::vector<std::uint8_t>& dst, BoolArray& src) {
  dst = std::move(src.values);
}
// A class instance is read once, when the arguments are bound: later changes to the Python
// object never reach the run.
template <class T>
void store_input(T& dst, std::optional<Ref<T>>& src) {
  if (src) dst = **src;
}
template <class T>
void store_input(std::optional<T>& dst, std::optional<Ref<T>>& src) {
  if (src) dst = **src;
}

// ---- the table -----------------------------------------------------------------------------

template <class Inputs, class... Rows>
struct ArgRows {
  using inputs = Inputs;
  std::tuple<Rows...> rows;
  Signature<sizeof...(Rows)> sig;
};

template <class Inputs>
struct ArgTable {
  template <class... Rows>
  static constexpr ArgRows<Inputs, Rows...> of(const char* name, Rows... rows) {
    return {std::tuple<Rows...>{rows...}, {name, {{Param{rows.name, rows.def}...}}}};
  }
};

inline bool all_inert(PyObject* const* bound, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!inert_argument(bound[i])) return false;
  return true;
}

template <const auto& Table>
class BoundInputs {
  using TableType = std::remove_cvref_t<decltype(Table)>;
  using Rows = std::remove_cvref_t<decltype(Table.rows)>;
  static constexpr std::size_t N = std::tuple_size_v<Rows>;

  template <class Tuple>
  struct kinds_of;
  template <class... R>
  struct kinds_of<std::tuple<R...>> {
    using type = std::tuple<typename R::kind...>;
  };

 public:
  BoundInputs() = default;
  BoundInputs(const BoundInputs&) = delete;
  BoundInputs& operator=(const BoundInputs&) = delete;

  typename TableType::inputs in{};

  // Binds and converts every argument in parameter order; false with the exception set at
  // the first failure.
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[N > 0 ? N : 1];
    if (!bind_args(Table.sig.view(), args, nargs, kwnames, bound)) return false;
    InertCallScope scope(all_inert(bound, N));
    return fill(bound, std::make_index_sequence<N>{});
  }

  // The converted value of row I, for the arguments a binding checks or uses itself.
  template <std::size_t I>
  auto& held() {
    return std::get<I>(held_);
  }

 private:
  template <std::size_t... I>
  bool fill(PyObject* const* bound, std::index_sequence<I...>) {
    return (fill_one<I>(bound[I]) && ...);
  }
  template <std::size_t I>
  bool fill_one(PyObject* obj) {
    const auto& row = std::get<I>(Table.rows);
    auto& value = std::get<I>(held_);
    // `...`: the member keeps the core's own default.
    if (obj == nullptr && row.def.kind == Default::Kind::unset) return true;
    if (!convert_or_default(obj, Param{row.name, row.def}, value)) return false;
    using Row = std::remove_cvref_t<decltype(row)>;
    if constexpr (!std::is_same_v<std::remove_cv_t<decltype(Row::member)>, std::nullptr_t>) {
      store_input(in.*(Row::member), value);
    }
    return true;
  }

  typename kinds_of<Rows>::type held_{};
};

}  // namespace quillon::python
