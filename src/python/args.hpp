// Argument binding for METH_FASTCALL | METH_KEYWORDS entry points. Parameters are all
// positional-or-keyword; missing, surplus, duplicate and unknown arguments are worded as
// the interpreter words them for a Python function. The same Signature yields the text
// signature line of the docstring, so names and defaults are written down once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python/python_api.hpp"

namespace quillon::python {

// A parameter's default, written once as a typed constant: the text signature shows it and
// the argument's conversion applies it when the caller leaves the argument out.
//   {"period", 20}  {"std_dev", 2.0}  {"symbol", "UNKNOWN"}  {"config", none}
struct Default {
  enum class Kind : unsigned char { required, none, unset, integer, real, boolean, text };
  Kind kind = Kind::required;
  long long integer = 0;
  double real = 0.0;
  const char* text = nullptr;
  char quote = '"';  // the quote the text signature shows a text default in

  constexpr Default() = default;
  constexpr Default(std::nullptr_t) {}  // NOLINT: no default, as in a result field's row
  constexpr Default(int v) : kind(Kind::integer), integer(v) {}  // NOLINT
  constexpr Default(long long v) : kind(Kind::integer), integer(v) {}  // NOLINT
  constexpr Default(double v) : kind(Kind::real), real(v) {}  // NOLINT
  constexpr Default(bool v) : kind(Kind::boolean), integer(v ? 1 : 0) {}  // NOLINT
  constexpr Default(const char* v) : kind(Kind::text), text(v) {}  // NOLINT
  constexpr Default(const char* v, char q) : kind(Kind::text), text(v), quote(q) {}
  constexpr explicit Default(Kind k) : kind(k) {}

  constexpr bool is_required() const { return kind == Kind::required; }
};

inline constexpr Default required{};
// `None`: an empty optional, or the converted type's own empty state.
inline constexpr Default none{Default::Kind::none};
// Shown as `...`: the core's own default, which has no short literal (a limit that is
// "unlimited", a rate from a schedule); the output keeps the value it was made with.
inline constexpr Default unset{Default::Kind::unset};

// The default as the text signature shows it (a Python literal: 1, 2.0, 1e-08, "all", None).
std::string default_literal(const Default& d);

struct Param {
  const char* name;
  Default def = {};
};

struct SignatureView {
  const char* name;  // may be dotted ("KernelSession.step"); messages use it whole
  const Param* params;
  std::size_t count;
};

template <std::size_t N>
struct Signature {
  const char* name;
  std::array<Param, N> params;
  constexpr SignatureView view() const { return {name, params.data(), N}; }
};
template <>
struct Signature<0> {
  const char* name;
  constexpr SignatureView view() const { return {name, nullptr, 0}; }
};

// Fills out[0..count) with borrowed references (nullptr where an optional argument was not
// given). On failure sets TypeError and returns false.
bool bind_args(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out);

// "name(a, b=2)\n--\n\n<prose>": the layout the interpreter reads __text_signature__ from.
// `self_param` adds the "$self" marker used by methods.
std::string make_doc(const SignatureView& sig, const char* prose, bool self_param = false);

}  // namespace quillon::python
