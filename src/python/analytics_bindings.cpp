// Bindings of the factor panels (winsorize_panel ... rank_ic, RankIC) and the rebalance
// simulation (simulate_rebalance_policy, RebalanceSimResult). Panels arrive as 2-D float64
// arrays seen row-major (read in place or copied, as InputMatrix decides) and leave as new
// 2-D arrays; the two result classes are created
// only by their functions, never change, and pickle through their field tables plus their
// arrays.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analytics/factor_panel.hpp"
#include "analytics/rebalance.hpp"
#include "python/fields.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {
namespace {

namespace pf = quillon::analytics;

// Both overloads borrow the matrix's buffer without copying. A view stays valid only while its
// Matrix or InputMatrix lives, which in every binding here is the lambda that parsed it.
pf::PanelView view(const Matrix& m) { return {m.data.data(), m.rows, m.cols}; }
pf::PanelView view(const InputMatrix& m) { return {m.data(), m.rows(), m.cols()}; }

// The panel's buffer is adopted by a flat array (no copy) and shown as rows x cols; the
// caller gets a C-contiguous, writable array whose only owner is itself.
PyObject* panel_array(pf::Panel&& p) {
  // The shape is taken before p.data is moved away; rows and cols are separate fields, so they
  // still hold after the move.
  npy_intp dims[2] = {static_cast<npy_intp>(p.rows), static_cast<npy_intp>(p.cols)};
  PyObject* flat = to_numpy(std::move(p.data));
  if (flat == nullptr) return nullptr;
  PyArray_Dims shape{dims, 2};
  // PyArray_Newshape returns its own new reference. Dropping `flat` afterwards leaves the reshaped
  // array as the buffer's only holder. If the reshape fails, the DECREF frees the flat array and
  // nullptr is passed up.
  PyObject* panel = PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat), &shape, NPY_CORDER);
  Py_DECREF(flat);
  return panel;
}

// `factors`: any sequence of 2-D float64 arrays (a list, a tuple, a 3-D array), but not a
// str, whose characters would otherwise be read as its elements.
struct PanelList {
  // One owned Matrix per element of the Python sequence, filled by convert_array_sequence.
  std::vector<Matrix> panels;
};

// The overload parse uses to fill a PanelList argument, so that `factors` can be read like any
// scalar argument.
bool convert(PyObject* obj, const char* name, PanelList& out) {
  return convert_array_sequence(obj, name, out.panels);
}

// ---- panel transforms ----------------------------------------------------------------------

constexpr Signature<2> sig_winsorize{"winsorize_panel", {{{"values"}, {"pct"}}}};
// pct is passed to winsorize_panel unchanged; the parse step does not check its range.
PyObject* py_winsorize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    InputMatrix values;
    double pct = 0.0;
    if (!parse(sig_winsorize, args, nargs, kwnames, values, pct)) return nullptr;
    return reply(pf::winsorize_panel(view(values), pct), panel_array);
  });
}

constexpr Signature<2> sig_zscore{"zscore_panel", {{{"values"}, {"min_names"}}}};
constexpr Signature<2> sig_rank{"rank_panel", {{{"values"}, {"min_names"}}}};
// One body serves every panel transform shaped (view, min_names). Sig supplies the name used in
// argument errors, and Fn is the transform, as in py_min_names<sig_zscore, pf::zscore_panel>.
template <const auto& Sig, auto Fn>
PyObject* py_min_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    InputMatrix values;
    std::uint64_t min_names = 0;
    if (!parse(Sig, args, nargs, kwnames, values, min_names)) return nullptr;
    return reply(Fn(view(values), min_names), panel_array);
  });
}

constexpr Signature<3> sig_momentum{"momentum_panel", {{{"prices"}, {"lookback"}, {"skip"}}}};
// lookback and skip go straight to momentum_panel. With the docstring's 12-1 daily setting, they
// are 252 and 21.
PyObject* py_momentum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    InputMatrix prices;
    std::uint64_t lookback = 0, skip = 0;
    if (!parse(sig_momentum, args, nargs, kwnames, prices, lookback, skip)) return nullptr;
    return reply(pf::momentum_panel(view(prices), lookback, skip), panel_array);
  });
}

constexpr Signature<2> sig_composite{"composite_scores", {{{"factors"}, {"weights"}}}};
// The views point into each Matrix's own data, not into the vector, so they stay valid while
// `factors` lives. The reserve only avoids regrowth as the views are added.
PyObject* py_composite(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PanelList factors;
    std::vector<double> weights;
    if (!parse(sig_composite, args, nargs, kwnames, factors, weights)) return nullptr;
    std::vector<pf::PanelView> views;
    views.reserve(factors.panels.size());
    for (const Matrix& m : factors.panels) views.push_back(view(m));
    return reply(pf::composite_scores(views, weights), panel_array);
  });
}

// ---- rank IC -------------------------------------------------------------------------------

using RankIC = pf::RankIC;

constexpr Signature<0> sig_daily_ic{"RankIC.daily_ic"};
// Copies daily_ic into a fresh vector for to_numpy to take, so the returned array shares no memory
// with the RankIC and writing to it leaves the result unchanged.
PyObject* py_daily_ic(const RankIC& r, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  if (!parse(sig_daily_ic, args, nargs, kwnames)) return nullptr;
  return to_numpy(std::vector<double>(r.daily_ic));
}

constexpr Signature<4> sig_rank_ic{"rank_ic",
                                   {{{"factor"}, {"prices"}, {"horizon"}, {"min_names"}}}};
// On success, the measured RankIC is moved into a new Python object by wrap; an error outcome is
// turned into an exception by reply.
PyObject* py_rank_ic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    InputMatrix factor, prices;
    std::uint64_t horizon = 0, min_names = 0;
    if (!parse(sig_rank_ic, args, nargs, kwnames, factor, prices, horizon, min_names))
      return nullptr;
    return reply(pf::rank_ic(view(factor), view(prices), horizon, min_names),
                 [](RankIC&& r) { return wrap(std::move(r)); });
  });
}

// ---- rebalance simulation ------------------------------------------------------------------

using Sim = pf::RebalanceSim;

// Five parameters are required. Those after them carry defaults, which the locals in py_rebalance
// repeat.
constexpr Signature<9> sig_rebalance{
    "simulate_rebalance_policy",
    {{{"prices"}, {"target_weights"}, {"initial_capital"}, {"policy"}, {"policy_param"},
      {"segment", "equity_delivery"}, {"min_trade_value", 0.0},
      // The default is the exported schedule's DP charge; the signature shows it as "...".
      {"dp_charge_per_isin", unset}, {"periods_per_year", 252.0}}}};
PyObject* py_rebalance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Matrix prices, weights;
    double initial_capital = 0.0, policy_param = 0.0;
    // segment starts at "equity_delivery", the same default the signature gives.
    std::string policy, segment = "equity_delivery";
    double min_trade_value = 0.0;
    // The signature marks this default as unset, so when the caller omits dp_charge_per_isin, this
    // initializer is the value used.
    double dp_charge = config::dp_sell_charge_per_isin_per_day;
    double periods_per_year = 252.0;
    if (!parse(sig_rebalance, args, nargs, kwnames, prices, weights, initial_capital, policy,
               policy_param, segment, min_trade_value, dp_charge, periods_per_year)) {
      return nullptr;
    }
    // The inputs borrow the parsed matrices through views. Both matrices outlive the
    // simulate_rebalance_policy call, because they are locals of this lambda.
    pf::RebalanceInputs in;
    in.prices = view(prices);
    in.target_weights = view(weights);
    in.initial_capital = initial_capital;
    in.policy = policy;
    in.policy_param = policy_param;
    in.segment = segment;
    in.min_trade_value = min_trade_value;
    in.dp_charge_per_isin = dp_charge;
    in.periods_per_year = periods_per_year;
    return reply(pf::simulate_rebalance_policy(in), [](Sim&& s) { return wrap(std::move(s)); });
  });
}

constexpr Signature<0> sig_equity_curve{"RebalanceSimResult.equity_curve"};
constexpr Signature<0> sig_turnover{"RebalanceSimResult.turnover"};
constexpr Signature<0> sig_cost_regulatory{"RebalanceSimResult.cost_regulatory"};
constexpr Signature<0> sig_cost_brokerage{"RebalanceSimResult.cost_brokerage"};
constexpr Signature<0> sig_cost_dp{"RebalanceSimResult.cost_dp"};

// A pointer to member picks which of the result's five series to return. Each call copies that
// series into a new array.
template <const auto& Sig, std::vector<double> Sim::*Series>
PyObject* py_sim_series(const Sim& s, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  if (!parse(Sig, args, nargs, kwnames)) return nullptr;
  return to_numpy(std::vector<double>(s.*Series));
}

}  // namespace

// These specializations sit outside the unnamed namespace because an explicit specialization must
// be declared in a namespace that encloses the template. One table drives both the read-only
// properties and the scalar part of pickling, so editing it changes both.
template <>
struct RecordFields<pf::RankIC> {
  using R = pf::RankIC;
  static constexpr auto fields = std::make_tuple(
      Field<&R::mean_ic>{"mean_ic", kResultField, nullptr, "Mean of the scored dates' ICs."},
      Field<&R::stdev_ic>{"stdev_ic", kResultField, nullptr,
                          "Sample standard deviation of the scored dates' ICs."},
      Field<&R::t_stat>{"t_stat", kResultField, nullptr,
                        "mean_ic / (stdev_ic / sqrt(n_dates_scored)), ignoring overlap."},
      Field<&R::t_stat_deflated>{"t_stat_deflated", kResultField, nullptr,
                                 "Overlap-corrected t-stat. Decide on THIS, not `t_stat`."},
      Field<&R::n_dates_scored>{"n_dates_scored", kResultField, nullptr,
                                "Number of dates that produced an IC."},
      Field<&R::n_independent>{
          "n_independent", kResultField, nullptr,
          "Roughly how many non-overlapping forward windows back the measurement."},
      Field<&R::overlap_days>{"overlap_days", kResultField, nullptr,
                              "The forward horizon, in dates."},
      Field<&R::mean_names>{"mean_names", kResultField, nullptr,
                            "Average number of paired observations per scored date."});
};

// Only the three scalars are listed here. The five series vectors are written and read separately
// by encode_sim and decode_sim.
template <>
struct RecordFields<pf::RebalanceSim> {
  using S = pf::RebalanceSim;
  static constexpr auto fields = std::make_tuple(
      Field<&S::n_rebalances>{"n_rebalances", kResultField},
      Field<&S::n_trades>{"n_trades", kResultField},
      Field<&S::total_cost_drag_annualized>{"total_cost_drag_annualized", kResultField});
};

namespace {

// The scalars through the field table, then the arrays the table cannot describe.
void encode_rank_ic(const RankIC& r, common::StateWriter& w) {
  // decode_rank_ic reads in the same order, fields first and then this one array, so the two must
  // change together.
  encode_fields(r, w);
  w.put_array(r.daily_ic.data(), r.daily_ic.size());
}
bool decode_rank_ic(common::StateReader& rd, RankIC& r) {
  // The && stops at the first failure: if the fields do not decode, the array is never read and
  // false is returned.
  return decode_fields(rd, r) && rd.get_array(r.daily_ic);
}

void encode_sim(const Sim& s, common::StateWriter& w) {
  encode_fields(s, w);
  // The series are written in this order: equity_curve, turnover, cost_regulatory, cost_brokerage,
  // cost_dp. decode_sim lists them in the same order, and the two lists must stay alike.
  for (const auto* v : {&s.equity_curve, &s.turnover, &s.cost_regulatory, &s.cost_brokerage,
                        &s.cost_dp}) {
    w.put_array(v->data(), v->size());
  }
}
bool decode_sim(common::StateReader& r, Sim& s) {
  // Decoding stops at the first field or array that fails to read, leaving `s` partly filled and
  // returning false.
  if (!decode_fields(r, s)) return false;
  for (auto* v : {&s.equity_curve, &s.turnover, &s.cost_regulatory, &s.cost_brokerage,
                  &s.cost_dp}) {
    if (!r.get_array(*v)) return false;
  }
  // The five series of one run share its length; other bytes are not a state we wrote.
  const std::size_t n = s.equity_curve.size();
  // For example, an equity_curve of 10 entries with a turnover of 9 is refused here, even though
  // every array read succeeded.
  return s.turnover.size() == n && s.cost_regulatory.size() == n &&
         s.cost_brokerage.size() == n && s.cost_dp.size() == n;
}

PyTypeObject* build_rank_ic() {
  static ClassDef<RankIC> def("RankIC", "Measured rank IC of a factor against forward returns.");
  // add_field_properties exposes the RankIC field table as properties. daily_ic, which the table
  // does not cover, comes through its own method.
  return add_field_properties(def)
      .method<py_daily_ic>(sig_daily_ic.view(),
                           "IC of each scored date; NaN on dates not scored (always the last "
                           "`horizon` dates).")
      .picklable<encode_rank_ic, decode_rank_ic>()
      .build();
}

PyTypeObject* build_rebalance_result() {
  static ClassDef<Sim> def("RebalanceSimResult", "Result of a rebalance-policy simulation.");
  // The three scalars come from the field table; each of the five series gets one py_sim_series
  // instantiation with its own signature.
  return add_field_properties(def)
      .method<py_sim_series<sig_equity_curve, &Sim::equity_curve>>(
          sig_equity_curve.view(), "Portfolio value after each date's trades and charges.")
      .method<py_sim_series<sig_turnover, &Sim::turnover>>(
          sig_turnover.view(), "One-way turnover of each date (0 on dates without trades).")
      .method<py_sim_series<sig_cost_regulatory, &Sim::cost_regulatory>>(
          sig_cost_regulatory.view(), "Each date's leg costs other than brokerage.")
      .method<py_sim_series<sig_cost_brokerage, &Sim::cost_brokerage>>(
          sig_cost_brokerage.view(), "Each date's brokerage.")
      .method<py_sim_series<sig_cost_dp, &Sim::cost_dp>>(sig_cost_dp.view(),
                                                         "Each date's depository charges.")
      .picklable<encode_sim, decode_sim>()
      .build();
}

// Kept as a named constant and passed to function_item as the rank_ic docstring.
constexpr char doc_rank_ic[] =
    "Rank IC of a factor panel against `horizon`-ahead returns from `prices`.\n\n"
    "Forward returns are derived here rather than supplied, so the shift cannot leak "
    "lookahead. Dates with fewer than `min_names` paired observations are skipped, never "
    "zero-filled.";

constexpr char doc_rebalance[] =
    "Simulate following a target-weight series under a rebalance policy.\n\n"
    "`policy` is \"calendar\" (`policy_param` = rebalance every N dates, a whole number >= 1) "
    "or \"band\" (`policy_param` = one-way drift fraction that triggers a rebalance). Costs "
    "use the named segment's per-leg schedule plus `dp_charge_per_isin` once per distinct "
    "asset with a net sell per rebalance date.";

// Registers two result classes and seven functions. zscore_panel and rank_panel share the
// py_min_names body and differ only in their template arguments.
const Registration registration{
    class_item("RebalanceSimResult", build_rebalance_result),
    class_item("RankIC", build_rank_ic),
    function_item(sig_winsorize.view(), py_winsorize,
                  "Winsorize each date's cross-section (rows = dates, cols = assets)."),
    function_item(sig_zscore.view(), py_min_names<sig_zscore, pf::zscore_panel>,
                  "Z-score each date's cross-section."),
    function_item(sig_rank.view(), py_min_names<sig_rank, pf::rank_panel>,
                  "Rank each date's cross-section into [0, 1], ties averaged."),
    function_item(sig_momentum.view(), py_momentum,
                  "Price momentum with a skip window (12-1 daily: lookback=252, skip=21)."),
    function_item(sig_composite.view(), py_composite,
                  "Weighted composite of same-shaped factor panels."),
    function_item(sig_rank_ic.view(), py_rank_ic, doc_rank_ic),
    function_item(sig_rebalance.view(), py_rebalance, doc_rebalance),
};

}  // namespace
}  // namespace quillon::python
