// Bindings of the result classes: BacktestResult, BacktestMetrics and Trade. They are
// created only by runs (no constructor), never change, and hand out fresh copies: every
// method call builds a new array or list, every property read a new object.
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "common/enum_text.hpp"
#include "common/text.hpp"
#include "python/fields.hpp"
#include "python/record_fields.hpp"
#include "python/record_state.hpp"
#include "python/results.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {

namespace {
// The names must stay in enumerator order, because exit_reason_text indexes this table with the
// reason itself; a new reason needs its name at its own position.
constexpr auto exit_reason_texts = common::enum_texts<metrics::ExitReason::Squareoff>({
    "Signal",     "StopLoss",   "TakeProfit",  "TrailingStop", "EndOfData",
    "Order",      "Settlement", "Liquidation", "TimeExit",     "Squareoff",
});
}  // namespace

// Gives the text that the Trade property exit_reason hands to Python, in place of the enumerator's
// number.
std::string_view exit_reason_text(metrics::ExitReason reason) {
  return exit_reason_texts[reason];
}

// Takes the run's result as an rvalue and passes it on moved, so the caller must not use its
// result afterwards.
PyObject* result_object(metrics::BacktestResult&& outcome) { return wrap(std::move(outcome)); }

// Copies the trade before wrapping it, so the new Python object never shares state with the result
// it came from; py_trades calls this once for each stored trade.
PyObject* trade_object(const metrics::Trade& trade) { return wrap(metrics::Trade(trade)); }

namespace {

using Metrics = metrics::BacktestMetrics;
using Result = metrics::BacktestResult;
using Trade = metrics::Trade;

// ---- Trade -------------------------------------------------------------------------------

PyObject* get_direction(const Trade& t) { return to_py(static_cast<std::int32_t>(t.direction)); }
// Unlike direction, which reaches Python as an int32, the exit reason reaches Python as its name
// from the table above.
PyObject* get_exit_reason(const Trade& t) { return to_py(exit_reason_text(t.exit_reason)); }

// "total" is the trade's fees, the amount the cash and the equity curve were charged. The
// sum of the six summed components can differ from it in the last bit (the legs' totals
// were rounded separately), and the promise to the caller is that the two agree.
PyObject* get_fee_breakdown(const Trade& t) {
  // A trade without a breakdown reads as None; Py_NewRef gives the new reference that a getter
  // must return.
  if (!t.fee_breakdown) return Py_NewRef(Py_None);
  const config::CostBreakdown& b = *t.fee_breakdown;
  // The keys follow the six CostBreakdown fields, plus total.
  return dict_of({
      {"brokerage", to_py(b.brokerage)},
      {"stt", to_py(b.stt)},
      {"exchange_txn", to_py(b.exchange_txn)},
      {"sebi_fee", to_py(b.sebi_fee)},
      {"stamp_duty", to_py(b.stamp_duty)},
      {"gst", to_py(b.gst)},
      {"total", to_py(t.fees)},
  });
}

// The symbol is inserted unquoted, each number goes through common::fixed2, and return_pct gets a
// trailing percent sign.
std::string trade_repr(const Trade& t) {
  return "Trade(symbol=" + t.symbol + ", entry=" + common::fixed2(t.entry_price) +
         ", exit=" + common::fixed2(t.exit_price) + ", pnl=" + common::fixed2(t.pnl) +
         ", return=" + common::fixed2(t.return_pct) + "%)";
}

}  // namespace

// One table drives both Trade's read-only properties (through add_field_properties in build_trade)
// and its pickled state (through encode_fields and decode_fields), so a field left out here is
// neither shown nor saved.
template <>
struct RecordFields<metrics::Trade> {
  using T = metrics::Trade;
  // direction, fee_breakdown and exit_reason name their own getter as the second template argument
  // instead of using the default conversion.
  static constexpr auto fields = std::make_tuple(
      Field<&T::id>{"id", kResultField}, Field<&T::symbol>{"symbol", kResultField},
      Field<&T::entry_idx>{"entry_idx", kResultField},
      Field<&T::exit_idx>{"exit_idx", kResultField},
      Field<&T::entry_price>{"entry_price", kResultField},
      Field<&T::exit_price>{"exit_price", kResultField}, Field<&T::size>{"size", kResultField},
      Field<&T::direction, get_direction>{"direction", kResultField},
      Field<&T::pnl>{"pnl", kResultField}, Field<&T::return_pct>{"return_pct", kResultField},
      Field<&T::entry_time>{"entry_time", kResultField},
      Field<&T::exit_time>{"exit_time", kResultField},
      Field<&T::fees>{"fees", kResultField, nullptr,
                      "Total costs over the round trip, equal to `entry_fees + exit_fees`."},
      Field<&T::entry_fees>{"entry_fees", kResultField, nullptr,
                            "Costs charged when the position was opened."},
      Field<&T::exit_fees>{
          "exit_fees", kResultField, nullptr,
          "Costs charged when it was closed.\n\n"
          "Zero when the exit was not a trade-out -- an option left to expire is\n"
          "never sold, so it owes no exit-side brokerage or transaction tax."},
      Field<&T::fee_breakdown, get_fee_breakdown>{
          "fee_breakdown", kResultField, nullptr,
          "Itemized regulatory costs, when `config.fee_segment` is set.\n\n"
          "Keys: brokerage, stt, exchange_txn, sebi_fee, stamp_duty, gst, total.\n"
          "`total` equals `fees`, so reported costs and the equity curve agree."},
      Field<&T::exit_reason, get_exit_reason>{"exit_reason", kResultField});
};

// These come after the table because an explicit specialization must be declared before
// encode_fields instantiates RecordFields<Trade>.
void encode_state(const metrics::Trade& v, common::StateWriter& w) { encode_fields(v, w); }
bool decode_state(common::StateReader& r, metrics::Trade& v) { return decode_fields(r, v); }

namespace {

// def is a function-local static: it is constructed on the first call and kept for the process.
PyTypeObject* build_trade() {
  static ClassDef<Trade> def("Trade", "Python-exposed trade.");
  // The chain adds the field properties, then the repr, then pickling through Trade's encoder and
  // decoder; no constructor is added, so Trade objects come only from trade_object.
  return add_field_properties(def)
      .repr<trade_repr>()
      .picklable<encoder<Trade>, decoder<Trade>>()
      .build();
}

// ---- BacktestMetrics ---------------------------------------------------------------------


// The six ratios that can be infinite (or NaN) reach Python as None in that case.
template <auto Member>
PyObject* finite_or_none(const metrics::BacktestMetrics& m) {
  // m.*Member reads the member named by the template argument, so one function serves every ratio
  // field; for example, an infinite profit_factor reads as None and 1.5 reads as 1.5.
  const double v = m.*Member;
  // std::isfinite is false for NaN as well as for both infinities, so all three read as None.
  return std::isfinite(v) ? to_py(v) : Py_NewRef(Py_None);
}

// The same constant is parsed against in py_to_dict and passed as the method's signature in
// build_metrics, so the two always describe the same method.
constexpr Signature<0> sig_to_dict{"BacktestMetrics.to_dict"};
PyObject* py_to_dict(const Metrics& m, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  // When parsing fails, the call returns nullptr before any dictionary is built.
  if (!parse(sig_to_dict, args, nargs, kwnames)) return nullptr;
  // The dictionary uses display labels in place of property names and holds a subset of the
  // properties; Profit Factor and the Sortino, Calmar and Omega ratios become None when they are
  // not finite.
  return dict_of({
      {"Start Value", to_py(m.start_value)},
      {"End Value", to_py(m.end_value)},
      {"Total Return [%]", to_py(m.total_return_pct)},
      {"Total Fees Paid", to_py(m.total_fees_paid)},
      {"Total Turnover", to_py(m.total_turnover)},
      {"Max Drawdown [%]", to_py(m.max_drawdown_pct)},
      {"Max Drawdown Duration", to_py(m.max_drawdown_duration)},
      {"Total Trades", to_py(m.total_trades)},
      {"Total Closed Trades", to_py(m.total_closed_trades)},
      {"Total Open Trades", to_py(m.total_open_trades)},
      {"Open Trade PnL", to_py(m.open_trade_pnl)},
      {"Win Rate [%]", to_py(m.win_rate_pct)},
      {"Best Trade [%]", to_py(m.best_trade_pct)},
      {"Worst Trade [%]", to_py(m.worst_trade_pct)},
      {"Avg Winning Trade [%]", to_py(m.avg_win_pct)},
      {"Avg Losing Trade [%]", to_py(m.avg_loss_pct)},
      {"Avg Winning Trade Duration", to_py(m.avg_winning_duration)},
      {"Avg Losing Trade Duration", to_py(m.avg_losing_duration)},
      {"Profit Factor", finite_or_none<&Metrics::profit_factor>(m)},
      {"Expectancy", to_py(m.expectancy)},
      {"SQN", to_py(m.sqn)},
      {"Sharpe Ratio", to_py(m.sharpe_ratio)},
      {"Sortino Ratio", finite_or_none<&Metrics::sortino_ratio>(m)},
      {"Calmar Ratio", finite_or_none<&Metrics::calmar_ratio>(m)},
      {"Omega Ratio", finite_or_none<&Metrics::omega_ratio>(m)},
  });
}

// Trades print as a whole number through std::to_string; the return and the maximum drawdown go
// through fixed2 and are followed by a percent sign.
std::string metrics_repr(const Metrics& m) {
  return "BacktestMetrics(return=" + common::fixed2(m.total_return_pct) +
         "%, sharpe=" + common::fixed2(m.sharpe_ratio) +
         ", max_dd=" + common::fixed2(m.max_drawdown_pct) +
         "%, trades=" + std::to_string(m.total_trades) + ")";
}

}  // namespace

// Besides the four ratios that to_dict also maps, payoff_ratio and recovery_factor read through
// finite_or_none too, so six properties can read as None.
template <>
struct RecordFields<metrics::BacktestMetrics> {
  using M = metrics::BacktestMetrics;
  static constexpr auto fields = std::make_tuple(
      Field<&M::total_return_pct>{"total_return_pct", kResultField},
      Field<&M::sharpe_ratio>{"sharpe_ratio", kResultField},
      Field<&M::sortino_ratio, finite_or_none<&M::sortino_ratio>>{"sortino_ratio", kResultField},
      Field<&M::calmar_ratio, finite_or_none<&M::calmar_ratio>>{"calmar_ratio", kResultField},
      Field<&M::omega_ratio, finite_or_none<&M::omega_ratio>>{"omega_ratio", kResultField},
      Field<&M::max_drawdown_pct>{"max_drawdown_pct", kResultField},
      Field<&M::max_drawdown_duration>{"max_drawdown_duration", kResultField},
      Field<&M::win_rate_pct>{"win_rate_pct", kResultField},
      Field<&M::profit_factor, finite_or_none<&M::profit_factor>>{"profit_factor", kResultField},
      Field<&M::expectancy>{"expectancy", kResultField},
      Field<&M::sqn>{"sqn", kResultField},
      Field<&M::total_trades>{"total_trades", kResultField},
      Field<&M::total_closed_trades>{"total_closed_trades", kResultField},
      Field<&M::total_open_trades>{"total_open_trades", kResultField},
      Field<&M::open_trade_pnl>{"open_trade_pnl", kResultField},
      Field<&M::winning_trades>{"winning_trades", kResultField},
      Field<&M::losing_trades>{"losing_trades", kResultField},
      Field<&M::start_value>{"start_value", kResultField},
      Field<&M::end_value>{"end_value", kResultField},
      Field<&M::total_fees_paid>{"total_fees_paid", kResultField},
      Field<&M::best_trade_pct>{"best_trade_pct", kResultField},
      Field<&M::worst_trade_pct>{"worst_trade_pct", kResultField},
      Field<&M::avg_trade_return_pct>{"avg_trade_return_pct", kResultField},
      Field<&M::avg_win_pct>{"avg_win_pct", kResultField},
      Field<&M::avg_loss_pct>{"avg_loss_pct", kResultField},
      Field<&M::avg_winning_duration>{"avg_winning_duration", kResultField},
      Field<&M::avg_losing_duration>{"avg_losing_duration", kResultField},
      Field<&M::max_consecutive_wins>{"max_consecutive_wins", kResultField},
      Field<&M::max_consecutive_losses>{"max_consecutive_losses", kResultField},
      Field<&M::avg_holding_period>{"avg_holding_period", kResultField},
      Field<&M::exposure_pct>{"exposure_pct", kResultField},
      Field<&M::payoff_ratio, finite_or_none<&M::payoff_ratio>>{"payoff_ratio", kResultField},
      Field<&M::recovery_factor, finite_or_none<&M::recovery_factor>>{"recovery_factor", kResultField},
      Field<&M::total_turnover>{"total_turnover", kResultField, nullptr,
          "Total traded notional, entry and exit sides both counted (exits at the end\n"
          "of data and settlements are not trades and add nothing)."});
};

// The metrics are pickled on their own here, and also inside a BacktestResult, whose encode_state
// writes them first.
void encode_state(const metrics::BacktestMetrics& v, common::StateWriter& w) {
  encode_fields(v, w);
}
bool decode_state(common::StateReader& r, metrics::BacktestMetrics& v) {
  return decode_fields(r, v);
}

namespace {

PyTypeObject* build_metrics() {
  // Built once, like Trade's definition, and kept for the process.
  static ClassDef<Metrics> def("BacktestMetrics", "Python-exposed backtest metrics.");
  // to_dict is the one method added; every other value is a field property from the table.
  return add_field_properties(def)
      .method<py_to_dict>(sig_to_dict.view(), "Convert to dictionary of all metrics.")
      .repr<metrics_repr>()
      .picklable<encoder<Metrics>, decoder<Metrics>>()
      .build();
}

// ---- BacktestResult ----------------------------------------------------------------------

PyObject* get_metrics(const Result& r) { return wrap(Metrics(r.metrics)); }

// py_series takes its signature as a reference template argument, which needs an object with
// static storage duration; constants at namespace scope have it.
constexpr Signature<0> sig_equity_curve{"BacktestResult.equity_curve"};
constexpr Signature<0> sig_drawdown_curve{"BacktestResult.drawdown_curve"};
constexpr Signature<0> sig_returns{"BacktestResult.returns"};
constexpr Signature<0> sig_trades{"BacktestResult.trades"};

// One template serves all three series: Sig is the method's signature and Series the Buffer member
// it copies, so each pair gives a distinct function.
template <const auto& Sig, common::Buffer<double> Result::*Series>
PyObject* py_series(const Result& r, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse(Sig, args, nargs, kwnames)) return nullptr;
  const common::Buffer<double>& s = r.*Series;
  // The stored series is copied into a fresh Buffer before conversion, so every call returns a new
  // array and editing it cannot change the stored series.
  return to_numpy(common::Buffer<double>(s.begin(), s.end()));
}

// Returns a new list holding one new Trade object per stored trade, in stored order; a result with
// no trades gives an empty list.
PyObject* py_trades(const Result& r, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse(sig_trades, args, nargs, kwnames)) return nullptr;
  // PyList_New creates the list with empty slots, which the loop fills one by one.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(r.trades.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < r.trades.size(); ++k) {
    PyObject* t = trade_object(r.trades[k]);
    // Releasing a partly filled list is allowed, because list deallocation skips the slots that
    // are still empty.
    if (t == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over t's reference and does no bounds check; k always stays below the
    // size passed to PyList_New.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), t);
  }
  return list;
}

// Reads only the stored metrics, so building the text does not walk the series or the trades.
std::string result_repr(const Result& r) {
  return "BacktestResult(return=" + common::fixed2(r.metrics.total_return_pct) +
         "%, trades=" + std::to_string(r.metrics.total_trades) +
         ", max_dd=" + common::fixed2(r.metrics.max_drawdown_pct) + "%)";
}

// Unlike Trade and BacktestMetrics, BacktestResult has no field table: its state comes from the
// hand-written encoder in record_state.cpp, and its metrics getter returns a new BacktestMetrics
// copy on every read.
PyTypeObject* build_result() {
  static ClassDef<Result> def("BacktestResult", "Python-exposed backtest result.");
  return def.getter<get_metrics>("metrics")
      .method<py_series<sig_equity_curve, &Result::equity>>(sig_equity_curve.view(),
                                                            "Get equity curve as numpy array.")
      .method<py_series<sig_drawdown_curve, &Result::drawdown>>(
          sig_drawdown_curve.view(), "Get drawdown curve as numpy array.")
      .method<py_series<sig_returns, &Result::returns>>(sig_returns.view(),
                                                       "Get returns as numpy array.")
      .method<py_trades>(sig_trades.view(), "Get list of trades.")
      .repr<result_repr>()
      .picklable<encoder<Result>, decoder<Result>>()
      .build();
}

// Its constructor runs during static initialization and appends the three classes to
// registered_items in this order; the module's public order is set where the module is built.
const Registration registration{
    class_item("BacktestResult", build_result),
    class_item("BacktestMetrics", build_metrics),
    class_item("Trade", build_trade),
};

}  // namespace
}  // namespace quillon::python
