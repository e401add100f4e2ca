#include "python/gil.hpp"

namespace quillon::python {

SignalWatch::SignalWatch() : state_(PyThreadState_Get()), cancel_(&SignalWatch::poll, this) {}

SignalWatch::~SignalWatch() {
  // Only a call that bailed out before raised() leaves an exception here; dropping it is
  // what that call's own exception already does to it.
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool SignalWatch::poll(void* self) noexcept {
  auto* watch = static_cast<SignalWatch*>(self);
  if (watch->type_ != nullptr) return true;
  PyEval_RestoreThread(watch->state_);
  const bool stop = PyErr_CheckSignals() != 0;
  if (stop) {
    // Kept aside while the lock is released again; the thread's error indicator stays
    // clear for whatever else runs on it before the call returns.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised = PyErr_GetRaisedException();
    watch->type_ = raised != nullptr ? Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised)))
                                     : nullptr;
    watch->value_ = raised;
#else
    PyErr_Fetch(&watch->type_, &watch->value_, &watch->traceback_);
#endif
  }
  PyEval_SaveThread();
  return stop;
}

bool SignalWatch::raised() {
  if (type_ == nullptr) return false;
#if PY_VERSION_HEX >= 0x030C0000
  Py_DECREF(type_);
  PyErr_SetRaisedException(value_);
#else
  PyErr_Restore(type_, value_, traceback_);
#endif
  type_ = value_ = traceback_ = nullptr;
  return true;
}

}  // namespace quillon::python
