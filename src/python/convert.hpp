// Conversion of Python scalars to core values and back. Every converter has the shape
//   bool convert(PyObject* obj, const char* name, T& out)
// returning false with a Python exception set; a wrong type reads
//   argument '<name>': '<given type>' object cannot be converted to '<expected>'
// while integer overflow keeps the interpreter's own OverflowError text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/buffer.hpp"
#include "python/args.hpp"
#include "python/python_api.hpp"

namespace quillon::python {

// Sets TypeError "argument '<name>': <reason>".
bool argument_error(const char* name, const std::string& reason);
// The reason for an object of the wrong Python type.
std::string cannot_convert(PyObject* obj, const char* expected);

// The float protocol (__float__, then __index__) for anything but an exact float.
bool convert_float_protocol(PyObject* obj, const char* name, double& out);
// An exact float, the argument of nearly every per-bar call, is read here without a call.
inline bool convert(PyObject* obj, const char* name, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  return convert_float_protocol(obj, name, out);
}
bool convert(PyObject* obj, const char* name, std::int64_t& out);
bool convert(PyObject* obj, const char* name, std::int32_t& out);
bool convert(PyObject* obj, const char* name, std::uint64_t& out);
bool convert(PyObject* obj, const char* name, std::uint32_t& out);
bool convert(PyObject* obj, const char* name, bool& out);  // only True or False
bool convert(PyObject* obj, const char* name, std::string& out);

// One-dimensional NumPy arrays (defined in numpy_bridge.cpp). Declared here, before the
// optional and list templates below, so that `std::optional<Buffer<double>>` (an optional
// array argument) finds them: those templates see only what is declared before them.
bool convert(PyObject* obj, const char* name, common::Buffer<double>& out);
bool convert(PyObject* obj, const char* name, common::Buffer<std::int64_t>& out);
bool convert(PyObject* obj, const char* name, std::vector<double>& out);
bool convert(PyObject* obj, const char* name, std::vector<std::int64_t>& out);

// `None` (or an argument not given) selects the documented default: an empty optional.
template <class T>
bool convert(PyObject* obj, const char* name, std::optional<T>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!convert(obj, name, value)) return false;
  out = std::move(value);
  return true;
}

namespace detail {
// The elements of a sequence, converted one by one into a new vector.
template <class T>
bool convert_items(PyObject* obj, const char* name, std::vector<T>& out) {
  // A tuple snapshot: an element's conversion may run user code that mutates the sequence.
  PyObject* items = PySequence_Tuple(obj);
  if (items == nullptr) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items);
  std::vector<T> result;
  result.reserve(static_cast<std::size_t>(n));
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    T value{};
    ok = convert(PyTuple_GET_ITEM(items, i), name, value);
    if (ok) result.push_back(std::move(value));
  }
  Py_DECREF(items);
  if (ok) out = std::move(result);
  return ok;
}

// Python lists and tuples converted element by element.
template <class T>
bool convert_sequence(PyObject* obj, const char* name, std::vector<T>& out) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj))
    return argument_error(name, cannot_convert(obj, "list"));
  return convert_items(obj, name, out);
}
}  // namespace detail

// Any sequence of arrays -- a list, a tuple, or an array of one more dimension (a sequence
// of its rows) -- but not text, whose characters would otherwise be read as its elements.
template <class T>
bool convert_array_sequence(PyObject* obj, const char* name, std::vector<T>& out) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
      !PySequence_Check(obj)) {
    return argument_error(name, cannot_convert(obj, "sequence"));
  }
  return detail::convert_items(obj, name, out);
}

// Lists of records (tuples, strings, class instances), element by element.
template <class T>
  requires(!std::is_arithmetic_v<T>)
bool convert(PyObject* obj, const char* name, std::vector<T>& out) {
  return detail::convert_sequence(obj, name, out);
}

// A Python list (or tuple) of unsigned integers, such as order ids. Numeric *series* are
// NumPy arrays (std::vector<double> / <std::int64_t> above); ids are few and come as lists.
inline bool convert(PyObject* obj, const char* name, std::vector<std::uint64_t>& out) {
  return detail::convert_sequence(obj, name, out);
}

// ---- defaults -----------------------------------------------------------------------------

// A parameter's default put into its output when the caller leaves the argument out, so
// the value the text signature shows is the value the call uses. Numbers go into any
// number type that holds them (an integer default into a float, never a float into an
// integer), text into str, `None` empties an optional (or resets a holder to its empty
// state), `...` keeps what the output was made with. A type of the binding's own takes a
// default through `default_value(T&, long long)` or `default_value(T&, std::string_view)`.
// A default that fits nothing is a mistake in the table: SystemError names the parameter.
bool default_mismatch(const char* name);

namespace detail {
template <class T>
struct is_optional_value : std::false_type {};
template <class T>
struct is_optional_value<std::optional<T>> : std::true_type {};

template <class T>
bool put_default(const Default& d, const char* name, T& out) {
  using K = Default::Kind;
  if constexpr (is_optional_value<T>::value) {
    if (d.kind == K::none) {
      out.reset();
      return true;
    }
    typename T::value_type value{};
    if (!put_default(d, name, value)) return false;
    out = std::move(value);
    return true;
  } else {
    switch (d.kind) {
      case K::required:
      case K::unset:
        return true;
      case K::none:
        if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T> &&
                      !std::is_arithmetic_v<T> && !std::is_same_v<T, std::string>) {
          out = T{};
          return true;
        }
        break;
      case K::integer:
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          out = static_cast<T>(d.integer);
          return true;
        } else if constexpr (requires { default_value(out, d.integer); }) {
          default_value(out, d.integer);
          return true;
        }
        break;
      case K::real:
        if constexpr (std::is_floating_point_v<T>) {
          out = static_cast<T>(d.real);
          return true;
        }
        break;
      case K::boolean:
        if constexpr (std::is_same_v<T, bool>) {
          out = d.integer != 0;
          return true;
        }
        break;
      case K::text:
        if constexpr (std::is_same_v<T, std::string>) {
          out = d.text;
          return true;
        } else if constexpr (requires { default_value(out, std::string_view(d.text)); }) {
          default_value(out, std::string_view(d.text));
          return true;
        }
        break;
    }
    return default_mismatch(name);
  }
}
}  // namespace detail

// The argument converted when given, else the parameter's default.
template <class Out>
bool convert_or_default(PyObject* obj, const Param& param, Out& out) {
  if (obj == nullptr) return detail::put_default(param.def, param.name, out);
  return convert(obj, param.name, out);
}

// Results: new references, nullptr with an exception set on failure.
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
inline PyObject* to_py(const std::string& v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
inline PyObject* to_py(const char* v) { return PyUnicode_FromString(v); }
inline PyObject* to_py(std::string_view v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : Py_NewRef(Py_None);
}

// A new list of Python objects, one per element, made by `make` (a new reference or null).
template <class Seq, class Make>
PyObject* list_of(const Seq& items, Make&& make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* obj = make(item);
    if (obj == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, obj);
  }
  return list;
}

// A tuple of freshly converted results; steals nothing, fails cleanly if any part fails.
PyObject* tuple_of(std::initializer_list<PyObject*> owned_items);

// A batch's outcome: a new list of (id, result) tuples in item order, each result wrapped
// by `wrap` (taking it by rvalue: the results are moved out).
template <class Result, class Wrap>
PyObject* id_pairs(const std::vector<std::string>& ids, std::vector<Result>& results,
                   Wrap&& wrap) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(results.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    PyObject* pair = tuple_of({to_py(ids[i]), wrap(std::move(results[i]))});
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// A dict with str keys in the given insertion order, taking ownership of the freshly
// converted values; fails cleanly (releasing every value) if any value or insertion fails.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> owned_items);

}  // namespace quillon::python
