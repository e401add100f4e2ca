/*
 * Creates the module's InternalError class once per process, adds it to a module, and raises it,
 * falling back to SystemError while the class does not exist yet.
 */
#include "python/py_errors.hpp"

namespace quillon::python {
namespace {
PyObject* g_internal_error = nullptr;
}

PyObject* internal_error_type() { return g_internal_error; }

bool create_internal_error_type(PyObject* module) {
  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewExceptionWithDoc(
        "_quillon.InternalError",
        "A broken internal invariant, one no argument can cause. Derives from BaseException\n"
        "so `except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
    if (g_internal_error == nullptr) return false;
  }
  // PyModule_AddObject takes over this reference only when it succeeds, so the global keeps its
  // own reference; when it fails, the extra one is released here.
  Py_INCREF(g_internal_error);
  if (PyModule_AddObject(module, "InternalError", g_internal_error) < 0) {
    Py_DECREF(g_internal_error);
    return false;
  }
  return true;
}

PyObject* raise_internal(const std::string& message) {
  PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, message.c_str());
  return nullptr;
}

}  // namespace quillon::python
