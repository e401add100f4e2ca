// Running native work with the interpreter lock released. While the lock is released other
// Python threads run, and any of them may resize, overwrite or free an array or object the
// caller passed in; so the work may touch only what the call owns. That rule is checked by
// the compiler rather than left to review:
//
//   - the work is a lambda without captures (it converts to a plain function pointer), so
//     it cannot reach the call's locals, a borrowed Series among them, behind the check;
//   - everything it gets is handed over explicitly and must be owned: a Series (which may
//     read the caller's array in place), a Ref (a borrow of a Python object), a raw pointer,
//     a span or a string_view (views of memory someone else may own) do not compile.
//
//   common::Buffer<double> prices;                      // an owned copy
//   auto out = without_gil([](const common::Buffer<double>& p) { return work(p); }, prices);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/worker_pool.hpp"
#include "python/classdef.hpp"
#include "python/numpy_bridge.hpp"
#include "python/python_api.hpp"

namespace quillon::python {

namespace detail {

template <class T>
inline constexpr bool views_foreign_memory = std::is_pointer_v<T>;
template <class T>
inline constexpr bool views_foreign_memory<Series<T>> = true;
template <class T>
inline constexpr bool views_foreign_memory<Ref<T>> = true;
template <class T, std::size_t E>
inline constexpr bool views_foreign_memory<std::span<T, E>> = true;
template <class C, class Tr>
inline constexpr bool views_foreign_memory<std::basic_string_view<C, Tr>> = true;
template <class T>
inline constexpr bool views_foreign_memory<std::optional<T>> = views_foreign_memory<T>;

}  // namespace detail

// A value the work may use with the interpreter lock released.
template <class T>
concept OwnedInput = !detail::views_foreign_memory<std::remove_cvref_t<T>>;

// `fn(inputs...)` with the interpreter lock released, taken back before returning (also
// when fn throws, e.g. std::bad_alloc, which the caller's guard then reports).
template <class F, OwnedInput... Inputs>
  requires std::is_convertible_v<F, std::invoke_result_t<F, Inputs&...> (*)(Inputs&...)>
auto without_gil(F fn, Inputs&... inputs) -> std::invoke_result_t<F, Inputs&...> {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  return fn(inputs...);
}

// Pooled work that Ctrl-C can stop. The workers run without the interpreter lock and cannot
// look at signals; the calling thread, which only waits for them, takes the lock back for a
// moment at the token's interval and lets the interpreter run its signal handlers. A
// handler that raises (KeyboardInterrupt, by default) stops the work: the pool claims no
// further item and the exception is kept until the call has the lock again.
//
//   SignalWatch watch;                               // with the lock held
//   auto out = without_gil([](const Job& j, common::Cancellation& c) { ... }, job,
//                          watch.token());
//   if (watch.raised()) return nullptr;              // the handler's exception is set
//
// A handler that does not raise lets the work go on. Outside the main thread the interpreter
// runs no handlers, so nothing stops there.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  common::Cancellation& token() { return cancel_; }

  // With the lock held, after the work: whether a handler raised while it ran; if so its
  // exception is the current one again, for the call to return.
  bool raised();

 private:
  static bool poll(void* self) noexcept;

  PyThreadState* state_;
  PyObject* type_ = nullptr;  // what the handler raised, owned until raised() hands it back
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  common::Cancellation cancel_;
};

// The rule itself, checked where it is written.
static_assert(OwnedInput<common::Buffer<double>> && OwnedInput<std::vector<std::int64_t>>);
static_assert(!OwnedInput<Series<double>> && !OwnedInput<const Series<std::int64_t>&>);
static_assert(!OwnedInput<std::optional<Series<double>>> && !OwnedInput<std::span<const double>>);
static_assert(!OwnedInput<const double*> && !OwnedInput<std::string_view>);

}  // namespace quillon::python
