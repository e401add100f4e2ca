// Bindings of the multi-instrument session: PortfolioSession and the two result classes it
// hands out at the end, PortfolioResult and InstrumentSummary. The session owns its kernels,
// schedule and ledger; every method converts its arguments, checks them in their fixed
// order, calls the core and converts what comes back. The methods that act on one kernel
// share their bodies with KernelSession's (python/session_ops.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "config/config.hpp"
#include "core/core.hpp"
#include "portfolio/schedule.hpp"
#include "portfolio/session.hpp"
#include "python/fields.hpp"
#include "python/record_state.hpp"
#include "python/results.hpp"
#include "python/session_ops.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {

// Describes each InstrumentSummary field once for two readers: add_field_properties in
// build_summary turns the rows into read-only Python properties, and the summary's
// encode_state/decode_state below go through encode_fields/decode_fields with the same rows.
template <>
struct RecordFields<metrics::InstrumentSummary> {
  using S = metrics::InstrumentSummary;
  // Every row is tagged kResultField. Only rejected_entries passes a docstring, after a null third
  // argument, so the other three properties carry no help text of their own.
  static constexpr auto fields = std::make_tuple(
      Field<&S::symbol>{"symbol", kResultField}, Field<&S::trades>{"trades", kResultField},
      Field<&S::pnl>{"pnl", kResultField},
      Field<&S::rejected_entries>{
          "rejected_entries", kResultField, nullptr,
          "Entries refused because the portfolio was at its limit or halted."});
};

namespace {

namespace cfg = quillon::config;
using portfolio::PortfolioSession;
using Outcome = metrics::PortfolioOutcome;
using Summary = metrics::InstrumentSummary;

// ---- routing ------------------------------------------------------------------------------

// The session's kernel for an instrument index, or null with the error raised: a finished
// session first, then an index that was never registered.
core::Kernel* routed(PortfolioSession& s, std::uint64_t instrument) {
  // The lifecycle is checked before the index, so a finished session reports session_finished even
  // when the index was never registered.
  if (s.finished()) {
    raise(core::Error::session_finished());
    return nullptr;
  }
  // kernel() returns a result that holds either the kernel pointer or the core error for an
  // unregistered index. That error is raised as it stands.
  auto k = s.kernel(instrument);
  if (!k.ok()) {
    raise(k.error());
    return nullptr;
  }
  return k.value();
}
// The const overload forwards to the mutable one so both share one order of checks. The caller
// only ever gets a const pointer back.
const core::Kernel* routed(const PortfolioSession& s, std::uint64_t instrument) {
  return routed(const_cast<PortfolioSession&>(s), instrument);
}

// The routing policy handed as R to the ops:: templates from session_ops.hpp. Those templates read
// the leading instrument index through parse and reach that instrument's kernel through kernel, so
// the kernel methods can share bodies with KernelSession.
struct InstrumentRoute {
  using Self = PortfolioSession;
  using Lead = std::uint64_t;
  // Forwards to the generic parser with the instrument index as the first output. For this to
  // work, every signature used with this route must list "instrument" as its first parameter, as
  // each routed sig_ below does.
  template <std::size_t N, class... Outs>
  static bool parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::uint64_t& instrument, Outs&... outs) {
    return python::parse(sig, args, nargs, kwnames, instrument, outs...);
  }
  // Returns null with a Python error raised when the session is finished or the index is unknown.
  // The ops templates can then stop at once.
  static core::Kernel* kernel(PortfolioSession& s, std::uint64_t i) { return routed(s, i); }
  static const core::Kernel* kernel(const PortfolioSession& s, std::uint64_t i) {
    return routed(s, i);
  }
};

// The checks every schedule method makes after its own: the lifecycle, then the index.
bool usable(PortfolioSession& s, std::uint64_t instrument) {
  // True only when the session is not finished and the index names a registered kernel. The kernel
  // pointer itself is dropped, because schedule methods address the instrument by index.
  return routed(s, instrument) != nullptr;
}
// The lifecycle-only check, for methods that name no instrument: seal, remaining, the
// pending-event readers, apply_current and the account readers.
bool active(const PortfolioSession& s) {
  if (!s.finished()) return true;
  raise(core::Error::session_finished());
  return false;
}

// Turns each SessionEvent into a Python object. core::engine_event gets the kernel looked up by
// the instrument index recorded in the event, through kernel_at rather than routed.
PyObject* event_objects(const PortfolioSession& s,
                        const std::vector<portfolio::SessionEvent>& events) {
  return list_of(events, [&](const portfolio::SessionEvent& e) {
    // The result has one element per event, in the order apply_current returned them. An empty
    // vector gives an empty list.
    return wrap(core::engine_event(s.kernel_at(e.instrument), e.event));
  });
}

// ---- constructor --------------------------------------------------------------------------

constexpr Signature<3> sig_PortfolioSession{
    "PortfolioSession",
    {{{"config", none}, {"account_type", "cash"}, {"leverage", 1.0}}}};

constexpr char doc_PortfolioSession[] =
    "Multi-instrument session over deterministically merged bar streams.\n\n"
    "One shared account funds every instrument. With `account_type=\"margin\"`\n"
    "they also share one pool of locked initial margin, so leverage applies\n"
    "portfolio-wide and a margin call halts all instruments at once.\n\n"
    "Protocol: `add_instrument` + `set_bars` per symbol, `seal()`, then loop\n"
    "`current()` / `apply_current(...)` to completion and `finish()`.";

// Builds the session value that ClassDef's constructor stores. On any error it raises and returns
// nullopt. Example: account_type="margin" with leverage=0 raises non_positive_leverage, and
// account_type="Margin" raises unknown_account_type, because the comparison is exact.
std::optional<PortfolioSession> new_portfolio_session(PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  std::optional<Ref<cfg::BacktestConfig>> config;
  std::string account_type = "cash";
  double leverage = 1.0;
  // A failed parse ends construction here, before any account type is chosen.
  if (!parse(sig_PortfolioSession, args, nargs, kwnames, config, account_type, leverage)) {
    return std::nullopt;
  }
  // Cash is the default, and leverage is read only for margin. So account_type="cash" with
  // leverage=5.0 still builds a plain cash account.
  core::AccountType account = core::AccountType::cash();
  if (account_type == "margin") {
    // Written as !(leverage > 0.0) so that NaN is refused together with zero and negative values.
    if (!(leverage > 0.0)) {
      raise(core::Error::non_positive_leverage());
      return std::nullopt;
    }
    account = core::AccountType::margin(leverage);
  } else if (account_type != "cash") {
    raise(core::Error::unknown_account_type(account_type));
    return std::nullopt;
  }
  // Read once: later changes to the Python object never reach this session.
  return PortfolioSession(config ? **config : cfg::BacktestConfig{}, account);
}

// ---- registration -------------------------------------------------------------------------

constexpr Signature<5> sig_add_instrument{
    "PortfolioSession.add_instrument",
    {{{"symbol"}, {"direction", 1}, {"instrument_config", none}, {"instrument", none},
      {"oms_type", "netting"}}}};
// Registers one instrument and returns the uint32 index that every routed method takes as
// "instrument". A failing core result is raised through reply instead of being converted.
PyObject* py_add_instrument(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::string symbol, oms_type = "netting";
  std::int64_t direction = 1;
  std::optional<Ref<cfg::InstrumentConfig>> instrument_config;
  std::optional<Ref<cfg::InstrumentSpec>> instrument;
  if (!parse(sig_add_instrument, args, nargs, kwnames, symbol, direction, instrument_config,
             instrument, oms_type)) {
    return nullptr;
  }
  // The instrument config is copied into the optional by value, so later edits to the Python
  // config object do not reach the session.
  std::optional<cfg::InstrumentConfig> ic;
  if (instrument_config) ic = **instrument_config;
  // The spec is passed as a pointer into the object held by the parsed Ref, or as null when no
  // spec was given. symbol and ic are moved in because nothing here uses them afterwards.
  return reply(self.add_instrument(std::move(symbol), direction, std::move(ic),
                                   instrument ? &**instrument : nullptr, oms_type),
               [](std::uint32_t index) { return to_py(index); });
}

// ---- attaching and pushing data -----------------------------------------------------------

constexpr Signature<7> sig_set_bars{
    "PortfolioSession.set_bars",
    {{{"instrument"}, {"timestamps"}, {"open"}, {"high"}, {"low"}, {"close"}, {"volume"}}}};
// Checks run in a fixed order: parse, equal column lengths, then lifecycle and index. Example:
// three timestamps with a two-element volume raise bar_lengths, even on a finished session.
PyObject* py_set_bars(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  std::uint64_t instrument = 0;
  Series<std::int64_t> ts;
  Series<double> open, high, low, close, volume;
  if (!parse(sig_set_bars, args, nargs, kwnames, instrument, ts, open, high, low, close,
             volume)) {
    return nullptr;
  }
  // The timestamps set the row count, and every other column must match it.
  const std::size_t n = ts.size();
  if (open.size() != n || high.size() != n || low.size() != n || close.size() != n ||
      volume.size() != n) {
    return raise(core::Error::bar_lengths());
  }
  // Only reached when all six columns agree, so a length error is never hidden behind a routing
  // error.
  if (!usable(self, instrument)) return nullptr;
  // One Bar per row, built from column i of each series. With n=0 an empty vector is handed to the
  // schedule.
  std::vector<common::Bar> bars(n);
  for (std::size_t i = 0; i < n; ++i) {
    bars[i] = common::Bar{ts[i], open[i], high[i], low[i], close[i], volume[i]};
  }
  // Indices are issued by add_instrument as uint32, and usable has just confirmed that this one is
  // registered. The bar vector is moved into the schedule.
  self.schedule().set_bars(static_cast<std::uint32_t>(instrument), std::move(bars));
  return Py_NewRef(Py_None);
}

constexpr Signature<7> sig_set_ticks{
    "PortfolioSession.set_ticks",
    {{{"instrument"}, {"timestamps"}, {"ltp"}, {"bid", none}, {"ask", none},
      {"buy_qty_delta", none}, {"sell_qty_delta", none}}}};
// Timestamps and ltp are required; bid, ask and the two quantity deltas may be omitted. Present
// optional columns are checked first, then ltp, then lifecycle and index. All checks finish before
// anything is moved.
PyObject* py_set_ticks(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::uint64_t instrument = 0;
  portfolio::TickColumns t;
  std::optional<common::Buffer<double>> bid, ask, buy, sell;
  if (!parse(sig_set_ticks, args, nargs, kwnames, instrument, t.timestamps, t.ltp, bid, ask,
             buy, sell)) {
    return nullptr;
  }
  const std::size_t n = t.timestamps.size();
  // Absent columns are skipped here, since they are later built at length n.
  for (const auto* column : {&bid, &ask, &buy, &sell}) {
    if (*column && (*column)->size() != n) return raise(core::Error::tick_lengths());
  }
  if (t.ltp.size() != n) return raise(core::Error::tick_lengths());
  if (!usable(self, instrument)) return nullptr;
  // Absent columns are zeros.
  const auto column = [n](std::optional<common::Buffer<double>>& given) {
    if (given) return std::move(*given);
    common::Buffer<double> zeros(n);
    // Each element is zeroed explicitly rather than relying on how Buffer(n) initialises its
    // storage.
    for (double& z : zeros) z = 0.0;
    return zeros;
  };
  // After these calls the optionals hold moved-from buffers and are not read again.
  t.bid = column(bid);
  t.ask = column(ask);
  t.buy_qty_delta = column(buy);
  t.sell_qty_delta = column(sell);
  // The whole TickColumns, timestamps and ltp included, is moved into the schedule for this
  // instrument.
  self.schedule().set_ticks(static_cast<std::uint32_t>(instrument), std::move(t));
  return Py_NewRef(Py_None);
}

// One side of a snapshot row: the caller's levels, then the depth-level rule.
void fill_side(const Matrix& prices, const Matrix& sizes, std::size_t row,
               std::array<execution::DepthLevel, execution::kBookLevels>& side,
               std::uint8_t& count) {
  // Copies every column of the row as (price, size) pairs. keep_levels then decides which of them
  // fill the fixed-capacity side and returns how many it kept. set_depth has already checked that
  // prices and sizes have the same column count.
  std::vector<execution::DepthLevel> given(prices.cols);
  for (std::size_t c = 0; c < prices.cols; ++c) given[c] = {prices(row, c), sizes(row, c)};
  count = execution::keep_levels(given, side);
}

constexpr Signature<6> sig_set_depth{
    "PortfolioSession.set_depth",
    {{{"instrument"}, {"timestamps"}, {"bid_prices"}, {"bid_sizes"}, {"ask_prices"},
      {"ask_sizes"}}}};
// Depth arrives as one timestamp per row plus four matrices. Every matrix must have exactly n
// rows, and each side's price and size matrices must have equal widths. Bid and ask widths may
// differ, so five bid levels with three ask levels are accepted.
PyObject* py_set_depth(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::uint64_t instrument = 0;
  Series<std::int64_t> ts;
  Matrix bid_prices, bid_sizes, ask_prices, ask_sizes;
  if (!parse(sig_set_depth, args, nargs, kwnames, instrument, ts, bid_prices, bid_sizes,
             ask_prices, ask_sizes)) {
    return nullptr;
  }
  // Row counts are checked before widths: a matrix with the wrong rows raises depth_rows even if
  // its width is also off.
  const std::size_t n = ts.size();
  for (const Matrix* m : {&bid_prices, &bid_sizes, &ask_prices, &ask_sizes}) {
    if (m->rows != n) return raise(core::Error::depth_rows());
  }
  if (bid_prices.cols != bid_sizes.cols || ask_prices.cols != ask_sizes.cols) {
    return raise(core::Error::depth_levels());
  }
  // The lifecycle and index are checked last, after both shape checks, matching set_bars and
  // set_ticks.
  if (!usable(self, instrument)) return nullptr;
  // One snapshot per timestamp row, each filled side by side through fill_side.
  std::vector<execution::DepthSnapshot> snapshots(n);
  for (std::size_t r = 0; r < n; ++r) {
    execution::DepthSnapshot& s = snapshots[r];
    s.timestamp = ts[r];
    fill_side(bid_prices, bid_sizes, r, s.bids, s.bid_count);
    fill_side(ask_prices, ask_sizes, r, s.asks, s.ask_count);
  }
  // The snapshots are moved into the schedule for this instrument.
  self.schedule().set_depth(static_cast<std::uint32_t>(instrument), std::move(snapshots));
  return Py_NewRef(Py_None);
}

constexpr Signature<0> sig_seal{"PortfolioSession.seal"};
// Takes no arguments and only checks the lifecycle, because sealing acts on the whole schedule
// rather than on one instrument.
PyObject* py_seal(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  if (!parse(sig_seal, args, nargs, kwnames)) return nullptr;
  if (!active(self)) return nullptr;
  self.schedule().seal();
  return Py_NewRef(Py_None);
}

constexpr Signature<7> sig_push_bar{
    "PortfolioSession.push_bar",
    {{{"instrument"}, {"timestamp"}, {"open"}, {"high"}, {"low"}, {"close"}, {"volume"}}}};
// The bar's fields are parsed straight into a Bar value, so all six must convert before the index
// is checked.
PyObject* py_push_bar(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  std::uint64_t instrument = 0;
  common::Bar bar;
  if (!parse(sig_push_bar, args, nargs, kwnames, instrument, bar.timestamp, bar.open, bar.high,
             bar.low, bar.close, bar.volume)) {
    return nullptr;
  }
  if (!usable(self, instrument)) return nullptr;
  // The schedule receives a copy of the single bar; no length checks apply to one row.
  self.schedule().push_bar(static_cast<std::uint32_t>(instrument), bar);
  return Py_NewRef(Py_None);
}

constexpr Signature<7> sig_push_tick{
    "PortfolioSession.push_tick",
    {{{"instrument"}, {"timestamp"}, {"ltp"}, {"bid", 0.0}, {"ask", 0.0},
      {"buy_qty_delta", 0.0}, {"sell_qty_delta", 0.0}}}};
// Returns how many events the row appended, as a Python int. Example: only ltp=101.0 given, with
// bid and ask left at their 0.0 defaults, appends one trade print and no quote.
PyObject* py_push_tick(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::uint64_t instrument = 0;
  portfolio::TickRow row;
  if (!parse(sig_push_tick, args, nargs, kwnames, instrument, row.timestamp, row.ltp, row.bid,
             row.ask, row.buy_qty_delta, row.sell_qty_delta)) {
    return nullptr;
  }
  if (!usable(self, instrument)) return nullptr;
  return to_py(static_cast<std::uint64_t>(
      self.schedule().push_tick(static_cast<std::uint32_t>(instrument), row)));
}

// `push_depth`'s sides: lists of (price, size) pairs, best first.
struct Levels {
  // Filled by the convert overload below. Having a distinct type is what lets parse choose that
  // overload for the bids and asks parameters.
  std::vector<execution::DepthLevel> levels;
};
// Accepts only a list or tuple whose elements are each a list or tuple of exactly two numbers.
// Example: [(101.5, 3), (101.0, 7)] gives two levels in that order. On any failure it returns
// false and leaves out untouched.
bool convert(PyObject* obj, const char* name, Levels& out) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    return argument_error(name, cannot_convert(obj, "list"));
  }
  // A tuple snapshot: converting an element may run user code that changes the list.
  PyObject* items = PySequence_Tuple(obj);
  // PySequence_Tuple returns a new reference, released after the loop on every path.
  if (items == nullptr) return false;
  std::vector<execution::DepthLevel> levels;
  bool ok = true;
  // The loop stops at the first bad element, so levels holds only the pairs converted before it.
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(items); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(items, i);
    // A pair of the wrong shape is reported by its type name through cannot_convert, under the
    // argument's own name.
    if ((!PyTuple_Check(pair) && !PyList_Check(pair)) || PySequence_Size(pair) != 2) {
      ok = argument_error(name, cannot_convert(pair, "tuple[float, float]"));
      break;
    }
    // Also a snapshot, so that user code run while converting the price cannot change the pair
    // before the size is read. The size is checked again on this copy, since the copy is what gets
    // read.
    PyObject* both = PySequence_Tuple(pair);
    if (both == nullptr) {
      ok = false;
      break;
    }
    execution::DepthLevel level;
    // The size is converted only if the price converted, because the && stops at the first
    // failure.
    ok = PyTuple_GET_SIZE(both) == 2 ? python::convert(PyTuple_GET_ITEM(both, 0), name, level.price) &&
                                           python::convert(PyTuple_GET_ITEM(both, 1), name, level.size)
                                     : argument_error(name, "a level is (price, size)");
    // The pair copy is released on both the success and the failure path before the loop goes on
    // or stops.
    Py_DECREF(both);
    if (ok) levels.push_back(level);
  }
  Py_DECREF(items);
  // out is written only when every pair converted, so a caller never sees a partial side.
  if (ok) out.levels = std::move(levels);
  return ok;
}

constexpr Signature<4> sig_push_depth{
    "PortfolioSession.push_depth", {{{"instrument"}, {"timestamp"}, {"bids"}, {"asks"}}}};
// Bids and asks are fully converted before the lifecycle and index check. keep_levels then applies
// the same depth-level rule as set_depth, truncating past the book's capacity.
PyObject* py_push_depth(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::uint64_t instrument = 0;
  std::int64_t timestamp = 0;
  Levels bids, asks;
  if (!parse(sig_push_depth, args, nargs, kwnames, instrument, timestamp, bids, asks)) {
    return nullptr;
  }
  if (!usable(self, instrument)) return nullptr;
  // The snapshot starts default-initialised; only the timestamp and the two sides kept by
  // keep_levels are then filled in.
  execution::DepthSnapshot s;
  s.timestamp = timestamp;
  s.bid_count = execution::keep_levels(bids.levels, s.bids);
  s.ask_count = execution::keep_levels(asks.levels, s.asks);
  self.schedule().push_depth(static_cast<std::uint32_t>(instrument), s);
  return Py_NewRef(Py_None);
}

// ---- inspecting the pending event ---------------------------------------------------------

constexpr Signature<0> sig_remaining{"PortfolioSession.remaining"};
// Counts events pushed or merged but not yet applied, returned as an unsigned Python int.
PyObject* py_remaining(const PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  if (!parse(sig_remaining, args, nargs, kwnames)) return nullptr;
  if (!active(self)) return nullptr;
  return to_py(static_cast<std::uint64_t>(self.schedule().remaining()));
}

// The schedule's pending event, or null when none is left. Every reader below answers None for
// null.
const portfolio::ScheduleEvent* pending(const PortfolioSession& self) {
  return self.schedule().current();
}

constexpr Signature<0> sig_current{"PortfolioSession.current"};
// Answers None both when nothing is pending and when the pending event is not a bar. Otherwise it
// returns an 8-tuple whose last five items are payload[0..4] as open, high, low, close, volume.
PyObject* py_current(const PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  if (!parse(sig_current, args, nargs, kwnames)) return nullptr;
  if (!active(self)) return nullptr;
  const portfolio::ScheduleEvent* e = pending(self);
  if (e == nullptr || e->kind != portfolio::ScheduleKind::Bar) return Py_NewRef(Py_None);
  return tuple_of({to_py(static_cast<std::uint64_t>(e->instrument)), to_py(e->local_idx),
                   to_py(e->timestamp), to_py(e->payload[0]), to_py(e->payload[1]),
                   to_py(e->payload[2]), to_py(e->payload[3]), to_py(e->payload[4])});
}

// Maps each kind to the string used as the first item of current_event's tuple.
constexpr std::string_view kind_text(portfolio::ScheduleKind k) {
  switch (k) {
    case portfolio::ScheduleKind::Trade: return "trade";
    case portfolio::ScheduleKind::Quote: return "quote";
    case portfolio::ScheduleKind::Book: return "book";
    case portfolio::ScheduleKind::Bar: return "bar";
  }
  // Reached only for a value outside the four enumerators, which is also reported as "bar".
  return "bar";
}

constexpr Signature<0> sig_current_event{"PortfolioSession.current_event"};
// Always returns a 9-tuple for a pending event, with unused slots left at 0.0. Bars fill all five
// values, trades and quotes fill the first two, and books fill best prices then best sizes.
PyObject* py_current_event(const PortfolioSession& self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse(sig_current_event, args, nargs, kwnames)) return nullptr;
  if (!active(self)) return nullptr;
  const portfolio::ScheduleEvent* e = pending(self);
  if (e == nullptr) return Py_NewRef(Py_None);
  // Zeroed first so that every kind leaves its unused slots at 0.0 rather than uninitialised.
  double v[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  switch (e->kind) {
    case portfolio::ScheduleKind::Bar:
      for (int k = 0; k < 5; ++k) v[k] = e->payload[k];
      break;
    case portfolio::ScheduleKind::Trade:
    case portfolio::ScheduleKind::Quote:
      v[0] = e->payload[0];
      v[1] = e->payload[1];
      break;
    case portfolio::ScheduleKind::Book: {
      // Best bid and ask price, then their sizes; an empty side gives zeros.
      const execution::DepthSnapshot& s = self.schedule().snapshot(e->book_index());
      if (s.bid_count > 0) {
        v[0] = s.bids[0].price;
        v[2] = s.bids[0].size;
      }
      if (s.ask_count > 0) {
        v[1] = s.asks[0].price;
        v[3] = s.asks[0].size;
      }
      break;
    }
  }
  return tuple_of({to_py(kind_text(e->kind)), to_py(static_cast<std::uint64_t>(e->instrument)),
                   to_py(e->local_idx), to_py(e->timestamp), to_py(v[0]), to_py(v[1]),
                   to_py(v[2]), to_py(v[3]), to_py(v[4])});
}

// Turns the first count levels of one side into a list of (price, size) tuples, best first. A
// count of zero gives an empty list.
PyObject* level_list(const std::array<execution::DepthLevel, execution::kBookLevels>& side,
                     std::uint8_t count) {
  const std::vector<execution::DepthLevel> levels(side.begin(), side.begin() + count);
  return list_of(levels, [](const execution::DepthLevel& l) {
    return tuple_of({to_py(l.price), to_py(l.size)});
  });
}

constexpr Signature<0> sig_current_depth{"PortfolioSession.current_depth"};
// Returns (bids, asks) only for a pending book event. It reads the same stored snapshot as
// current_event, but every kept level instead of the best one.
PyObject* py_current_depth(const PortfolioSession& self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse(sig_current_depth, args, nargs, kwnames)) return nullptr;
  if (!active(self)) return nullptr;
  const portfolio::ScheduleEvent* e = pending(self);
  if (e == nullptr || e->kind != portfolio::ScheduleKind::Book) return Py_NewRef(Py_None);
  const execution::DepthSnapshot& s = self.schedule().snapshot(e->book_index());
  return tuple_of({level_list(s.bids, s.bid_count), level_list(s.asks, s.ask_count)});
}

// ---- applying events ----------------------------------------------------------------------

constexpr Signature<6> sig_apply_current{
    "PortfolioSession.apply_current",
    {{{"entry", false}, {"exit", false}, {"atr", 0.0}, {"size_mult", none},
      {"stop_price", none}, {"target_price", none}}}};
// Takes no instrument: the intents go to whichever instrument owns the pending event. Per the
// set_atr docstring, atr=0.0 makes the kernel read that instrument's ATR array.
PyObject* py_apply_current(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  core::Intents intents;
  if (!parse(sig_apply_current, args, nargs, kwnames, intents.entry, intents.exit, intents.atr,
             intents.size_mult, intents.stop_price, intents.target_price)) {
    return nullptr;
  }
  if (!active(self)) return nullptr;
  // The returned Python list holds the engine events this step produced, converted through
  // event_objects.
  return event_objects(self, self.apply_current(intents));
}

constexpr Signature<4> sig_adopt_position{
    "PortfolioSession.adopt_position",
    {{{"instrument"}, {"timestamp_ns"}, {"price"}, {"size"}}}};
// Calls neither active nor usable here. Every refusal, including the index and timing rules in the
// docstring below, comes from the core result raised through reply, and on success the new
// position id is returned.
PyObject* py_adopt_position(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::uint64_t instrument = 0;
  std::int64_t timestamp = 0;
  double price = 0.0, size = 0.0;
  if (!parse(sig_adopt_position, args, nargs, kwnames, instrument, timestamp, price, size)) {
    return nullptr;
  }
  return reply(self.adopt_position(instrument, timestamp, price, size),
               [](std::uint64_t id) { return to_py(id); });
}

constexpr char doc_adopt_position[] =
    "Adopt a pre-existing position (broker-truth seeding): the account\n"
    "already holds `size` units at `price` average cost. No order, no\n"
    "fill, no fees, no trade record \xe2\x80\x94 and it must be called before the\n"
    "first equity sample so a position-diff signal translation never reads\n"
    "the position as a fresh entry. Cash or fully funded margin accounts\n"
    "(leverage 1.0), long-only; a leveraged book is refused because the\n"
    "broker's posted margin is not derivable from quantity and price.\n\n"
    "Raises `ValueError` if any event has already been applied: adopting\n"
    "mid-run understates max drawdown, because the flat stretch before the\n"
    "adoption holds the running peak down. Quote- and depth-only events\n"
    "sample no equity, so adopting after one is still allowed.";

// ---- routed order and position methods ----------------------------------------------------

constexpr Signature<20> sig_submit_order{
    "PortfolioSession.submit_order",
    {{{"instrument"}, {"side"}, {"kind"}, {"submitted_idx"}, {"submitted_ts"}, {"client_id"},
      {"units", none}, {"size_frac", none}, {"limit_price", none},
      {"trigger_price", none}, {"tif", "gtc"}, {"expire_ns", none},
      {"stop_price", none}, {"target_price", none}, {"offset", none},
      {"offset_kind", "price"}, {"limit_offset", 0.0}, {"post_only", false},
      {"reduce_only", false}, {"parent_id", none}}}};
// Each routed signature lists "instrument" first, because InstrumentRoute::parse consumes it
// before the method's own parameters.
constexpr Signature<3> sig_cancel_order{"PortfolioSession.cancel_order",
                                        {{{"instrument"}, {"idx"}, {"order_id"}}}};
constexpr Signature<6> sig_modify_order{
    "PortfolioSession.modify_order",
    {{{"instrument"}, {"order_id"}, {"units", none}, {"size_frac", none},
      {"limit_price", none}, {"trigger_price", none}}}};
// Takes the instrument and idx only, with no order ids.
constexpr Signature<2> sig_cancel_all_orders{"PortfolioSession.cancel_all_orders",
                                             {{{"instrument"}, {"idx"}}}};
constexpr Signature<2> sig_link_oco{"PortfolioSession.link_oco",
                                    {{{"instrument"}, {"order_ids"}}}};
constexpr Signature<2> sig_request_close{"PortfolioSession.request_close",
                                         {{{"instrument"}, {"position_id"}}}};
// price defaults to None, so the instrument can be called with its price left unset.
constexpr Signature<2> sig_set_underlying_price{"PortfolioSession.set_underlying_price",
                                                {{{"instrument"}, {"price", none}}}};
constexpr Signature<2> sig_set_atr{"PortfolioSession.set_atr", {{{"instrument"}, {"atr"}}}};
// positions and position share the same one-parameter signature shape: just the instrument.
constexpr Signature<1> sig_positions{"PortfolioSession.positions", {{{"instrument"}}}};
constexpr Signature<1> sig_position{"PortfolioSession.position", {{{"instrument"}}}};
constexpr Signature<1> sig_open_order_ids{"PortfolioSession.open_order_ids",
                                          {{{"instrument"}}}};

// ---- account ------------------------------------------------------------------------------

template <const auto& Sig, PyObject* (*Read)(const PortfolioSession&)>
PyObject* py_read(const PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  // Shared by the four account readers: parse an empty argument list, refuse a finished session,
  // then run the reader. Sig and Read are template parameters, so each reader gets its own
  // function.
  if (!parse(Sig, args, nargs, kwnames)) return nullptr;
  if (!active(self)) return nullptr;
  return Read(self);
}
constexpr Signature<0> sig_equity{"PortfolioSession.equity"};
constexpr Signature<0> sig_cash{"PortfolioSession.cash"};
constexpr Signature<0> sig_free_capital{"PortfolioSession.free_capital"};
constexpr Signature<0> sig_is_halted{"PortfolioSession.is_halted"};
// Each reader converts one session value straight to a Python float or bool, with no routing.
PyObject* read_equity(const PortfolioSession& s) { return to_py(s.equity()); }
PyObject* read_cash(const PortfolioSession& s) { return to_py(s.cash()); }
PyObject* read_free_capital(const PortfolioSession& s) { return to_py(s.free_capital()); }
PyObject* read_is_halted(const PortfolioSession& s) { return to_py(s.is_halted()); }

// ---- finish -------------------------------------------------------------------------------

constexpr Signature<0> sig_finish{"PortfolioSession.finish"};
// The lifecycle error here is session_already_finished, not the session_finished error the other
// methods raise, so a second finish() is told apart from other calls after finishing.
PyObject* py_finish(PortfolioSession& self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  if (!parse(sig_finish, args, nargs, kwnames)) return nullptr;
  if (self.finished()) return raise(core::Error::session_already_finished());
  // The outcome of finish is wrapped as the PortfolioResult class registered in this file.
  return wrap(self.finish());
}

// The ClassDef is a function-local static, so it is initialised once per process. Methods are
// listed in the order users drive a session: registration, data, sealing, pending-event readers,
// applying, routed orders, account readers, then finish.
PyTypeObject* build_portfolio_session() {
  static ClassDef<PortfolioSession> def("PortfolioSession", doc_PortfolioSession);
  using R = InstrumentRoute;
  // Construction goes through new_portfolio_session; its nullopt result lets the error it raised
  // reach Python.
  return def.constructor<new_portfolio_session>(sig_PortfolioSession.view())
      .method<py_add_instrument>(sig_add_instrument.view(),
                                 "Register an instrument; returns its index for routing.")
      .method<py_set_bars>(sig_set_bars.view(),
                           "Attach an instrument's bar arrays (ascending timestamps).")
      .method<py_set_ticks>(
          sig_set_ticks.view(),
          "Attach an instrument's tick arrays (ascending timestamps).\n\n"
          "A row with `ltp > 0` yields a trade print; a row with both `bid > 0`\n"
          "and `ask > 0` yields a quote. The trade precedes the quote of the\n"
          "same row, since the print is what that book state followed.")
      .method<py_set_depth>(
          sig_set_depth.view(),
          "Attach an instrument's depth snapshots.\n\n"
          "Price/size arrays are `(n_snapshots, levels)`, best level first:\n"
          "bids descending, asks ascending. Levels beyond the book's capacity\n"
          "are truncated.")
      .method<py_seal>(sig_seal.view(), "Merge all streams into the deterministic schedule.")
      .method<py_push_bar>(sig_push_bar.view(),
                           "Append one live bar to the schedule tail (seals first, idempotent).")
      .method<py_push_tick>(
          sig_push_tick.view(),
          "Append one live feed row to the schedule tail.\n\n"
          "Seals first (idempotent), so batch data attached beforehand (warm-up\n"
          "bars, replayed history) merges ahead of everything pushed. A row\n"
          "with `ltp > 0` appends a trade print; a row with both `bid > 0` and\n"
          "`ask > 0` appends a quote after it. Returns how many events were\n"
          "appended (0\xe2\x80\x93" "2); drive them with `current_event()`/`apply_current()`.")
      .method<py_push_depth>(sig_push_depth.view(),
                             "Append one live depth snapshot to the schedule tail.\n\n"
                             "`bids`/`asks` are `(price, size)` lists, best level first.")
      .method<py_remaining>(sig_remaining.view(), "Events pushed or merged but not yet applied.")
      .method<py_current>(
          sig_current.view(),
          "The pending event: `(instrument, local_idx, ts, o, h, l, c, v)`.\n\n"
          "Bar sessions only. A session carrying ticks must use `current_event`,\n"
          "which names the payload kind;\n"
          "this returns `None` on a non-bar event rather than mispresenting a\n"
          "print as a bar.")
      .method<py_current_event>(
          sig_current_event.view(),
          "The pending event, tagged by kind:\n"
          "`(kind, instrument, local_idx, ts, a, b, c, d, e)` where `kind` is\n"
          "`\"bar\"` (o/h/l/c/v), `\"trade\"` (price, size, 0, 0, 0) or `\"quote\"`\n"
          "(bid, ask, 0, 0, 0).")
      .method<py_current_depth>(
          sig_current_depth.view(),
          "Full levels of the pending depth event, or `None` for other kinds.\n\n"
          "Returns `(bids, asks)` as `(price, size)` lists, best first.")
      .method<py_apply_current>(
          sig_apply_current.view(),
          "Step the pending event through its instrument's kernel and advance.")
      .method<py_adopt_position>(sig_adopt_position.view(), doc_adopt_position)
      .method<ops::submit_order<R, sig_submit_order>>(
          sig_submit_order.view(), "Submit a typed order routed to one instrument's kernel.")
      .method<ops::cancel_order<R, sig_cancel_order>>(
          sig_cancel_order.view(), "Cancel a working order of one instrument.")
      .method<ops::modify_order<R, sig_modify_order>>(
          sig_modify_order.view(),
          "Replace a working order's prices and/or quantity on one instrument.")
      .method<ops::cancel_all_orders<R, sig_cancel_all_orders>>(
          sig_cancel_all_orders.view(), "Cancel every working order of one instrument.")
      .method<ops::link_oco<R, sig_link_oco>>(
          sig_link_oco.view(), "Put working orders of one instrument in one group.")
      .method<ops::open_order_ids<R, sig_open_order_ids>>(
          sig_open_order_ids.view(),
          "Ids of one instrument's non-terminal orders, in submission order.")
      .method<ops::request_close<R, sig_request_close>>(
          sig_request_close.view(), "Request a close of a position on its next event.")
      .method<ops::set_atr<R, sig_set_atr>>(
          sig_set_atr.view(),
          "Hand over the ATR of each of one instrument's bars.\n\n"
          "Applying that instrument's bar `k` with `atr` 0 (the default) reads\n"
          "`atr[k]` instead; a bar past the end of the array has none.")
      .method<ops::set_underlying_price<R, sig_set_underlying_price>>(
          sig_set_underlying_price.view(),
          "Set the underlying price one instrument settles its options against.")
      .method<ops::positions<R, sig_positions>>(
          sig_positions.view(), "Open positions of one instrument, in opening order.")
      .method<ops::position<R, sig_position>>(
          sig_position.view(), "Earliest open position of one instrument, or None.")
      .method<py_read<sig_equity, read_equity>>(
          sig_equity.view(), "Portfolio equity: pool plus every instrument's last-known mark.")
      .method<py_read<sig_cash, read_cash>>(
          sig_cash.view(),
          "Shared cash balance. In margin mode this includes locked initial\n"
          "margin; see `free_capital()` for what can fund a new position.")
      .method<py_read<sig_free_capital, read_free_capital>>(
          sig_free_capital.view(),
          "Capital available to open new positions across all instruments.\n\n"
          "Equals `cash()` in cash mode; net of locked initial margin otherwise.")
      .method<py_read<sig_is_halted, read_is_halted>>(
          sig_is_halted.view(), "Whether a margin call or drawdown kill-switch has latched.")
      .method<py_finish>(sig_finish.view(),
                         "Force-close all instruments and compute portfolio metrics.")
      .build();
}

// ---- results ------------------------------------------------------------------------------

std::string summary_repr(const Summary& s) {
  // The symbol is quoted and pnl goes through common::fixed2; the counts print as they are.
  return common::fill("InstrumentSummary(symbol='{}', trades={}, pnl={}, rejected_entries={})",
                      s.symbol, s.trades, common::fixed2(s.pnl), s.rejected_entries);
}

// Properties come from the RecordFields rows above. Pickling uses the encoder and decoder
// instantiated for Summary.
PyTypeObject* build_summary() {
  static ClassDef<Summary> def("InstrumentSummary",
                               "Per-instrument attribution from a portfolio backtest.");
  // add_field_properties returns the definition itself, so the repr and pickling calls chain onto
  // it.
  return add_field_properties(def)
      .repr<summary_repr>()
      .picklable<encoder<Summary>, decoder<Summary>>()
      .build();
}

// Each access builds a new BacktestResult from o.result, so the Python object does not share state
// with the stored outcome.
PyObject* get_result(const Outcome& o) { return result_object(metrics::BacktestResult(o.result)); }
// metrics is also built afresh on every access, from o.result.metrics.
PyObject* get_metrics(const Outcome& o) { return wrap(metrics::BacktestMetrics(o.result.metrics)); }
PyObject* get_per_instrument(const Outcome& o) {
  // Each summary is copied into its own Python object, in the stored order. Editing the list does
  // not change the outcome.
  return list_of(o.per_instrument, [](const Summary& s) { return wrap(Summary(s)); });
}
PyObject* get_rejected(const Outcome& o) { return to_py(o.rejected_entries); }
PyObject* get_halted(const Outcome& o) { return to_py(o.halted); }
PyObject* get_halted_at(const Outcome& o) {
  // halted_at is optional: a value when the kill-switch tripped, otherwise None.
  return o.halted_at ? to_py(*o.halted_at) : Py_NewRef(Py_None);
}

std::string outcome_repr(const Outcome& o) {
  // Shows the number of instruments rather than their summaries, keeping the repr short.
  return common::fill("PortfolioResult(instruments={}, rejected_entries={}, halted={})",
                      o.per_instrument.size(), o.rejected_entries, o.halted);
}

// Read-only getters over one stored outcome, with a repr and pickling support.
PyTypeObject* build_outcome() {
  static ClassDef<Outcome> def("PortfolioResult", "Result of a shared-capital portfolio backtest.");
  return def.getter<get_result>("result")
      .getter<get_metrics>("metrics", "Portfolio metrics, computed on the constrained run.")
      .getter<get_per_instrument>("per_instrument")
      .getter<get_rejected>("rejected_entries",
                            "Entries refused by the risk gate, across all instruments.")
      .getter<get_halted>("halted", "Whether the drawdown kill-switch tripped.")
      .getter<get_halted_at>("halted_at", "Bar index at which the kill-switch tripped.")
      .repr<outcome_repr>()
      .picklable<encoder<Outcome>, decoder<Outcome>>()
      .build();
}

// Registers the two result classes before the session class that hands them out.
const Registration registration{
    class_item("PortfolioResult", build_outcome),
    class_item("InstrumentSummary", build_summary),
    class_item("PortfolioSession", build_portfolio_session),
};

}  // namespace

// Summary state is exactly its RecordFields rows, written and read by the field helpers.
void encode_state(const Summary& v, common::StateWriter& w) { encode_fields(v, w); }
bool decode_state(common::StateReader& r, Summary& v) { return decode_fields(r, v); }

// The layout is the result, a uint64 summary count, each summary, then rejected_entries, halted
// and halted_at. decode_state reads the fields back in this order.
void encode_state(const Outcome& v, common::StateWriter& w) {
  encode_state(v.result, w);
  w.put(static_cast<std::uint64_t>(v.per_instrument.size()));
  for (const Summary& s : v.per_instrument) encode_state(s, w);
  w.put(v.rejected_entries);
  w.put(v.halted);
  w.put(v.halted_at);
}
bool decode_state(common::StateReader& r, Outcome& v) {
  // count is read straight from the stream after the result. Any failed read returns false at
  // once, leaving v partly filled.
  std::uint64_t count = 0;
  if (!decode_state(r, v.result) || !r.get(count)) return false;
  // Cleared before decoding, so state pickled with two summaries restores exactly two, whatever v
  // held before.
  v.per_instrument.clear();
  for (std::uint64_t k = 0; k < count; ++k) {
    Summary s;
    if (!decode_state(r, s)) return false;
    v.per_instrument.push_back(std::move(s));
  }
  // The three trailing fields are read in the order encode_state wrote them; the first failed read
  // short-circuits to false.
  return r.get(v.rejected_entries) && r.get(v.halted) && r.get(v.halted_at);
}

}  // namespace quillon::python
