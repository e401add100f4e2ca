// The stub's type for each parameter of an argument table, read from the row's converter
// kind, so python/_quillon.pyi (written by tools/gen_stubs.py through the private hook
// _quillon._stub_types()) types these parameters from the rows that convert them. A kind
// with no annotation here fails to compile where its table is registered.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/classdef.hpp"
#include "python/inputs.hpp"
#include "python/numpy_bridge.hpp"

namespace quillon::python {

// A kind of a binding file's own names its annotation as `static constexpr ... stub`.
template <class Kind>
struct stub_type {
  static std::string name() {
    static_assert(requires { Kind::stub; },
                  "a converter kind without a stub annotation: specialise stub_type for it "
                  "or give it a `static constexpr const char* stub` member");
    return Kind::stub;
  }
};
template <const char* N>
struct stub_named {
  static std::string name() { return N; }
};
inline constexpr char stub_float[] = "_Float";
inline constexpr char stub_int[] = "int";
inline constexpr char stub_bool[] = "bool";
inline constexpr char stub_str[] = "str";
inline constexpr char stub_f64[] = "_F64";
inline constexpr char stub_i64[] = "_I64";
inline constexpr char stub_bools[] = "_Bool";
template <>
struct stub_type<double> : stub_named<stub_float> {};
template <>
struct stub_type<std::int32_t> : stub_named<stub_int> {};
template <>
struct stub_type<std::int64_t> : stub_named<stub_int> {};
template <>
struct stub_type<std::uint32_t> : stub_named<stub_int> {};
template <>
struct stub_type<std::uint64_t> : stub_named<stub_int> {};
template <>
struct stub_type<bool> : stub_named<stub_bool> {};
template <>
struct stub_type<std::string> : stub_named<stub_str> {};
template <>
struct stub_type<Series<double>> : stub_named<stub_f64> {};
template <>
struct stub_type<Series<std::int64_t>> : stub_named<stub_i64> {};
template <>
struct stub_type<Series<std::uint8_t>> : stub_named<stub_bools> {};
template <>
struct stub_type<BoolArray> : stub_named<stub_bools> {};
template <class T>
struct stub_type<LengthOf<T>> : stub_type<Series<T>> {};
template <class T>
struct stub_type<std::optional<T>> {
  static std::string name() { return "Optional[" + stub_type<T>::name() + "]"; }
};
// A module class, by the name its type object carries (known once the module is built).
template <class T>
struct stub_type<Ref<T>> {
  static std::string name() {
    PyTypeObject* t = type_object<T>;
    if (t == nullptr) return "Any";
    const char* dot = std::strrchr(t->tp_name, '.');
    return dot ? dot + 1 : t->tp_name;
  }
};

struct StubParam {
  const char* name;
  std::string (*annotation)();
};
struct StubTable {
  const char* function;
  std::vector<StubParam> params;
};

// Every registered table, in registration order.
std::vector<StubTable>& stub_tables();

// Registers an argument table's parameter types: one object per table, at namespace scope
// next to the table.
template <const auto& Table>
struct StubTypes {
  StubTypes() {
    StubTable t{Table.sig.name, {}};
    std::apply([&](const auto&... row) { (t.params.push_back(param_of(row)), ...); },
               Table.rows);
    stub_tables().push_back(std::move(t));
  }

 private:
  template <class Row>
  static StubParam param_of(const Row& row) {
    return {row.name, &stub_type<typename Row::kind>::name};
  }
};

}  // namespace quillon::python
