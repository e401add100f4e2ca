// The optimizer's stages on their own: the quadratic program it hands the solver (rows in
// their order, compressed columns, the omitted zeros of P), and the handling of a solver
// outcome -- statuses, snapping and every check after it -- on made-up solutions, so each
// branch is reached exactly without depending on what a solver happens to return.
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "common/result.hpp"
#include "common/worker_pool.hpp"
#include "analytics/covariance.hpp"
#include "analytics/optimizer.hpp"
#include "solver/qp.hpp"

namespace pf = quillon::analytics;
namespace sv = quillon::solver;
using quillon::common::Err;
using quillon::common::Result;

namespace {

// A 3-asset model with one zero covariance (assets 0 and 2), which P must leave out.
pf::RiskModel model3() {
  pf::RiskModel m;
  m.n_assets = 3;
  m.asset_ids = {"A", "B", "C"};
  // Row-major and symmetric, read as covariance[i * 3 + k] by the variance check below; the zero
  // pair at [0][2] and [2][0] is the one entry P leaves out.
  m.covariance = {0.04, 0.01, 0.0,   //
                  0.01, 0.09, 0.02,  //
                  0.0,  0.02, 0.16};
  // finish scales the per-period volatility by sqrt(252) from this field, as the vol_annualized
  // check traces.
  m.periods_per_year = 252.0;
  m.n_obs = 10;
  return m;
}

pf::OptimizerConfig config3() {
  pf::OptimizerConfig c;
  c.risk_aversion = 2.5;
  c.turnover_penalty = 0.003;
  c.position_cap = 0.6;
  // Sector ids index sector_caps, so assets 0 and 2 fall under the 0.9 cap and asset 1 under 0.7.
  // In A, weight columns 0 and 2 carry their sector entry in row 9 and column 1 in row 8.
  c.sector_ids = {1, 0, 1};
  c.sector_caps = {0.7, 0.9, 0.5};  // sector 2 has no assets: its row is empty
  // Makes the lower budget row -(1 - 0.1) = -0.9, so at most 0.1 of the book sits in cash.
  // kCurrent sums to 0.9 and sits exactly on that edge.
  c.cash_max = 0.1;
  return c;
}

// Enters the problem negated as the linear cost of the weight columns, e.g. q[2] = -0.03.
const std::vector<double> kAlpha = {0.01, 0.02, 0.03};
// Feeds the right-hand side of the turnover rows, +0.2, +0.3, +0.4 against w - u and their
// negatives against -w - u, and is the book finish compares each solved weight to.
const std::vector<double> kCurrent = {0.2, 0.3, 0.4};

// One stored nonzero of a column, so expectations list only entries actually stored.
struct Entry {
  std::size_t row;
  double value;
};

// Column j of a CSC matrix as (row, value) pairs.
std::vector<Entry> column(const sv::CscMatrix& m, std::size_t j) {
  std::vector<Entry> out;
  // col_ptr[j] to col_ptr[j + 1] is the half-open run of column j's nonzeros, so j must be below
  // cols. An empty column yields an empty vector.
  for (std::size_t k = m.col_ptr[j]; k < m.col_ptr[j + 1]; ++k) {
    out.push_back({m.row_idx[k], m.values[k]});
  }
  return out;
}

void check_column(const sv::CscMatrix& m, std::size_t j, const std::vector<Entry>& want) {
  CONTEXT("column ", j);
  const std::vector<Entry> got = column(m, j);
  // Stops before the element loop when the counts differ, so got is never indexed past its end.
  if (!CHECK_EQ(got.size(), want.size())) return;
  for (std::size_t k = 0; k < want.size(); ++k) {
    CHECK_EQ(got[k].row, want[k].row);
    CHECK_EQ(got[k].value, want[k].value);
  }
}

using Outcome = Result<sv::Solution, sv::SetupError>;

// Builds a solver outcome by hand with status Solved. The given weights fill the first n entries
// of x; the defaults (-0.5, 9 iterations) surface in messages such as the non-finite-point one.
Outcome solved(std::vector<double> w, double objective = -0.5, std::uint32_t iterations = 9) {
  sv::Solution s;
  s.status = sv::Status::Solved;
  s.x = std::move(w);
  // For 3 weights x becomes 6 long, the column count of the long-only problem.
  s.x.resize(2 * s.x.size(), 0.0);  // the auxiliaries, which post-processing never reads
  s.objective = objective;
  s.iterations = iterations;
  return s;
}

// Folds success into the sentinel "<ok>" so one string CHECK_EQ covers both outcomes and prints
// the message when a failure was not expected.
std::string error_of(const pf::AnalyticsResult<pf::OptimizationResult>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message;
}

}  // namespace

TEST(long_only_problem_has_its_rows_in_order) {
  const pf::RiskModel m = model3();
  const pf::OptimizerConfig c = config3();
  const sv::Problem p = pf::optimizer_detail::build_problem(m, kAlpha, kCurrent, c);
  const std::size_t n = 3, s = 3;
  // 3 sector rows plus 4 rows per asset plus the two budget rows: 3 + 12 + 2 = 17.
  CHECK_EQ(p.A.rows, s + 4 * n + 2);
  CHECK_EQ(p.A.cols, 2 * n);
  // Each weight column stores 7 entries (two budget rows, two bound rows, one sector row, two
  // turnover rows) and each u column stores 2, so 7n + 2n = 27.
  CHECK_EQ(p.A.values.size(), 9 * n);
  CHECK_EQ(p.A.col_ptr.size(), 2 * n + 1);
  CHECK_EQ(p.A.col_ptr.front(), std::size_t{0});

  // rows: 0 budget, 1 -budget, 2..4 -w, 5..7 w, 8..10 sectors, 11..13 w-u, 14..16 -w-u
  check_column(p.A, 0, {{0, 1}, {1, -1}, {2, -1}, {5, 1}, {9, 1}, {11, 1}, {14, -1}});
  check_column(p.A, 1, {{0, 1}, {1, -1}, {3, -1}, {6, 1}, {8, 1}, {12, 1}, {15, -1}});
  check_column(p.A, 2, {{0, 1}, {1, -1}, {4, -1}, {7, 1}, {9, 1}, {13, 1}, {16, -1}});
  // A u column appears only in its asset's two turnover rows, both times with -1. Together the
  // rows bound u_i from below by |w_i - current_i|.
  for (std::size_t i = 0; i < n; ++i) check_column(p.A, n + i, {{11 + i, -1}, {14 + i, -1}});

  // Row by row: budget 1, -(1 - cash_max), zero lower bounds, position caps 0.6, sector caps in id
  // order (0.7, 0.9, 0.5), then the current weights and their negatives.
  const std::vector<double> b = {1.0, -(1.0 - 0.1), 0, 0, 0, 0.6, 0.6, 0.6, 0.7, 0.9, 0.5,
                                 0.2, 0.3, 0.4, -0.2, -0.3, -0.4};
  CHECK_EQ(p.b.size(), b.size());
  for (std::size_t k = 0; k < b.size() && k < p.b.size(); ++k) {
    CONTEXT("b row ", k);
    CHECK_EQ(p.b[k], b[k]);
  }
  // The weights take -alpha and each u takes turnover_penalty, so each unit of turnover costs
  // 0.003 in the objective.
  const std::vector<double> q = {-0.01, -0.02, -0.03, 0.003, 0.003, 0.003};
  CHECK_EQ(p.q.size(), q.size());
  for (std::size_t k = 0; k < q.size() && k < p.q.size(); ++k) CHECK_EQ(p.q[k], q[k]);
}

TEST(objective_matrix_is_the_upper_triangle_without_zeros) {
  const pf::RiskModel m = model3();
  const pf::OptimizerConfig c = config3();
  const sv::Problem p = pf::optimizer_detail::build_problem(m, kAlpha, kCurrent, c);
  CHECK_EQ(p.P.rows, std::size_t{6});
  CHECK_EQ(p.P.cols, std::size_t{6});
  CHECK_EQ(p.P.col_ptr.size(), std::size_t{7});
  // The entries are 2 * risk_aversion * Sigma, e.g. 2 * 2.5 * 0.04 = 0.2, stored upper triangle
  // only, row index never above the column.
  check_column(p.P, 0, {{0, 2.0 * 2.5 * 0.04}});
  check_column(p.P, 1, {{0, 2.0 * 2.5 * 0.01}, {1, 2.0 * 2.5 * 0.09}});
  // Sigma[0][2] is zero: column 2 holds rows 1 and 2 only.
  check_column(p.P, 2, {{1, 2.0 * 2.5 * 0.02}, {2, 2.0 * 2.5 * 0.16}});
  // The u columns carry no quadratic term, so their columns stay empty while col_ptr still spans
  // all 6.
  for (std::size_t j = 3; j < 6; ++j) check_column(p.P, j, {});
}

TEST(long_short_problem_adds_the_gross_rows) {
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  c.short_cap = 0.2;
  c.gross_max = 1.5;
  c.net_min = -0.1;
  c.net_max = 0.8;
  const std::vector<double> current = {0.2, -0.1, 0.4};
  const sv::Problem p = pf::optimizer_detail::build_problem(m, kAlpha, current, c);
  const std::size_t n = 3, s = 3;
  // Long/short adds two rows per asset tying g to |w| and one gross row: 3 + 18 + 3 = 24 rows over
  // 9 columns (w, u, g).
  CHECK_EQ(p.A.rows, s + 6 * n + 3);
  CHECK_EQ(p.A.cols, 3 * n);
  // Weight columns now hold 8 entries (no sector row, two g rows), u columns 2 and g columns 4: 24
  // + 6 + 12 = 42 = 14n.
  CHECK_EQ(p.A.values.size(), 14 * n);
  CHECK_EQ(p.q.size(), 3 * n);
  // rows: 0, 1, 2..4 -w, 5..7 w, 8..10 sectors (on g), 11..13 w-u, 14..16 -w-u,
  //       17..19 w-g, 20..22 -w-g, 23 sum g
  check_column(p.A, 0, {{0, 1}, {1, -1}, {2, -1}, {5, 1}, {11, 1}, {14, -1}, {17, 1}, {20, -1}});
  check_column(p.A, 1, {{0, 1}, {1, -1}, {3, -1}, {6, 1}, {12, 1}, {15, -1}, {18, 1}, {21, -1}});
  for (std::size_t i = 0; i < n; ++i) check_column(p.A, n + i, {{11 + i, -1}, {14 + i, -1}});
  // Sector rows move onto g, so sector caps bound gross sector exposure, e.g. |w0| + |w2| against
  // sector 1's 0.9.
  check_column(p.A, 6, {{9, 1}, {17, -1}, {20, -1}, {23, 1}});
  check_column(p.A, 7, {{8, 1}, {18, -1}, {21, -1}, {23, 1}});
  check_column(p.A, 8, {{9, 1}, {19, -1}, {22, -1}, {23, 1}});
  // Budget rows become net_max 0.8 and -net_min 0.1, and the lower bounds become short_cap 0.2.
  // The six g rows have zero right-hand side, and row 23 caps the sum of g at gross_max 1.5.
  const std::vector<double> b = {0.8, 0.1, 0.2, 0.2, 0.2, 0.6, 0.6, 0.6, 0.7, 0.9, 0.5,
                                 0.2, -0.1, 0.4, -0.2, 0.1, -0.4, 0, 0, 0, 0, 0, 0, 1.5};
  CHECK_EQ(p.b.size(), b.size());
  for (std::size_t k = 0; k < b.size() && k < p.b.size(); ++k) {
    CONTEXT("b row ", k);
    CHECK_EQ(p.b[k], b[k]);
  }
  // g takes no linear cost, so only its constraints tie it to the weights.
  for (std::size_t i = 0; i < n; ++i) CHECK_EQ(p.q[2 * n + i], 0.0);
}

// The single tolerance fills all three solver tolerances; iteration limit and verbosity pass
// through as shown.
TEST(settings_carry_the_limit_and_tolerance) {
  pf::OptimizerConfig c = config3();
  c.max_iter = 17;
  c.tolerance = 3e-7;
  const sv::Settings s = pf::optimizer_detail::solver_settings(c);
  CHECK_EQ(s.max_iter, std::uint32_t{17});
  CHECK_EQ(s.tol_gap_abs, 3e-7);
  CHECK_EQ(s.tol_gap_rel, 3e-7);
  CHECK_EQ(s.tol_feas, 3e-7);
  CHECK(!s.verbose);
}

TEST(statuses_other_than_solved_are_failures) {
  const pf::RiskModel m = model3();
  const pf::OptimizerConfig c = config3();
  namespace d = pf::optimizer_detail;
  // A setup error is reported with its own text behind "solver failed: setup:", with no status or
  // iteration count.
  CHECK_EQ(error_of(d::finish(m, kCurrent, c, Outcome(Err(sv::SetupError{"A is 3 x 2"})))),
           std::string("solver failed: setup: A is 3 x 2"));
  struct Row {
    sv::Status status;
    const char* text;
  };
  // Both primal-infeasible statuses become "infeasible constraints". Every other non-Solved status
  // becomes "solver failed" with the status name and the 12 iterations set below.
  const Row rows[] = {
      {sv::Status::PrimalInfeasible,
       "infeasible constraints: solver certified primal infeasibility (PrimalInfeasible)"},
      {sv::Status::AlmostPrimalInfeasible,
       "infeasible constraints: solver certified primal infeasibility (AlmostPrimalInfeasible)"},
      {sv::Status::AlmostSolved, "solver failed: status AlmostSolved after 12 iterations"},
      {sv::Status::DualInfeasible, "solver failed: status DualInfeasible after 12 iterations"},
      {sv::Status::MaxIterations, "solver failed: status MaxIterations after 12 iterations"},
      {sv::Status::NumericalError, "solver failed: status NumericalError after 12 iterations"},
      {sv::Status::InsufficientProgress,
       "solver failed: status InsufficientProgress after 12 iterations"},
  };
  for (const Row& row : rows) {
    CONTEXT(row.text);
    sv::Solution s;
    s.status = row.status;
    // A finite point of the full long-only width, so the status alone decides each message.
    s.x.assign(6, 0.3);
    s.iterations = 12;
    CHECK_EQ(error_of(d::finish(m, kCurrent, c, Outcome(s))), std::string(row.text));
  }
}

TEST(a_non_finite_solved_point_is_a_failure) {
  const pf::RiskModel m = model3();
  const pf::OptimizerConfig c = config3();
  // A Solved status with a NaN weight still fails, and the message names the status and the
  // default 9 iterations.
  const auto r = pf::optimizer_detail::finish(m, kCurrent, c, solved({0.3, NAN, 0.3}));
  CHECK_EQ(error_of(r), std::string("solver failed: status Solved after 9 iterations returned "
                                    "a non-finite point"));
}

TEST(changes_within_slack_reproduce_the_book_exactly) {
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  c.cash_max = 0.2;
  // Every change is at most 5e-8, so finish returns kCurrent bit for bit. Raising cash_max to 0.2
  // takes the holdings' cash of 0.1 off the limit's edge.
  const auto r = pf::optimizer_detail::finish(
      m, kCurrent, c, solved({0.2 + 3e-8, 0.3 - 2e-8, 0.4 + 5e-8}, -0.25, 11));
  if (!CHECK(r.ok())) return;
  const pf::OptimizationResult& o = r.value();
  for (std::size_t i = 0; i < 3; ++i) {
    CHECK_EQ(o.weights[i], kCurrent[i]);
    CHECK_EQ(o.trades[i], 0.0);
    CHECK_EQ(o.snapped[i], std::uint8_t{0});
  }
  CHECK_EQ(o.turnover, 0.0);
  // The expected sums are written in the code's left-to-right order so exact double equality
  // survives rounding.
  CHECK_EQ(o.cash, 1.0 - ((0.2 + 0.3) + 0.4));
  CHECK_EQ(o.objective, -0.25);
  CHECK_EQ(o.iterations, std::uint32_t{11});
  CHECK_EQ(o.solver_status, std::string("Solved"));
}

TEST(cash_is_clamped_into_its_range) {
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  c.cash_max = 0.0;
  // Fully invested up to a rounding: cash comes out as a tiny positive, clamped to zero.
  const auto r = pf::optimizer_detail::finish(m, kCurrent, c, solved({0.1, 0.5, 0.4 - 1e-12}));
  // 1 - (0.1 + 0.5 + 0.4 - 1e-12) is about +1e-12, above cash_max = 0, and comes back as exactly
  // 0.
  if (CHECK(r.ok())) CHECK_EQ(r.value().cash, 0.0);
  // A hair over the budget: negative cash within slack, clamped to zero as well.
  const auto over = pf::optimizer_detail::finish(m, kCurrent, c, solved({0.1, 0.5, 0.4 + 1e-10}));
  if (CHECK(over.ok())) CHECK_EQ(over.value().cash, 0.0);
}

TEST(rounded_negatives_become_zero) {
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  // A weight of -5e-10 in long-only mode is set to exactly 0, and the trade is then measured from
  // that 0: 0 - 0.2 = -0.2.
  const auto r = pf::optimizer_detail::finish(m, kCurrent, c, solved({-5e-10, 0.5, 0.5}));
  if (!CHECK(r.ok())) return;
  CHECK_EQ(r.value().weights[0], 0.0);
  CHECK_EQ(r.value().trades[0], -0.2);
  CHECK_EQ(r.value().gross_exposure, 1.0);
  // Trades are -0.2, +0.2 and +0.1, so turnover is half their absolute sum, 0.25.
  CHECK_EQ(r.value().turnover, 0.5 * ((0.2 + 0.2) + 0.1));
}

TEST(result_fields_are_computed_on_the_final_weights) {
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  const std::vector<double> w = {0.25, 0.35, 0.32};
  const auto r = pf::optimizer_detail::finish(m, kCurrent, c, solved(w, -0.125, 14));
  if (!CHECK(r.ok())) return;
  const pf::OptimizationResult& o = r.value();
  double var = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    double row = 0.0;
    for (std::size_t k = 0; k < 3; ++k) row += m.covariance[i * 3 + k] * w[k];
    var += w[i] * row;
  }
  // vol_annualized is sqrt(252) * sqrt(w' Sigma w), computed with the same summation order as this
  // reference loop.
  CHECK_EQ(o.vol_annualized, std::sqrt(252.0) * std::sqrt(var));
  CHECK_EQ(o.net_exposure, (0.25 + 0.35) + 0.32);
  CHECK_EQ(o.cash, 1.0 - ((0.25 + 0.35) + 0.32));
  // Changes of 0.05, 0.05 and -0.08 give a turnover of 0.09.
  CHECK_EQ(o.turnover, 0.5 * ((std::fabs(0.25 - 0.2) + std::fabs(0.35 - 0.3)) +
                              std::fabs(0.32 - 0.4)));
  CHECK_EQ(o.objective, -0.125);
}

TEST(band_snaps_small_changes_and_then_checks_cash) {
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  c.no_trade_band = 0.01;
  // Asset 0 wants +0.005 (snapped back), the others move by more than the band.
  const auto r = pf::optimizer_detail::finish(m, kCurrent, c, solved({0.205, 0.38, 0.33}));
  if (CHECK(r.ok())) {
    const pf::OptimizationResult& o = r.value();
    // Asset 0 moved 0.005 against a band of 0.01 and is flagged. Assets 1 and 2 moved 0.08 and
    // -0.07 and keep the solver's values, leaving cash 0.09, inside [0, 0.1].
    CHECK_EQ(o.snapped[0], std::uint8_t{1});
    CHECK_EQ(o.snapped[1], std::uint8_t{0});
    CHECK_EQ(o.weights[0], 0.2);
    CHECK_EQ(o.trades[0], 0.0);
    CHECK_EQ(o.cash, 1.0 - ((0.2 + 0.38) + 0.33));
  }
  // Fully invested with cash_max = 0 and a snapped -0.005: cash stranded below zero.
  c.cash_max = 0.0;
  // Asset 0's -0.005 snaps back to 0.2, and asset 1 keeps its +0.105, so the book sums to 1.005
  // and cash is -0.005.
  const auto f = pf::optimizer_detail::finish(m, kCurrent, c, solved({0.195, 0.405, 0.4}));
  CHECK_EQ(error_of(f), std::string(
      "infeasible constraints: post-snap cash -0.005000 outside [0, 0.000000]; snapping "
      "stranded -0.005000 of weight -- widen cash_max, lower the band, or accept the trades"));
  // Above cash_max: the stranded amount is the excess.
  c.cash_max = 0.1;
  // Asset 1's +0.005 snaps back while asset 2 drops to 0.395. The book sums to 0.895, so cash of
  // 0.105 exceeds 0.1 by the stranded 0.005.
  const auto g = pf::optimizer_detail::finish(m, std::vector<double>{0.2, 0.3, 0.3}, c, solved({0.2, 0.305, 0.395}));
  CHECK_EQ(error_of(g), std::string(
      "infeasible constraints: post-snap cash 0.105000 outside [0, 0.100000]; snapping "
      "stranded 0.005000 of weight -- widen cash_max, lower the band, or accept the trades"));
  // Every change snapped on a book inside its limits: the book stays as it is.
  const auto h = pf::optimizer_detail::finish(m, kCurrent, c, solved({0.195, 0.3, 0.405}));
  // The -0.005 and +0.005 both snap and cancel. The untouched asset 1 is not flagged, so snapped
  // reads {1, 0, 1}.
  if (CHECK(h.ok())) {
    CHECK(h.value().weights == kCurrent);
    CHECK(h.value().snapped == (std::vector<std::uint8_t>{1, 0, 1}));
    CHECK_EQ(h.value().turnover, 0.0);
  }
}

TEST(a_book_that_only_snapping_kept_is_still_checked) {
  // The solver trims a position over its cap; the band snaps that trim and the small trade
  // it funded. Nothing moves in the end, but the book is not one the limits allow.
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  c.no_trade_band = 0.01;
  c.cash_max = 0.2;
  // The solver cuts asset 0 by 0.005 and gives it to asset 2. Both moves fall inside the band, so
  // the book stays at 0.605 against a cap of 0.6.
  const std::vector<double> over = {0.605, 0.1, 0.2};
  CHECK_EQ(error_of(pf::optimizer_detail::finish(m, over, c, solved({0.6, 0.1, 0.205}))),
           std::string("infeasible constraints: post-snap weight 0.605000 on asset 0 exceeds "
                       "position_cap 0.600000; the no-trade band snapped a trade that was "
                       "reducing it -- lower the band, raise the cap, or accept the trades"));
  // The solver's own noise around the holdings is not a move: the book is reproduced.
  const auto same = pf::optimizer_detail::finish(m, kCurrent, c,
                                                 solved({0.2 + 1e-8, 0.3, 0.4 - 1e-8}));
  if (CHECK(same.ok())) CHECK(same.value().weights == kCurrent);
}

TEST(a_book_outside_its_limits_is_not_reproduced_as_already_optimal) {
  // At tolerance 0.015 the slack is 0.15: every change the solver asks for is within it, but
  // the holdings leave 0.3 in cash with cash_max 0.1. The solver's point is the answer,
  // not the holdings.
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  c.tolerance = 0.015;
  c.sector_caps = {1.0, 1.0, 1.0};
  // The holdings sum to 0.7, leaving 0.3 in cash against cash_max 0.1.
  const std::vector<double> held = {0.2, 0.3, 0.2};
  const std::vector<double> want = {0.28, 0.38, 0.28};
  const auto r = pf::optimizer_detail::finish(m, held, c, solved(want));
  if (!CHECK(r.ok())) return;
  CHECK(r.value().weights == want);
  CHECK_EQ(r.value().cash, 1.0 - ((0.28 + 0.38) + 0.28));
  // Holdings inside every limit are reproduced exactly, as before.
  const std::vector<double> inside = {0.3, 0.3, 0.35};
  // These holdings leave 0.05 in cash and breach no cap. The changes of +0.02 and -0.02 are within
  // slack, so the holdings come back unchanged.
  const auto same = pf::optimizer_detail::finish(m, inside, c, solved({0.32, 0.28, 0.35}));
  if (CHECK(same.ok())) CHECK(same.value().weights == inside);
}

TEST(minimum_trade_value_snaps_by_currency) {
  const pf::RiskModel m = model3();
  pf::OptimizerConfig c = config3();
  c.min_trade_value = 1000.0;
  c.portfolio_value = 50000.0;  // 0.019 x 50000 = 950 < 1000; 0.021 x 50000 = 1050
  c.cash_max = 0.2;
  // Trade values are 950, 1050 and 100 in currency, so assets 0 and 2 snap. The result {0.2,
  // 0.279, 0.4} leaves 0.121 cash, within the raised cash_max of 0.2.
  const auto r = pf::optimizer_detail::finish(m, kCurrent, c, solved({0.219, 0.279, 0.402}));
  if (!CHECK(r.ok())) return;
  CHECK_EQ(r.value().snapped[0], std::uint8_t{1});
  CHECK_EQ(r.value().snapped[1], std::uint8_t{0});
  CHECK_EQ(r.value().snapped[2], std::uint8_t{1});
  CHECK_EQ(r.value().weights[1], 0.279);
}

TEST(snapped_weights_are_checked_against_their_caps) {
  const pf::RiskModel m = model3();
  namespace d = pf::optimizer_detail;
  pf::OptimizerConfig c = config3();
  c.no_trade_band = 0.05;
  c.cash_max = 0.3;
  c.sector_caps = {0.7, 1.0, 0.5};
  // Holding 0.62 over a cap of 0.6; the solver cut it to 0.6 and the band undid that.
  const std::vector<double> over = {0.62, 0.1, 0.2};
  // Asset 0's -0.02 falls inside the 0.05 band, so it snaps back to 0.62, over the 0.6 cap. Asset
  // 1's +0.1 goes through.
  CHECK_EQ(error_of(d::finish(m, over, c, solved({0.6, 0.2, 0.2}))),
           std::string("infeasible constraints: post-snap weight 0.620000 on asset 0 exceeds "
                       "position_cap 0.600000; the no-trade band snapped a trade that was "
                       "reducing it -- lower the band, raise the cap, or accept the trades"));
  // Sector 1 (assets 0 and 2) capped at 0.5 after a snapped asset kept it at 0.52.
  c.sector_caps = {0.7, 0.5, 0.5};
  const std::vector<double> heavy = {0.3, 0.2, 0.22};
  // Asset 0's -0.02 snaps back to 0.3 and asset 2 is unchanged at 0.22, so sector 1 (assets 0 and
  // 2) stays at 0.52.
  CHECK_EQ(error_of(d::finish(m, heavy, c, solved({0.28, 0.4, 0.22}))),
           std::string("infeasible constraints: post-snap sector 1 exposure 0.520000 exceeds "
                       "its cap 0.500000; snapping stranded weight in the sector -- lower the "
                       "band, raise the cap, or accept the trades"));
  // With nothing snapped the sector sums are the solver's own business.
  c.no_trade_band = 0.0;
  // Sector 1 comes to 0.5200000005, above its cap, yet finish accepts the book because the band is
  // 0 and nothing snapped.
  CHECK(d::finish(m, heavy, c, solved({0.3, 0.4, 0.2200000005})).ok());
}

TEST(long_short_snaps_are_checked_on_shorts_gross_and_net) {
  const pf::RiskModel m = model3();
  namespace d = pf::optimizer_detail;
  pf::OptimizerConfig c = config3();
  c.short_cap = 0.1;
  c.gross_max = 1.0;
  c.net_min = 0.2;
  c.net_max = 0.6;
  c.no_trade_band = 0.05;
  c.sector_caps = {2.0, 2.0, 2.0};
  const std::vector<double> short_book = {-0.13, 0.3, 0.3};
  // The covering trade of +0.03 snaps, leaving -0.13 below -short_cap.
  CHECK_EQ(error_of(d::finish(m, short_book, c, solved({-0.1, 0.3, 0.4}))),
           std::string("infeasible constraints: post-snap weight -0.130000 on asset 0 breaches "
                       "short_cap -0.100000; the no-trade band snapped a covering trade -- "
                       "lower the band, raise the cap, or accept the trades"));
  // Assets 0 and 2 snapped back to {-0.1, 0.42}: sector 1 holds 0.52 gross, the book 0.82
  // gross and 0.62 net.
  const std::vector<double> wide = {-0.1, 0.2, 0.42};
  // Asset 0's +0.02 and asset 2's -0.04 snap, and asset 1's +0.1 goes through. That gives sector 1
  // gross 0.1 + 0.42 = 0.52, book gross 0.82 and net 0.62.
  const Outcome moved = solved({-0.08, 0.3, 0.38});
  c.sector_caps = {2.0, 0.5, 2.0};
  CHECK_EQ(error_of(d::finish(m, wide, c, moved)),
           std::string("infeasible constraints: post-snap sector 1 exposure 0.520000 exceeds "
                       "its cap 0.500000; snapping stranded weight in the sector -- lower the "
                       "band, raise the cap, or accept the trades"));
  c.sector_caps = {2.0, 2.0, 2.0};
  c.gross_max = 0.8;
  // Sector caps are loosened first, so the gross check is the next to fail on the same outcome.
  CHECK_EQ(error_of(d::finish(m, wide, c, moved)),
           std::string("infeasible constraints: post-snap gross exposure 0.820000 exceeds "
                       "gross_max 0.800000; snapping stranded weight -- lower the band, raise "
                       "the budget, or accept the trades"));
  c.gross_max = 1.0;
  // With gross allowed again, net 0.62 is the remaining breach. The checks run in the order
  // sector, gross, net.
  CHECK_EQ(error_of(d::finish(m, wide, c, moved)),
           std::string("infeasible constraints: post-snap net exposure 0.620000 outside "
                       "[0.200000, 0.600000]; snapping stranded weight -- widen the net "
                       "bounds, lower the band, or accept the trades"));
  // Cash in long/short mode is whatever is not invested, negative included.
  c.net_max = 1.2;
  c.position_cap = 0.7;
  // All three changes exceed the band. Net is 1.1, so cash of -0.1 is returned as is rather than
  // clamped as in long-only mode.
  const auto r = d::finish(m, std::vector<double>{0.5, 0.4, 0.2}, c, solved({0.6, 0.5, 0.0}));
  if (CHECK(r.ok())) CHECK_EQ(r.value().cash, 1.0 - ((0.6 + 0.5) + 0.0));
}

TEST(validation_reports_the_first_failure_in_order) {
  const pf::RiskModel m = model3();
  namespace d = pf::optimizer_detail;
  const auto run = [&](std::vector<double> alpha, std::vector<double> w,
                       const pf::OptimizerConfig& c) {
    const auto r = d::validate(m, alpha, w, c);
    return r.ok() ? std::string("<ok>") : r.error().message;
  };
  pf::OptimizerConfig c = config3();
  CHECK_EQ(run(kAlpha, kCurrent, c), std::string("<ok>"));
  // The shape check runs first, so the NaN in a short alpha is never reported.
  CHECK_EQ(run({0.1, NAN}, kCurrent, c),
           std::string("shape mismatch: model has 3 assets; alpha has 2, w_current has 3"));
  // Row 0 is alpha and row 1 is w_current. Alpha's infinity at col 2 wins over w_current's NaN at
  // col 0, so alpha is scanned first.
  CHECK_EQ(run({0.1, 0.2, INFINITY}, {NAN, 0.1, 0.1}, c),
           std::string("non-finite value at row 0, col 2"));
  // w_current is checked index by index. The negative at 1 comes before the NaN at 2 and is
  // reported, and the reverse order on the next line reports the NaN.
  CHECK_EQ(run(kAlpha, {0.1, -0.5, NAN}, c),
           std::string("degenerate input: w_current[1] = -0.5 is negative; this optimizer is "
                       "long-only unless short_cap > 0"));
  CHECK_EQ(run(kAlpha, {0.1, NAN, -0.5}, c), std::string("non-finite value at row 1, col 1"));
  // The sum 1.0000011 is printed as 1.000001 and rejected as over 1.
  CHECK_EQ(run(kAlpha, {0.5, 0.3, 0.2000011}, c),
           std::string("degenerate input: w_current sums to 1.000001, which exceeds 1"));
  c.risk_aversion = 0.0;
  c.short_cap = 1.5;
  // Both risk_aversion 0 and short_cap 1.5 are wrong, and short_cap is reported, so it is checked
  // first.
  CHECK_EQ(run(kAlpha, kCurrent, c),
           std::string("degenerate input: short_cap must be in [0, 1], got 1.5"));
  c.short_cap = 0.0;
  CHECK_EQ(run(kAlpha, kCurrent, c),
           std::string("degenerate input: risk_aversion must be > 0, got 0"));
}

TEST(batch_matches_a_serial_loop_and_names_the_first_failure) {
  // The solver is not needed to see the order: every item fails or passes validation.
  const pf::RiskModel m = model3();
  std::vector<pf::OptimizeJob> jobs(6);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].alpha = kAlpha;
    jobs[i].w_current = kCurrent;
    jobs[i].config = config3();
  }
  // Jobs 2 and 5 both fail validation, and 20 rounds on 4 workers must always name index 2, the
  // lowest failing job, whatever order the workers finish in.
  jobs[2].config.risk_aversion = -1.0;
  jobs[5].config.position_cap = 2.0;
  quillon::common::WorkerPool pool(4);
  for (int round = 0; round < 20; ++round) {
    const auto r = pf::optimize_batch(m, jobs, pool);
    if (!CHECK(!r.ok())) return;
    // The error carries the job index next to a variant, whose AnalyticsError alternative holds
    // validation's message.
    CHECK_EQ(r.error().index, std::size_t{2});
    const auto* e = std::get_if<pf::AnalyticsError>(&r.error().error);
    if (CHECK(e != nullptr)) {
      CHECK_EQ(e->message, std::string("degenerate input: risk_aversion must be > 0, got -1"));
    }
  }
}
