// What the two sessions share: the records they hand out (EngineEvent, PositionSnapshot), and
// the bodies of the methods that act on one kernel -- orders, closes, positions. A
// KernelSession's methods reach its one kernel; a PortfolioSession's take a leading
// `instrument` and reach that instrument's kernel. A Route says how, so each body is
// written once and both classes keep exactly the same checks, messages and results.
//
// A Route has: `Self` (the record behind the class), `Lead` (what comes before the method's
// own parameters: nothing, or the instrument index), `parse(sig, args, nargs, kwnames, lead,
// outs...)`, and `kernel(self, lead)` returning the kernel or null with the error raised
// (a finished session, an unknown instrument).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {

struct PositionSnapshot {
  std::optional<double> stop_price;
  std::optional<double> target_price;
  std::uint64_t position_id = 0;
  std::uint64_t entry_idx = 0;
  double entry_price = 0.0;
  double size = 0.0;
  std::int8_t direction = 1;
};

inline PositionSnapshot snapshot(const core::Position& p) {
  return {p.stop, p.target, p.id, p.entry_idx, p.entry_price, p.size, p.direction};
}

inline PyObject* id_list(const std::vector<std::uint64_t>& ids) {
  return list_of(ids, [](std::uint64_t id) { return to_py(id); });
}

// No leading argument.
struct NoLead {};

namespace ops {

template <class Route, const auto& Sig>
PyObject* submit_order(typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  typename Route::Lead lead{};
  std::string side, kind, client_id, tif = "gtc", offset_kind = "price";
  core::OrderRequest r;
  if (!Route::parse(Sig, args, nargs, kwnames, lead, side, kind, r.submitted_idx,
                    r.submitted_ts, client_id, r.units, r.size_frac, r.limit_price,
                    r.trigger_price, tif, r.expire_ns, r.stop_price, r.target_price, r.offset,
                    offset_kind, r.limit_offset, r.post_only, r.reduce_only, r.parent_id)) {
    return nullptr;
  }
  core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  r.side = side;
  r.kind = kind;
  r.client_id = std::move(client_id);
  r.tif = tif;
  r.offset_kind = offset_kind;
  return reply(k->submit_order(r), [](std::uint64_t id) { return to_py(id); });
}

template <class Route, const auto& Sig>
PyObject* link_oco(typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  typename Route::Lead lead{};
  std::vector<std::uint64_t> ids;
  if (!Route::parse(Sig, args, nargs, kwnames, lead, ids)) return nullptr;
  core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  k->link_oco(ids);
  return Py_NewRef(Py_None);
}

template <class Route, const auto& Sig>
PyObject* cancel_order(typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  typename Route::Lead lead{};
  std::uint64_t idx = 0, order_id = 0;
  if (!Route::parse(Sig, args, nargs, kwnames, lead, idx, order_id)) return nullptr;
  core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  return to_py(k->cancel_order(idx, order_id));
}

template <class Route, const auto& Sig>
PyObject* cancel_all_orders(typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  typename Route::Lead lead{};
  std::uint64_t idx = 0;
  if (!Route::parse(Sig, args, nargs, kwnames, lead, idx)) return nullptr;
  core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  return id_list(k->cancel_all_orders(idx));
}

template <class Route, const auto& Sig>
PyObject* modify_order(typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  typename Route::Lead lead{};
  std::uint64_t order_id = 0;
  core::OrderChange c;
  if (!Route::parse(Sig, args, nargs, kwnames, lead, order_id, c.units, c.size_frac,
                    c.limit_price, c.trigger_price)) {
    return nullptr;
  }
  // Checked before the lifecycle: the call is malformed whatever the session's state.
  if (c.units && c.size_frac) return raise(core::Error::units_and_fraction());
  core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  return to_py(k->modify_order(order_id, c));
}

template <class Route, const auto& Sig>
PyObject* request_close(typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  typename Route::Lead lead{};
  std::uint64_t position_id = 0;
  if (!Route::parse(Sig, args, nargs, kwnames, lead, position_id)) return nullptr;
  core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  k->request_close(position_id);
  return Py_NewRef(Py_None);
}

template <class Route, const auto& Sig>
PyObject* set_underlying_price(typename Route::Self& self, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  typename Route::Lead lead{};
  std::optional<double> price;
  if (!Route::parse(Sig, args, nargs, kwnames, lead, price)) return nullptr;
  core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  k->set_underlying_price(price);
  return Py_NewRef(Py_None);
}

// The ATR of every bar (one array, NaN where unknown), so the driver loop does not pass it
// to each step.
template <class Route, const auto& Sig>
PyObject* set_atr(typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  typename Route::Lead lead{};
  Series<double> atr;
  if (!Route::parse(Sig, args, nargs, kwnames, lead, atr)) return nullptr;
  core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  const std::span<const double> values = atr.span();
  k->set_atr_series(std::vector<double>(values.begin(), values.end()));
  return Py_NewRef(Py_None);
}

template <class Route, const auto& Sig>
PyObject* positions(const typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  typename Route::Lead lead{};
  if (!Route::parse(Sig, args, nargs, kwnames, lead)) return nullptr;
  const core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  return list_of(k->positions(), [](const core::Position& p) { return wrap(snapshot(p)); });
}

template <class Route, const auto& Sig>
PyObject* position(const typename Route::Self& self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  typename Route::Lead lead{};
  if (!Route::parse(Sig, args, nargs, kwnames, lead)) return nullptr;
  const core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  if (k->positions().empty()) return Py_NewRef(Py_None);
  return wrap(snapshot(k->positions().front()));
}

template <class Route, const auto& Sig>
PyObject* open_order_ids(const typename Route::Self& self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  typename Route::Lead lead{};
  if (!Route::parse(Sig, args, nargs, kwnames, lead)) return nullptr;
  const core::Kernel* k = Route::kernel(self, lead);
  if (k == nullptr) return nullptr;
  return id_list(k->open_order_ids());
}

}  // namespace ops

// Docstrings of the routed methods, shared by both classes.
inline constexpr char doc_submit_order[] =
    "Submit an order.\n\n"
    "`side` is `\"buy\"`/`\"sell\"`; `kind` is `\"market\"`, `\"limit\"`,\n"
    "`\"stop_market\"`, or `\"stop_limit\"`; `tif` is `\"gtc\"`, `\"day\"`,\n"
    "`\"gtd\"` (requires `expire_ns`), `\"ioc\"`, or `\"fok\"`. Exactly one of\n"
    "`units`/`size_frac` sizes an opening order; omit both to close the\n"
    "full position with a closing-side order. Returns the engine order id.";

}  // namespace quillon::python
