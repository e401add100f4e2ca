// Bindings of the risk model and the risk decomposition: estimate_covariance builds a
// RiskModel (Python cannot construct one), compute_risk_contributions reads one.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "analytics/covariance.hpp"
#include "analytics/risk_contrib.hpp"
#include "python/fields.hpp"
#include "python/toolkit.hpp"

namespace quillon::python {

namespace pf = quillon::analytics;

namespace {

// Builds a new Python list with one converted string per asset id, in the model's order, so each
// read of the property returns a fresh list. If a conversion fails, the partly filled list is
// released (its unfilled slots are still null) and null is returned with the conversion's error
// left set.
PyObject* get_asset_ids(const pf::RiskModel& m) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(m.asset_ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < m.asset_ids.size(); ++k) {
    PyObject* id = to_py(m.asset_ids[k]);
    if (id == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to id, so id needs no release of its own; the slot
    // is new and empty, so nothing is overwritten.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), id);
  }
  return list;
}

}  // namespace

// Field table of RiskModel, read by add_field_properties to make the Python properties and by
// encode_fields/decode_fields when pickling. asset_ids is served through get_asset_ids;
// encode_model writes the ids itself after the table's fields, and the covariance matrix is not in
// the table but reached through cov().
template <>
struct RecordFields<pf::RiskModel> {
  using M = pf::RiskModel;
  static constexpr auto fields = std::make_tuple(
      Field<&M::asset_ids, get_asset_ids>{"asset_ids", kRead},
      Field<&M::n_assets>{"n_assets", kResultField},
      Field<&M::periods_per_year>{"periods_per_year", kResultField},
      Field<&M::shrinkage_intensity>{"shrinkage_intensity", kResultField},
      Field<&M::n_obs>{"n_obs", kResultField});
};

// Only the scalar total is a table field; the three per-asset vectors are exposed as the methods
// marginal, contribution and pct_contribution and pickled by encode_contributions.
template <>
struct RecordFields<pf::RiskContributions> {
  using R = pf::RiskContributions;
  static constexpr auto fields =
      std::make_tuple(Field<&R::total_vol_annualized>{"total_vol_annualized", kResultField});
};

namespace {

// The vectors have no field-table kind of their own; they follow the table's fields.
void encode_model(const pf::RiskModel& m, common::StateWriter& w) {
  // Layout: table fields, then the id count, then each id, then the flat covariance; decode_model
  // reads in exactly this order, so a change here must be mirrored there.
  encode_fields(m, w);
  w.put(static_cast<std::uint64_t>(m.asset_ids.size()));
  for (const std::string& id : m.asset_ids) w.put(id);
  w.put_array(m.covariance.data(), m.covariance.size());
}

// Bytes from outside become a model only if its sizes agree: consumers index the matrix
// by n_assets without further checks.
bool decode_model(common::StateReader& r, pf::RiskModel& m) {
  // The count read from the bytes serves only as a loop bound: if fewer ids follow, r.get(id)
  // fails and decoding stops.
  std::uint64_t count = 0;
  if (!decode_fields(r, m) || !r.get(count)) return false;
  // Cleared first so the decoded ids replace, rather than extend, whatever m already holds.
  m.asset_ids.clear();
  for (std::uint64_t k = 0; k < count; ++k) {
    std::string id;
    if (!r.get(id)) return false;
    m.asset_ids.push_back(std::move(id));
  }
  return r.get_array(m.covariance) && pf::is_consistent(m);
}

void encode_contributions(const pf::RiskContributions& c, common::StateWriter& w) {
  encode_fields(c, w);
  w.put_array(c.marginal.data(), c.marginal.size());
  w.put_array(c.contribution.data(), c.contribution.size());
  w.put_array(c.pct_contribution.data(), c.pct_contribution.size());
}

// The three vectors must have equal lengths. Short-circuiting stops at the first failed read, so a
// truncated stream returns false before any size is compared.
bool decode_contributions(common::StateReader& r, pf::RiskContributions& c) {
  return decode_fields(r, c) && r.get_array(c.marginal) && r.get_array(c.contribution) &&
         r.get_array(c.pct_contribution) && c.contribution.size() == c.marginal.size() &&
         c.pct_contribution.size() == c.marginal.size();
}

// ---- RiskModel ---------------------------------------------------------------------------

constexpr Signature<0> sig_cov{"RiskModel.cov"};
// Takes no arguments. Copies the flat covariance into an n_assets by n_assets Matrix: n_assets 3
// gives rows 3, cols 3 and, for a consistent model, 9 values. The copy keeps the returned array
// independent of the model's storage.
PyObject* py_cov(const pf::RiskModel& m, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  if (!parse(sig_cov, args, nargs, kwnames)) return nullptr;
  Matrix out;
  out.rows = static_cast<std::size_t>(m.n_assets);
  out.cols = out.rows;
  out.data = m.covariance;
  return to_numpy(std::move(out));
}

// The counts print through std::to_string, the shrinkage through common::fixed with 4 as its
// precision argument, and periods_per_year through common::shortest.
std::string model_repr(const pf::RiskModel& m) {
  return "PyRiskModel(n_assets=" + std::to_string(m.n_assets) +
         ", n_obs=" + std::to_string(m.n_obs) +
         ", shrinkage=" + common::fixed(m.shrinkage_intensity, 4) +
         ", periods_per_year=" + common::shortest(m.periods_per_year) + ")";
}

// The ClassDef is a function-local static, so it is built on the first call and reused. No
// constructor is registered: instances come from estimate_covariance or from unpickling through
// decode_model.
PyTypeObject* build_risk_model() {
  static ClassDef<pf::RiskModel> def(
      "RiskModel",
      "Shrunk covariance matrix plus the context needed to use it safely.\n\n"
      "Carries `periods_per_year` and `asset_ids` so annualization and asset ordering travel "
      "with the matrix; consumers validate against them instead of trusting the caller.");
  return add_field_properties(def)
      .method<py_cov>(sig_cov.view(),
                      "Covariance of per-period returns as an `n_assets x n_assets` array.")
      .repr<model_repr>()
      .picklable<encode_model, decode_model>()
      .build();
}

// ---- RiskContributions -------------------------------------------------------------------

constexpr Signature<0> sig_marginal{"RiskContributions.marginal"};
constexpr Signature<0> sig_contribution{"RiskContributions.contribution"};
constexpr Signature<0> sig_pct_contribution{"RiskContributions.pct_contribution"};

// One body for all three vector methods: Sig is the method's empty signature and Series the member
// it reads. Each call copies the vector into a new array, so edits made in Python never reach the
// record.
template <const auto& Sig, std::vector<double> pf::RiskContributions::*Series>
PyObject* py_series(const pf::RiskContributions& c, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  if (!parse(Sig, args, nargs, kwnames)) return nullptr;
  return to_numpy(std::vector<double>(c.*Series));
}

PyTypeObject* build_risk_contributions() {
  using R = pf::RiskContributions;
  static ClassDef<R> def("RiskContributions", "Euler decomposition of portfolio volatility.");
  return add_field_properties(def)
      .method<py_series<sig_marginal, &R::marginal>>(sig_marginal.view(), "")
      .method<py_series<sig_contribution, &R::contribution>>(sig_contribution.view(), "")
      .method<py_series<sig_pct_contribution, &R::pct_contribution>>(
          sig_pct_contribution.view(), "")
      .picklable<encode_contributions, decode_contributions>()
      .build();
}

// ---- functions ---------------------------------------------------------------------------

constexpr Signature<3> sig_estimate_covariance{
    "estimate_covariance", {{{"returns"}, {"asset_ids"}, {"periods_per_year"}}}};
// Runs inside guarded. returns arrives as a Matrix whose data, rows and cols go to the estimator
// as parsed; asset_ids is moved into the call. reply passes a successful result to the lambda,
// which wraps the new RiskModel as a Python object.
PyObject* py_estimate_covariance(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Matrix returns;
    std::vector<std::string> asset_ids;
    // The signature gives this parameter no default, so its value comes from the caller; 0.0 is
    // only the initial value.
    double periods_per_year = 0.0;
    if (!parse(sig_estimate_covariance, args, nargs, kwnames, returns, asset_ids,
               periods_per_year))
      return nullptr;
    return reply(pf::estimate_covariance(returns.data, returns.rows, returns.cols,
                                         std::move(asset_ids), periods_per_year),
                 [](pf::RiskModel&& m) { return wrap(std::move(m)); });
  });
}

constexpr Signature<3> sig_compute_risk_contributions{
    "compute_risk_contributions", {{{"model"}, {"weights"}, {"asset_ids"}}}};
// model arrives as a Ref to the record behind an existing Python RiskModel and is dereferenced for
// the call; weights and asset_ids are passed on as parsed.
PyObject* py_compute_risk_contributions(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Ref<pf::RiskModel> model;
    std::vector<double> weights;
    std::vector<std::string> asset_ids;
    if (!parse(sig_compute_risk_contributions, args, nargs, kwnames, model, weights, asset_ids))
      return nullptr;
    return reply(pf::compute_risk_contributions(*model, weights, asset_ids),
                 [](pf::RiskContributions&& c) { return wrap(std::move(c)); });
  });
}

// Namespace-scope object listing this file's two classes with their builder functions, and the two
// module functions with their docstrings.
const Registration registration{
    class_item("RiskModel", build_risk_model),
    class_item("RiskContributions", build_risk_contributions),
    function_item(sig_estimate_covariance.view(), py_estimate_covariance,
                  "Estimate a Ledoit-Wolf constant-correlation shrunk covariance.\n\n"
                  "`returns` is `n_obs x n_assets` per-period simple returns. `periods_per_year` "
                  "is required -- annualization is never inferred."),
    function_item(sig_compute_risk_contributions.view(), py_compute_risk_contributions,
                  "Risk contributions of `weights` under `model`."),
};

}  // namespace
}  // namespace quillon::python
