// Bindings of the tick runner and the tick features: run_tick_backtest,
// compute_tick_entry_signals ... tick_velocity.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "indicators/tick_features.hpp"
#include "python/inputs.hpp"
#include "python/stub_types.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"
#include "runners/tick.hpp"

namespace quillon::python {

// `return_direction`: any Python int, refused with one fixed OverflowError text outside the
// signed 8-bit range, however far outside (so also past 64 bits).
struct SignedByte {
  // Zero until set by default_value or convert.
  std::int8_t value = 0;
};
// Applied when return_direction is omitted; the signature's default 1 gives value 1. It is not
// range-checked like convert.
void default_value(SignedByte& out, long long v) { out.value = static_cast<std::int8_t>(v); }

// PyNumber_Index accepts int and objects with __index__ but refuses float. Its TypeError is
// replaced by an error that names the argument, and any other exception from __index__ propagates
// unchanged.
bool convert(PyObject* obj, const char* name, SignedByte& out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return argument_error(name, cannot_convert(obj, "int"));
  }
  int overflow = 0;
  // The overflow flag reports values past long long without raising, so both 200 and 2**70 end in
  // the same OverflowError, while -1 passes as -1.
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // -1 with an exception set is a real failure, not the value -1.
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || v < -128 || v > 127) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out.value = static_cast<std::int8_t>(v);
  return true;
}

namespace {

namespace ind = quillon::indicators;
using Floats = Series<double>;
using Times = Series<std::int64_t>;
using Flags = Series<std::uint8_t>;

// The core's Series becomes a float64 NumPy array.
PyObject* array(ind::Series&& v) { return to_numpy(std::move(v)); }
// Going through BoolArray makes the flags a boolean array rather than a uint8 one.
PyObject* flags(std::vector<std::uint8_t>&& v) { return to_numpy(BoolArray{std::move(v)}); }

// ---- run_tick_backtest ----

using TI = runners::TickInputs;
// Each row binds a Python parameter, in this order, to a TickInputs member and its conversion
// kind; omitted arguments take the row's default, such as symbol "TICK" or quantity 1. Rows with a
// nullptr member are converted, so a wrong type is refused, but the value is stored nowhere.
constexpr auto args_run_tick_backtest = ArgTable<TI>::of(
    "run_tick_backtest", In<&TI::timestamps, Times>{"timestamps"}, In<&TI::ltp, Floats>{"ltp"},
    In<&TI::bid, Floats>{"bid"}, In<&TI::ask, Floats>{"ask"},
    // converted and checked for type only
    In<nullptr, Floats>{"buy_qty_delta"}, In<nullptr, Floats>{"sell_qty_delta"},
    In<nullptr, Floats>{"oi"}, In<&TI::entries, Flags>{"entries"},
    In<&TI::exits, Flags>{"exits"}, In<&TI::symbol>{"symbol", "TICK"},
    In<&TI::initial_capital>{"initial_capital", 100000.0}, In<&TI::fees>{"fees", 0.001},
    In<&TI::slippage>{"slippage", 0.0}, In<&TI::stop_loss_pct>{"stop_loss_pct", 5.0},
    In<&TI::take_profit_pct>{"take_profit_pct", 10.0},
    In<&TI::max_hold_seconds>{"max_hold_seconds", 1800},
    In<&TI::entry_cooldown_ticks>{"entry_cooldown_ticks", 10},
    In<&TI::max_trades>{"max_trades", unset}, In<&TI::lot_size>{"lot_size", 1},
    In<&TI::quantity>{"quantity", 1}, In<&TI::fee_segment>{"fee_segment", none});
// The stub types these parameters by their rows' kinds (tools/gen_stubs.py).
const StubTypes<args_run_tick_backtest> stub_types_run_tick_backtest;

// The equal-length rule stated here is not checked by this binding; any check is left to the
// runner.
constexpr char doc_run_tick_backtest[] =
    "Run tick-level backtest on a single instrument.\n\n"
    "All arrays must have the same length N (one element per tick).\n"
    "`buy_qty_delta` and `sell_qty_delta` must already be per-tick deltas (the\n"
    "difference from the previous tick), not the broker feed's cumulative\n"
    "session totals. `entries` / `exits` are caller-computed boolean signal arrays.\n\n"
    "Returns a result with the same fields as `run_single_backtest`.";

// a.parse converts every row into a.in or leaves a Python error set, so returning nullptr raises
// that error. The runner's Result then becomes either a result object or the raised error.
PyObject* py_run_tick_backtest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BoundInputs<args_run_tick_backtest> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return reply(runners::run_tick_backtest(a.in),
                 [](metrics::BacktestResult&& r) { return result_object(std::move(r)); });
  });
}

// ---- signals ----

constexpr Signature<8> sig_compute_tick_entry_signals{
    "compute_tick_entry_signals",
    {{{"spread_pct"}, {"bsi_delta"}, {"return_1m"}, {"spread_pct_max", 5.0},
      {"bsi_min", 0.0}, {"return_1m_min_abs", 0.0}, {"return_direction", 1},
      {"cooldown_ticks", 10}}}};

// The return_direction values documented here are the ones that SignedByte lets through (-128 to
// 127); values outside that range never reach the core.
constexpr char doc_compute_tick_entry_signals[] =
    "Compute tick momentum entry signals from per-tick feature arrays.\n\n"
    "Tick i signals when every active gate holds:\n"
    "  - cool-down: at least `cooldown_ticks` ticks since the previous signal;\n"
    "  - spread: not (spread_pct[i] > spread_pct_max); a NaN spread passes;\n"
    "  - bsi (only when bsi_min > 0): not (bsi_min > bsi_delta[i]); a NaN passes;\n"
    "  - return (only when return_1m_min_abs > 0): return_1m[i] is not NaN,\n"
    "    |return_1m[i]| >= return_1m_min_abs, and its sign agrees with\n"
    "    `return_direction` (1: >= 0, -1: <= 0, 0: either).\n"
    "Arrays shorter than `spread_pct` fail their gate past their end.";

// Most gate fields are parsed straight into g. Direction goes through SignedByte first, so an
// out-of-range value is refused rather than narrowed.
PyObject* py_compute_tick_entry_signals(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Floats spread_pct, bsi_delta, return_1m;
    ind::TickEntryGates g;
    SignedByte direction;
    if (!parse(sig_compute_tick_entry_signals, args, nargs, kwnames, spread_pct, bsi_delta,
               return_1m, g.spread_pct_max, g.bsi_min, g.return_1m_min_abs, direction,
               g.cooldown_ticks)) {
      return nullptr;
    }
    // Copied only after every argument has converted, so a failed parse leaves g unused.
    g.return_direction = direction.value;
    return flags(ind::tick_entry_signals(spread_pct, bsi_delta, return_1m, g));
  });
}

// eod_exit_time_ns defaults to 0, which the docstring documents as disabling the exit.
constexpr Signature<2> sig_compute_tick_exit_signals{
    "compute_tick_exit_signals", {{{"timestamps_ns"}, {"eod_exit_time_ns", 0}}}};

constexpr char doc_compute_tick_exit_signals[] =
    "Compute time-based exit signals (EOD / session-end).\n\n"
    "exit[i] is True when timestamps_ns[i] >= eod_exit_time_ns; the default 0\n"
    "disables the exit (all False).";

PyObject* py_compute_tick_exit_signals(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Times timestamps;
    // The zero initialiser is overwritten by parse, with the signature's default 0 when the
    // argument is omitted.
    std::int64_t eod{};
    if (!parse(sig_compute_tick_exit_signals, args, nargs, kwnames, timestamps, eod))
      return nullptr;
    return flags(ind::tick_exit_signals(timestamps, eod));
  });
}

// ---- features ----

constexpr Signature<2> sig_tick_spread_pct{"tick_spread_pct", {{{"bid"}, {"ask"}}}};
// For example, bid 99 and ask 101 give mid 100 and a spread of 2.0.
constexpr char doc_tick_spread_pct[] =
    "Per-tick bid/ask spread as percentage of mid price.\n\n"
    "(ask - bid) / mid * 100 with mid = (bid + ask) / 2, over the shorter of the two\n"
    "arrays. Returns 0.0 where both bid and ask are zero.";

// Both arrays are required; the core returns a plain Series, so no error path follows parse.
PyObject* py_tick_spread_pct(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Floats bid, ask;
    if (!parse(sig_tick_spread_pct, args, nargs, kwnames, bid, ask)) return nullptr;
    return array(ind::tick_spread_pct(bid, ask));
  });
}

// Both arguments are required and must be the feed's cumulative totals, not deltas.
constexpr Signature<2> sig_buy_sell_imbalance_delta{
    "buy_sell_imbalance_delta", {{{"buy_qty_cumulative"}, {"sell_qty_cumulative"}}}};
constexpr char doc_buy_sell_imbalance_delta[] =
    "Per-tick delta buy/sell imbalance from the broker feed's cumulative session totals.\n\n"
    "The inputs must be the raw cumulative running sums of the feed (not already-\n"
    "converted deltas): each tick's bought and sold quantities are the growth of\n"
    "those totals since the previous tick (a fall, such as a session reset, counts\n"
    "as 0). Returns [0, 1] per tick; 0.5 = neutral.";

// Unlike tick_spread_pct, the core returns a Result, so reply either raises its error or converts
// the Series through array.
PyObject* py_buy_sell_imbalance_delta(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Floats buy, sell;
    if (!parse(sig_buy_sell_imbalance_delta, args, nargs, kwnames, buy, sell)) return nullptr;
    return reply(ind::buy_sell_imbalance_delta(buy, sell), array);
  });
}

// The window defaults to 60 seconds here and to 300 for realized_vol_rolling; both go through
// windowed_price.
constexpr Signature<3> sig_return_window{
    "return_window", {{{"timestamps_ns"}, {"ltp"}, {"window_seconds", 60.0}}}};
constexpr char doc_return_window[] =
    "Per-tick lookback return over a time window.\n\n"
    "Percent return of ltp from the last tick at or before timestamps_ns[i] -\n"
    "window_seconds. Returns NaN for ticks without sufficient history.";

constexpr Signature<3> sig_realized_vol_rolling{
    "realized_vol_rolling", {{{"timestamps_ns"}, {"ltp"}, {"window_seconds", 300.0}}}};
constexpr char doc_realized_vol_rolling[] =
    "Rolling realized volatility proxy: stddev of log-returns over a time window (as %).\n\n"
    "Sample standard deviation of the log-returns of the ticks inside\n"
    "[timestamps_ns[i] - window_seconds, timestamps_ns[i]]. At least two log-returns\n"
    "(three ticks) are needed. Returns NaN for ticks without sufficient history.";

// Shared body for the two (timestamps_ns, ltp, window_seconds) features. Sig supplies the name and
// the window default, and Fn must accept (Times, Floats, double) and return a Result of a Series.
template <const auto& Sig, auto Fn>
PyObject* windowed_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Times timestamps;
    Floats ltp;
    double window{};
    if (!parse(Sig, args, nargs, kwnames, timestamps, ltp, window)) return nullptr;
    return reply(Fn(timestamps, ltp, window), array);
  });
}

// All three are required; oi is an array while the day high and low are single floats.
constexpr Signature<3> sig_oi_position_pct{
    "oi_position_pct", {{{"oi"}, {"oi_day_high"}, {"oi_day_low"}}}};
constexpr char doc_oi_position_pct[] =
    "Per-tick OI position within the day's high/low range: [0, 100].\n\n"
    "(oi - oi_day_low) / (oi_day_high - oi_day_low) * 100, not clamped. Returns NaN\n"
    "everywhere when the range is not positive.";

// high and low are scalars shared by every tick, so one range applies to the whole array.
PyObject* py_oi_position_pct(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Floats oi;
    double high = 0.0, low = 0.0;
    if (!parse(sig_oi_position_pct, args, nargs, kwnames, oi, high, low)) return nullptr;
    return array(ind::oi_position_pct(oi, high, low));
  });
}

// The window defaults to 60 seconds; the docstring says a non-positive window yields all zeros.
constexpr Signature<2> sig_tick_velocity{
    "tick_velocity", {{{"timestamps_ns"}, {"window_seconds", 60.0}}}};
constexpr char doc_tick_velocity[] =
    "Rolling tick velocity: ticks per minute over the preceding window_seconds.\n\n"
    "Counts the ticks up to i that are later than timestamps_ns[i] - window_seconds.\n"
    "Returns 0.0 for the first tick and everywhere when window_seconds is not positive.";

// Core output is a plain Series, so it is converted directly with no error path after parse.
PyObject* py_tick_velocity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Times timestamps;
    double window{};
    if (!parse(sig_tick_velocity, args, nargs, kwnames, timestamps, window)) return nullptr;
    return array(ind::tick_velocity(timestamps, window));
  });
}

// run_tick_backtest takes its signature from its ArgTable, so its parameter names, order and
// defaults come from the same rows that fill TickInputs.
const Registration registration{
    function_item(args_run_tick_backtest.sig.view(), py_run_tick_backtest, doc_run_tick_backtest),
    function_item(sig_compute_tick_entry_signals.view(), py_compute_tick_entry_signals,
                  doc_compute_tick_entry_signals),
    function_item(sig_compute_tick_exit_signals.view(), py_compute_tick_exit_signals,
                  doc_compute_tick_exit_signals),
    function_item(sig_tick_spread_pct.view(), py_tick_spread_pct, doc_tick_spread_pct),
    function_item(sig_buy_sell_imbalance_delta.view(), py_buy_sell_imbalance_delta,
                  doc_buy_sell_imbalance_delta),
    function_item(sig_return_window.view(),
                  windowed_price<sig_return_window, ind::return_window>, doc_return_window),
    function_item(sig_realized_vol_rolling.view(),
                  windowed_price<sig_realized_vol_rolling, ind::realized_vol_rolling>,
                  doc_realized_vol_rolling),
    function_item(sig_oi_position_pct.view(), py_oi_position_pct, doc_oi_position_pct),
    function_item(sig_tick_velocity.view(), py_tick_velocity, doc_tick_velocity),
};

}  // namespace
}  // namespace quillon::python
