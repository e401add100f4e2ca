// Bindings of the step-driven single-instrument session: KernelSession, and the two small
// read-only classes it hands out, EngineEvent and PositionSnapshot. The session owns one
// execution kernel until finish(); every method converts its arguments, checks the
// lifecycle, calls the kernel and converts what comes back. Events are reported through the
// core's one converter (core/engine_event.hpp), which every session shares.
//
// `step` is the per-bar call of a Python driver loop: scalars in, the bar's events out. A
// bar on which nothing happens costs the argument conversion, the kernel step and one empty
// list; nothing else is allocated.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "config/config.hpp"
#include "core/core.hpp"
#include "core/engine_event.hpp"
#include "python/results.hpp"
#include "python/session_ops.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {
namespace {

namespace cfg = quillon::config;
using core::EventKind;
using core::Kernel;

// ---- the records behind the classes -------------------------------------------------------

// A session is active while it holds its kernel; finish() takes the kernel away.
struct Session {
  // Engaged from construction until finish(). Every method except finish reaches the kernel
  // through active(), which reports the empty state as an error.
  std::optional<Kernel> kernel;
};

using core::EngineEvent;


// ---- conversions --------------------------------------------------------------------------

using core::engine_event;

// The step's events as a new list of EngineEvent (empty when nothing happened).
PyObject* event_list(const Kernel& k) {
  // events() is read after both step and mark, so the list holds whatever the kernel recorded for
  // this bar; the list is sized to that count up front.
  const std::span<const core::Event> events = k.events();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(events.size()));
  // Returns directly on allocation failure (null, error set) and when there are no events, so a
  // quiet bar yields an empty list with no further work.
  if (list == nullptr || events.empty()) return list;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // engine_event turns the core event into an EngineEvent record, which wrap makes into a Python
    // object.
    PyObject* item = wrap(engine_event(k, events[i]));
    if (item == nullptr) {
      // Releasing the list also frees the items already stored; slots not yet filled are still
      // null.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The active kernel, or null with "session is finished; create a new one" raised.
Kernel* active(Session& s) {
  if (s.kernel) return &*s.kernel;
  raise(core::Error::session_finished());
  return nullptr;
}
// Const overload for the read-only methods, with the same check and error.
const Kernel* active(const Session& s) {
  if (s.kernel) return &*s.kernel;
  raise(core::Error::session_finished());
  return nullptr;
}

// The routed method bodies (python/session_ops.hpp) reach the session's one kernel.
struct SingleRoute {
  using Self = Session;
  using Lead = NoLead;
  // The lead is NoLead and is dropped, so KernelSession signatures start with the method's own
  // parameters.
  template <std::size_t N, class... Outs>
  static bool parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, NoLead&, Outs&... outs) {
    return python::parse(sig, args, nargs, kwnames, outs...);
  }
  // The lead is ignored: there is one kernel, reached through active().
  static Kernel* kernel(Session& s, NoLead) { return active(s); }
  static const Kernel* kernel(const Session& s, NoLead) { return active(s); }
};

// ---- constructor --------------------------------------------------------------------------

constexpr Signature<8> sig_KernelSession{
    "KernelSession",
    {{{"symbol", "ASSET"}, {"direction", 1}, {"config", none},
      {"instrument_config", none}, {"instrument", none}, {"oms_type", "netting"},
      {"account_type", "cash"}, {"leverage", 1.0}}}};

constexpr char doc_KernelSession[] =
    "Per-bar simulation session for one instrument.\n\n"
    "Drive it by calling `step` once per bar, in ascending order, then `finish` to\n"
    "obtain the standard backtest result. Only scalars cross the boundary per bar, so a\n"
    "Python driver loop pays one call per bar with no array allocation.";

// Arguments are parsed first. Direction, OMS type, account type and leverage are then validated
// before any kernel exists. The tradability of an explicit instrument is checked only after the
// kernel is built, and a failure there discards that kernel along with the local Session. Every
// failure returns nullopt with a Python error set.
std::optional<Session> new_session(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Initial values match the defaults in sig_KernelSession.
  std::string symbol = "ASSET";
  std::int64_t direction = 1;
  std::optional<Ref<cfg::BacktestConfig>> config;
  std::optional<Ref<cfg::InstrumentConfig>> instrument_config;
  std::optional<Ref<cfg::InstrumentSpec>> instrument;
  std::string oms_type = "netting";
  std::string account_type = "cash";
  double leverage = 1.0;
  if (!parse(sig_KernelSession, args, nargs, kwnames, symbol, direction, config,
             instrument_config, instrument, oms_type, account_type, leverage)) {
    return std::nullopt;
  }
  // Raises the error and yields nullopt, so each check below is a single return.
  const auto fail = [](core::Error e) -> std::optional<Session> {
    raise(e);
    return std::nullopt;
  };
  // Only 1 and -1 pass; 0 or 2, for example, raise invalid_direction.
  if (direction != 1 && direction != -1) return fail(core::Error::invalid_direction(direction));
  core::OmsType oms = core::OmsType::Netting;
  // Exact string comparison: "netting" and "hedging" are the only accepted values, so "Hedging" is
  // rejected.
  if (oms_type == "hedging") {
    oms = core::OmsType::Hedging;
  } else if (oms_type != "netting") {
    return fail(core::Error::unknown_oms_type(oms_type));
  }
  core::AccountType account = core::AccountType::cash();
  // leverage is examined only for a margin account; a cash account ignores it, whatever its value.
  if (account_type == "margin") {
    // NaN is not > 0 either.
    if (!(leverage > 0.0)) return fail(core::Error::non_positive_leverage());
    // Leverage 2.0 gives AccountType::margin(2.0); leverage 0.0 or -1.0 has already raised above.
    account = core::AccountType::margin(leverage);
  } else if (account_type != "cash") {
    return fail(core::Error::unknown_account_type(account_type));
  }
  // Read once: later changes to the Python objects never reach this session.
  core::KernelSetup setup;
  // Without a config, settings come from a default-constructed BacktestConfig; **config unwraps
  // the optional and then the Ref.
  setup.settings = cfg::engine_settings(config ? **config : cfg::BacktestConfig{});
  setup.symbol = symbol;
  setup.direction = static_cast<std::int8_t>(direction);
  // Left at KernelSetup's own value when no instrument_config is given.
  if (instrument_config) setup.instrument_config = **instrument_config;
  setup.oms = oms;
  setup.account = account;
  setup.record_timestamps = true;
  Session s;
  // The setup is moved into the kernel and is not read after this line.
  s.kernel.emplace(std::move(setup));
  if (instrument) {
    const cfg::InstrumentSpec& spec = **instrument;
    // The error carries the symbol and the spec's kind name; returning here drops s and its
    // kernel.
    if (!cfg::tradable(spec)) {
      return fail(core::Error::not_tradable(symbol, cfg::kind_variant_name(spec.kind)));
    }
    s.kernel->install_instrument(spec);
  }
  return s;
}

// ---- step ---------------------------------------------------------------------------------

constexpr Signature<13> sig_step{
    "KernelSession.step",
    {{{"idx"}, {"timestamp"}, {"open"}, {"high"}, {"low"}, {"close"}, {"volume"},
      {"entry", false}, {"exit", false}, {"atr", 0.0}, {"size_mult", none},
      {"stop_price", none}, {"target_price", none}}}};

// Arguments are parsed before the lifecycle check, so a malformed call raises its parse error even
// on a finished session. The bar goes through step, then through mark with the same idx and bar,
// and the events the kernel recorded are returned.
PyObject* py_step(Session& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint64_t idx = 0;
  core::Bar bar;
  // Intents the caller omits keep the signature's defaults: no entry, no exit, atr 0.0, and no
  // size multiple, stop or target.
  core::Intents intents;
  if (!parse(sig_step, args, nargs, kwnames, idx, bar.timestamp, bar.open, bar.high, bar.low,
             bar.close, bar.volume, intents.entry, intents.exit, intents.atr, intents.size_mult,
             intents.stop_price, intents.target_price)) {
    return nullptr;
  }
  Kernel* k = active(self);
  if (k == nullptr) return nullptr;
  k->step(idx, bar, intents);
  k->mark(idx, bar);
  return event_list(*k);
}

// ---- orders -------------------------------------------------------------------------------

constexpr Signature<19> sig_submit_order{
    "KernelSession.submit_order",
    {{{"side"}, {"kind"}, {"submitted_idx"}, {"submitted_ts"}, {"client_id"},
      {"units", none}, {"size_frac", none}, {"limit_price", none},
      {"trigger_price", none}, {"tif", "gtc"}, {"expire_ns", none},
      {"stop_price", none}, {"target_price", none}, {"offset", none},
      {"offset_kind", "price"}, {"limit_offset", 0.0}, {"post_only", false},
      {"reduce_only", false}, {"parent_id", none}}}};


constexpr Signature<1> sig_link_oco{"KernelSession.link_oco", {{{"order_ids"}}}};

// idx comes before order_id here, matching the parse order in ops::cancel_order.
constexpr Signature<2> sig_cancel_order{"KernelSession.cancel_order",
                                        {{{"idx"}, {"order_id"}}}};

constexpr Signature<1> sig_cancel_all_orders{"KernelSession.cancel_all_orders", {{{"idx"}}}};

constexpr Signature<5> sig_modify_order{
    "KernelSession.modify_order",
    {{{"order_id"}, {"units", none}, {"size_frac", none}, {"limit_price", none},
      {"trigger_price", none}}}};

constexpr Signature<0> sig_open_order_ids{"KernelSession.open_order_ids"};
// Parses, checks the lifecycle, then returns the kernel's open order ids as a list of Python ints.
PyObject* py_open_order_ids(const Session& self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  if (!parse(sig_open_order_ids, args, nargs, kwnames)) return nullptr;
  const Kernel* k = active(self);
  if (k == nullptr) return nullptr;
  return id_list(k->open_order_ids());
}

// ---- TWAP ---------------------------------------------------------------------------------

constexpr Signature<8> sig_submit_twap{
    "KernelSession.submit_twap",
    {{{"units"}, {"side"}, {"slices"}, {"interval_ns"}, {"submitted_idx"}, {"submitted_ts"},
      {"client_id"}, {"reduce_only", false}}}};
// The side text is turned into core's side value before the kernel is reached. On success, reply
// hands the new schedule id to the lambda, which returns it as a Python int.
PyObject* py_submit_twap(Session& self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  double units = 0.0;
  std::string side, client_id;
  std::uint32_t slices = 0;
  std::int64_t interval_ns = 0, submitted_ts = 0;
  std::uint64_t submitted_idx = 0;
  bool reduce_only = false;
  if (!parse(sig_submit_twap, args, nargs, kwnames, units, side, slices, interval_ns,
             submitted_idx, submitted_ts, client_id, reduce_only)) {
    return nullptr;
  }
  // The side is checked before the lifecycle, the rest after it.
  const auto parsed = core::parse_side(side);
  if (!parsed) return raise(core::Error::twap_side(side));
  Kernel* k = active(self);
  if (k == nullptr) return nullptr;
  return reply(k->submit_twap(units, *parsed, slices, interval_ns, submitted_idx, submitted_ts,
                              std::move(client_id), reduce_only),
               [](std::uint64_t id) { return to_py(id); });
}

// algo_id comes first and idx second, the reverse of cancel_order's order.
constexpr Signature<2> sig_cancel_twap{"KernelSession.cancel_twap", {{{"algo_id"}, {"idx"}}}};
PyObject* py_cancel_twap(Session& self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::uint64_t algo_id = 0, idx = 0;
  if (!parse(sig_cancel_twap, args, nargs, kwnames, algo_id, idx)) return nullptr;
  Kernel* k = active(self);
  if (k == nullptr) return nullptr;
  return to_py(k->cancel_twap(algo_id, idx));
}

// ---- positions ----------------------------------------------------------------------------

template <bool (Kernel::*Set)(std::optional<std::uint64_t>, std::optional<double>),
          const auto& Sig>
PyObject* py_set_level(Session& self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // One body for set_stop_price and set_target_price: Set is the kernel setter and Sig its
  // signature, both taking the price first and an optional position_id second.
  std::optional<double> price;
  std::optional<std::uint64_t> position_id;
  if (!parse(Sig, args, nargs, kwnames, price, position_id)) return nullptr;
  Kernel* k = active(self);
  if (k == nullptr) return nullptr;
  // A false return from the setter is raised as an unknown-position error carrying the requested
  // id; otherwise the method returns None.
  if (!(k->*Set)(position_id, price)) return raise(core::Error::unknown_position(*position_id));
  return Py_NewRef(Py_None);
}
// Leaving position_id as None passes an empty optional to the kernel setter.
constexpr Signature<2> sig_set_stop_price{"KernelSession.set_stop_price",
                                          {{{"price"}, {"position_id", none}}}};
constexpr Signature<2> sig_set_target_price{"KernelSession.set_target_price",
                                            {{{"price"}, {"position_id", none}}}};

constexpr Signature<1> sig_request_close{"KernelSession.request_close", {{{"position_id"}}}};

// price defaults to None, so a call with no argument passes an empty optional to the kernel.
constexpr Signature<1> sig_set_underlying_price{"KernelSession.set_underlying_price",
                                                {{{"price", none}}}};

constexpr Signature<1> sig_set_atr{"KernelSession.set_atr", {{{"atr"}}}};

constexpr Signature<0> sig_positions{"KernelSession.positions"};

constexpr Signature<0> sig_position{"KernelSession.position"};

// One body for the scalar readers below: Sig accepts no arguments, and Read converts one value
// taken from the active kernel.
template <const auto& Sig, PyObject* (*Read)(const Kernel&)>
PyObject* py_read(const Session& self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  if (!parse(Sig, args, nargs, kwnames)) return nullptr;
  const Kernel* k = active(self);
  if (k == nullptr) return nullptr;
  return Read(*k);
}
constexpr Signature<0> sig_is_in_position{"KernelSession.is_in_position"};
constexpr Signature<0> sig_cash{"KernelSession.cash"};
constexpr Signature<0> sig_equity{"KernelSession.equity"};
constexpr Signature<0> sig_free_capital{"KernelSession.free_capital"};
// True when at least one position is open, whatever its direction.
PyObject* read_in_position(const Kernel& k) { return to_py(!k.positions().empty()); }
PyObject* read_cash(const Kernel& k) { return to_py(k.cash()); }
PyObject* read_equity(const Kernel& k) { return to_py(k.equity()); }
PyObject* read_free_capital(const Kernel& k) { return to_py(k.free_capital()); }

// ---- finish -------------------------------------------------------------------------------

constexpr Signature<0> sig_finish{"KernelSession.finish"};
// finish checks the kernel itself instead of calling active(), so a second call raises
// session_already_finished rather than the finished-session error the other methods raise.
PyObject* py_finish(Session& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse(sig_finish, args, nargs, kwnames)) return nullptr;
  if (!self.kernel) return raise(core::Error::session_already_finished());
  // Finished before the work starts, so that a failure below still leaves it finished.
  Kernel kernel = std::move(*self.kernel);
  // Moving out of the optional leaves it engaged with a moved-from kernel; reset empties it, so
  // active() and a repeated finish see the session as finished.
  self.kernel.reset();
  // result_object converts the kernel's final result; the local kernel is destroyed when this
  // returns.
  return result_object(kernel.finish());
}

// ---- the classes --------------------------------------------------------------------------

PyTypeObject* build_session() {
  // Function-local static, built on the first call. The constructor is new_session, and each ops::
  // method is instantiated with SingleRoute and its own signature object.
  static ClassDef<Session> def("KernelSession", doc_KernelSession);
  return def.constructor<new_session>(sig_KernelSession.view())
      .method<py_step>(
          sig_step.view(),
          "Advance the session by one bar.\n\n"
          "`entry`/`exit` carry the strategy's order intents for this bar;\n"
          "`stop_price`/`target_price` optionally pin explicit exit levels for an\n"
          "entry opened on this bar, overriding the configured stop/target models.")
      .method<ops::submit_order<SingleRoute, sig_submit_order>>(
          sig_submit_order.view(),
          doc_submit_order)
      .method<ops::link_oco<SingleRoute, sig_link_oco>>(sig_link_oco.view(),
                           "Put working orders in one one-cancels-other group.")
      .method<ops::cancel_order<SingleRoute, sig_cancel_order>>(sig_cancel_order.view(),
                               "Cancel a working order; `false` for unknown/finished ids.")
      .method<ops::cancel_all_orders<SingleRoute, sig_cancel_all_orders>>(sig_cancel_all_orders.view(),
                                    "Cancel every working order, returning canceled ids.")
      .method<ops::modify_order<SingleRoute, sig_modify_order>>(sig_modify_order.view(),
                               "Replace a working order's prices and/or quantity.")
      .method<py_open_order_ids>(sig_open_order_ids.view(),
                                 "Ids of all non-terminal orders, in submission order.")
      .method<py_submit_twap>(sig_submit_twap.view(), "Register a TWAP schedule; returns its id.")
      .method<py_cancel_twap>(sig_cancel_twap.view(),
                              "Stop a schedule and cancel the slices it has working.")
      .method<py_set_level<&Kernel::set_stop, sig_set_stop_price>>(
          sig_set_stop_price.view(),
          "Overwrite a position's stop price; no-op when flat.\n\n"
          "Without `position_id` targets the earliest open position.")
      .method<py_set_level<&Kernel::set_target, sig_set_target_price>>(
          sig_set_target_price.view(), "Overwrite a position's target price; no-op when flat.")
      .method<ops::request_close<SingleRoute, sig_request_close>>(sig_request_close.view(),
                                "Request a close of a specific position on the next step.")
      .method<ops::set_atr<SingleRoute, sig_set_atr>>(
          sig_set_atr.view(),
          "Hand over the ATR of every bar, for ATR-based stops and targets.\n\n"
          "A step whose `atr` is 0 (the default) reads the value at its `idx`\n"
          "instead; a bar past the end of the array has none.")
      .method<ops::set_underlying_price<SingleRoute, sig_set_underlying_price>>(
          sig_set_underlying_price.view(),
          "Set the underlying price used to settle options at expiry.\n\n"
          "An option's own bars carry the option's price, so intrinsic value\n"
          "needs the underlying from somewhere else. Without it, contracts\n"
          "settle at their own close.")
      .method<ops::positions<SingleRoute, sig_positions>>(sig_positions.view(),
                            "Read-only views of every open position, in opening order.")
      .method<ops::position<SingleRoute, sig_position>>(sig_position.view(),
                           "Read-only view of the earliest open position, or `None` when flat.")
      .method<py_read<sig_is_in_position, read_in_position>>(
          sig_is_in_position.view(), "Whether a position is currently open.")
      .method<py_read<sig_cash, read_cash>>(sig_cash.view(), "Current uninvested cash.")
      .method<py_read<sig_equity, read_equity>>(
          sig_equity.view(), "Mark-to-market equity after the most recent step.")
      .method<py_read<sig_free_capital, read_free_capital>>(
          sig_free_capital.view(), "Cash not locked as margin (margin mode); all cash otherwise.")
      .method<py_finish>(sig_finish.view(),
                         "Force-close any open position and compute final metrics.\n\n"
                         "Consumes the session; further calls raise.")
      .build();
}

// The kind is returned as its text name from core::event_kind_text, the same text the repr shows.
PyObject* get_kind(const EngineEvent& e) { return to_py(core::event_kind_text(e.kind)); }
PyObject* get_trade(const EngineEvent& e) {
  // None for events without a trade; otherwise the trade is converted on each access.
  return e.trade ? trade_object(*e.trade) : Py_NewRef(Py_None);
}
PyObject* get_reject_reason(const EngineEvent& e) {
  // An empty reason string is reported as None.
  return e.reject_reason.empty() ? Py_NewRef(Py_None) : to_py(e.reject_reason);
}

std::string event_repr(const EngineEvent& e) {
  // Only kind and idx appear in the repr; the optional fields are left out.
  return common::fill("EngineEvent(kind={}, idx={})", core::event_kind_text(e.kind), e.idx);
}

// Every attribute is read-only: plain fields go through readonly, while kind, trade and
// reject_reason go through getters that convert on each access.
PyTypeObject* build_event() {
  static ClassDef<EngineEvent> def(
      "EngineEvent",
      "One observable outcome of a session step.\n\n"
      "`kind` is `\"entered\"`, `\"exited\"`, `\"entry_rejected\"`, or one of the\n"
      "order-lifecycle kinds (`\"order_accepted\"`, `\"order_triggered\"`,\n"
      "`\"order_filled\"`, `\"order_canceled\"`, `\"order_expired\"`,\n"
      "`\"order_rejected\"`); the optional fields are populated according to the\n"
      "kind.");
  return def.getter<get_kind>("kind")
      .readonly<&EngineEvent::idx>("idx")
      .readonly<&EngineEvent::price>("price", "Fill price, for `entered`/`order_filled` events.")
      .readonly<&EngineEvent::size>("size", "Position size, for `entered`/`order_filled` events.")
      .readonly<&EngineEvent::direction>(
          "direction", "Trade direction (1 long, -1 short), for `entered` events.")
      .getter<get_trade>("trade", "Completed trade, for `exited` events.")
      .getter<get_reject_reason>(
          "reject_reason", "Refusal reason, for `entry_rejected`/`order_rejected` events.")
      .readonly<&EngineEvent::order_id>("order_id", "Engine order id, for `order_*` events.")
      .readonly<&EngineEvent::client_order_id>(
          "client_order_id", "Caller-supplied order identifier, for `order_*` events.")
      .repr<event_repr>()
      .build();
}

// Widened from int8 so that Python receives a plain integer.
PyObject* get_direction(const PositionSnapshot& p) {
  return to_py(static_cast<std::int32_t>(p.direction));
}

std::string snapshot_repr(const PositionSnapshot& p) {
  return common::fill("PositionSnapshot(entry_idx={}, entry_price={}, size={}, direction={})",
                      p.entry_idx, common::fixed2(p.entry_price), common::fixed2(p.size),
                      static_cast<int>(p.direction));
}

// The attributes mirror the PositionSnapshot record that snapshot copies out of a core position;
// stop_price and target_price are optionals.
PyTypeObject* build_snapshot() {
  static ClassDef<PositionSnapshot> def("PositionSnapshot",
                                        "Read-only view of the session's open position.");
  return def
      .readonly<&PositionSnapshot::position_id>("position_id",
                                                "Ledger position id, unique within a session.")
      .readonly<&PositionSnapshot::entry_idx>("entry_idx")
      .readonly<&PositionSnapshot::entry_price>("entry_price")
      .readonly<&PositionSnapshot::size>("size")
      .getter<get_direction>("direction", "1 for long, -1 for short.")
      .readonly<&PositionSnapshot::stop_price>("stop_price")
      .readonly<&PositionSnapshot::target_price>("target_price")
      .repr<snapshot_repr>()
      .build();
}

// Registers the three classes of this file. EngineEvent and PositionSnapshot get no constructor,
// so Python obtains them only from session methods.
const Registration registration{
    class_item("KernelSession", build_session),
    class_item("EngineEvent", build_event),
    class_item("PositionSnapshot", build_snapshot),
};

}  // namespace
}  // namespace quillon::python
