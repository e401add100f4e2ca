// Argument binding with the interpreter's own wording for call errors.
#include "python/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace quillon::python {
namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as the interpreter lists missing names.
  std::string out;
  // An empty vector gives an empty string. bind_args only calls this with at least one name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Always returns false, so bind_args can return its result directly once the TypeError is set.
// Counting the required parameters chooses the wording: with 3 parameters, 1 of them required, and
// nargs 5, it gives "f() takes from 1 to 3 positional arguments but 5 were given".
bool too_many_positional(const SignatureView& sig, Py_ssize_t nargs) {
  std::size_t n_required = 0;
  for (std::size_t i = 0; i < sig.count; ++i)
    if (sig.params[i].def.is_required()) ++n_required;
  // The verb follows nargs, which is always above sig.count here, so "was" appears only when count
  // is 0: "takes 0 positional arguments but 1 was given".
  const char* verb = nargs == 1 ? "was" : "were";
  if (n_required == sig.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", sig.name,
                 sig.count, sig.count == 1 ? "" : "s", nargs, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                 sig.name, n_required, sig.count, nargs, verb);
  }
  return false;
}

// A float as Python's repr writes it: the shortest text that reads back to the same value,
// positional from 1e-4 up to (not including) 1e16, else with an exponent of at least two
// digits; a whole number keeps its ".0".
std::string float_literal(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format with no precision gives the shortest digits that round-trip, for example 2.0
  // as "2e+00" and 0.5 as "5e-01".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // [-]d[.ddd]e[+-]xx
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  // Splits the text into bare mantissa digits and an exponent: "1.2345e+02" gives digits "12345"
  // and exponent 2.
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string out;
  // 1e-08 has digits "1" and exponent -8, so it is written "1e-08". The magnitude is padded to two
  // digits.
  if (exponent < -4 || exponent >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const std::string mag = std::to_string(exponent < 0 ? -exponent : exponent);
    out += (mag.size() < 2 ? "0" : "") + mag;
  } else if (exponent < 0) {
    // 0.00012 has exponent -4 and digits "12", giving "0." + "000" + "12".
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // 2.0 has digits "2" and whole 1, giving "2.0". 1500.0 has digits "15" and whole 4, giving
    // "1500.0". 123.45 splits into "123" + "." + "45".
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out = digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  // -0.0 arrives as "-0e+00" and comes out as "-0.0".
  return sign + out;
}

}  // namespace

std::string default_literal(const Default& d) {
  switch (d.kind) {
    case Default::Kind::required:
      // Empty because make_doc writes no "=" for a required parameter.
      return "";
    case Default::Kind::none:
      return "None";
    case Default::Kind::unset:
      return "...";
    case Default::Kind::integer:
      return std::to_string(d.integer);
    case Default::Kind::real:
      return float_literal(d.real);
    case Default::Kind::boolean:
      // A boolean default is stored in the integer field.
      return d.integer != 0 ? "True" : "False";
    case Default::Kind::text:
      return d.quote + std::string(d.text) + d.quote;
  }
  return "";
}

bool bind_args(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) {
  // Masks out the vectorcall offset flag, leaving the plain positional count.
  nargs = PyVectorcall_NARGS(nargs);
  if (static_cast<std::size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  for (std::size_t i = 0; i < sig.count; ++i)
    out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;

  if (kwnames != nullptr) {
    // Keyword values follow the positional ones in args, so key k's value is args[nargs + k].
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &len);
      if (text == nullptr) return false;
      // found stays at sig.count when no name matches. Comparing lengths first makes the match
      // exact, so a name that is only a prefix of the key does not match.
      std::size_t found = sig.count;
      for (std::size_t i = 0; i < sig.count; ++i) {
        if (std::strlen(sig.params[i].name) == static_cast<std::size_t>(len) &&
            std::memcmp(sig.params[i].name, text, static_cast<std::size_t>(len)) == 0) {
          found = i;
          break;
        }
      }
      if (found == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                     key);
        return false;
      }
      // A slot filled by position or by an earlier keyword is a duplicate: f(1, a=2), where a is
      // the first parameter, fails here.
      if (out[found] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                     sig.params[found].name);
        return false;
      }
      out[found] = args[nargs + k];
    }
  }

  // Names keep parameter order. With a and b required, f(c=1) fails on c as unexpected first, but
  // f() reports "missing 2 required positional arguments: 'a' and 'b'".
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.count; ++i)
    if (out[i] == nullptr && sig.params[i].def.is_required())
      missing.push_back(sig.params[i].name);
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.name,
                 missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
  }
  return true;
}

std::string make_doc(const SignatureView& sig, const char* prose, bool self_param) {
  // Only the part after the last dot is shown, so "KernelSession.step" gives "step(".
  const char* bare = std::strrchr(sig.name, '.');
  std::string out = bare ? bare + 1 : sig.name;
  out += '(';
  bool first = true;
  if (self_param) {
    out += "$self";
    first = false;
  }
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (!first) out += ", ";
    first = false;
    out += sig.params[i].name;
    if (!sig.params[i].def.is_required()) {
      out += '=';
      out += default_literal(sig.params[i].def);
    }
  }
  out += ")\n--\n\n";
  // A null prose leaves only the signature block.
  out += prose ? prose : "";
  return out;
}

}  // namespace quillon::python
