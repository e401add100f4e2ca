/*
 * Serves the parameter annotations gathered by StubTypes objects through the private module
 * function _stub_types. Tables collect in a shared vector during static initialisation, and each
 * call builds a fresh dict that maps a function name to a dict of parameter name and annotation
 * text.
 */
#include "python/stub_types.hpp"

#include "python/args.hpp"
#include "python/registry.hpp"

namespace quillon::python {

// A function-local static exists before first use, so StubTypes objects in other files can append
// whatever their initialisation order.
std::vector<StubTable>& stub_tables() {
  static std::vector<StubTable> tables;
  return tables;
}

namespace {

constexpr Signature<0> sig_stub_types{"_stub_types"};

// {function: {parameter: annotation}} for every registered argument table.
PyObject* py_stub_types(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A one-slot buffer is used because an array cannot have zero length; bind_args only checks that
  // no argument was given.
  PyObject* bound[1];
  if (!bind_args(sig_stub_types.view(), args, nargs, kwnames, bound)) return nullptr;
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  for (const StubTable& t : stub_tables()) {
    PyObject* params = PyDict_New();
    if (params == nullptr || PyDict_SetItemString(out, t.function, params) < 0) {
      Py_XDECREF(params);
      Py_DECREF(out);
      return nullptr;
    }
    // params stays valid after this release because out holds a reference to it.
    Py_DECREF(params);  // `out` holds it
    for (const StubParam& p : t.params) {
      // The annotation is computed at call time, when Ref<T> class names are known.
      const std::string ann = p.annotation();
      PyObject* text = PyUnicode_FromStringAndSize(ann.data(), static_cast<Py_ssize_t>(ann.size()));
      if (text == nullptr || PyDict_SetItemString(params, p.name, text) < 0) {
        Py_XDECREF(text);
        Py_DECREF(out);
        return nullptr;
      }
      Py_DECREF(text);
    }
  }
  return out;
}

const PrivateRegistration registration{
    function_item(sig_stub_types.view(), py_stub_types,
                  "The stub's parameter types of the argument tables, for tools/gen_stubs.py."),
};

}  // namespace
}  // namespace quillon::python
