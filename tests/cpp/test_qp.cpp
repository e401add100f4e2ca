// The QP solver on problems small enough to know their answers in closed form, plus the
// refusals of malformed problems and the certificates of infeasible and unbounded ones.
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "check.hpp"
#include "solver/qp.hpp"

using namespace quillon::solver;

namespace {

using Dense = std::vector<std::vector<double>>;

// Non-zeros of a dense matrix by columns; `upper` keeps row <= col only.
CscMatrix csc(const Dense& m, std::size_t cols, bool upper = false) {
  CscMatrix out;
  out.rows = m.size();
  out.cols = cols;
  out.col_ptr.push_back(0);
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i][j] != 0.0 && (!upper || i <= j)) {
        out.row_idx.push_back(i);
        out.values.push_back(m[i][j]);
      }
    }
    out.col_ptr.push_back(out.row_idx.size());
  }
  return out;
}

Problem make(const Dense& P, std::vector<double> q, const Dense& A, std::vector<double> b) {
  const std::size_t n = q.size();
  return Problem{csc(P, n, true), std::move(q), csc(A, n), std::move(b)};
}

Solution solved(const Problem& p, Settings settings = {}) {
  auto r = solve(p, settings);
  CHECK(r.ok());
  return r.ok() ? r.value() : Solution{};
}

// min 1/2 |x|^2 - x1 - x2  s.t.  x1 + x2 <= 1,  x >= 0: the optimum splits the budget.
Problem budget_problem() {
  return make({{1, 0}, {0, 1}}, {-1, -1}, {{1, 1}, {-1, 0}, {0, -1}}, {1, 0, 0});
}

}  // namespace

TEST(status_names_are_the_reported_texts) {
  CHECK_EQ(std::string(status_name(Status::Solved)), std::string("Solved"));
  CHECK_EQ(std::string(status_name(Status::AlmostPrimalInfeasible)),
           std::string("AlmostPrimalInfeasible"));
  CHECK_EQ(std::string(status_name(Status::InsufficientProgress)),
           std::string("InsufficientProgress"));
}

TEST(closed_form_budget_split) {
  for (bool structured : {true, false}) {
    CONTEXT("structured ", structured);
    Settings settings;
    settings.exploit_structure = structured;
    const Solution s = solved(budget_problem(), settings);
    CHECK_EQ(s.status, Status::Solved);
    CHECK_NEAR(s.x[0], 0.5, 1e-8);
    CHECK_NEAR(s.x[1], 0.5, 1e-8);
    CHECK_NEAR(s.objective, -0.75, 1e-8);
    // The budget row's multiplier: the gradient 0.5 - 1 balanced by z.
    CHECK_NEAR(s.z[0], 0.5, 1e-7);
    CHECK(s.iterations > 0);
  }
}

TEST(closed_form_equality_pair) {
  // min 1/2 |x|^2 + q'x  s.t.  x1 + x2 <= 1,  -x1 - x2 <= -1,  x >= 0: the pair is the
  // equality x1 + x2 = 1, met at x = (1/2, 1/2) with multiplier y = -(1/2 + q1) on it,
  // reported as z = y on the first row when positive, -y on the negated one otherwise.
  for (double q1 : {-2.0, 1.0}) {
    for (bool structured : {true, false}) {
      for (double tol : {1e-8, 1e-10}) {
        CONTEXT("q1 ", q1, " structured ", structured, " tol ", tol);
        Settings settings;
        settings.exploit_structure = structured;
        settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = tol;
        const Solution s = solved(
            make({{1, 0}, {0, 1}}, {q1, q1}, {{1, 1}, {-1, 0}, {-1, -1}, {0, -1}}, {1, 0, -1, 0}),
            settings);
        CHECK_EQ(s.status, Status::Solved);
        CHECK_NEAR(s.x[0], 0.5, 1e-8);
        CHECK_NEAR(s.x[1], 0.5, 1e-8);
        CHECK_NEAR(s.objective, 0.25 + q1, 1e-8);
        const double y = -(0.5 + q1);
        CHECK_EQ(s.s[0], 0.0);
        CHECK_EQ(s.s[2], 0.0);
        CHECK_NEAR(s.z[0], y > 0 ? y : 0.0, 1e-7);
        CHECK_NEAR(s.z[2], y < 0 ? -y : 0.0, 1e-7);
        CHECK_NEAR(s.z[1], 0.0, 1e-7);
        CHECK_NEAR(s.z[3], 0.0, 1e-7);
      }
    }
  }
}

TEST(closed_form_projection_onto_a_box) {
  // min 1/2 |x - c|^2 over x <= u: x = min(c, u) componentwise.
  const std::vector<double> c = {0.3, 2.0, -1.5, 4.0}, u = {1.0, 1.0, -2.0, 5.0};
  Dense P(4, std::vector<double>(4, 0.0)), A = P;
  std::vector<double> q(4);
  for (std::size_t i = 0; i < 4; ++i) {
    P[i][i] = 1.0;
    A[i][i] = 1.0;
    q[i] = -c[i];
  }
  const Solution s = solved(make(P, q, A, u));
  CHECK_EQ(s.status, Status::Solved);
  // An active bound is met to the feasibility tolerance, scaled by |b|.
  for (std::size_t i = 0; i < 4; ++i) CHECK_NEAR(s.x[i], std::fmin(c[i], u[i]), 1e-7);
}

TEST(structure_does_not_change_the_answer) {
  // A turnover-shaped problem: u_i >= |w_i - w0_i| through two pair rows each, a dense
  // budget row over the w's; the u's are eliminated in closed form.
  const std::size_t n = 12;
  Dense P(2 * n, std::vector<double>(2 * n, 0.0)), A;
  std::vector<double> q(2 * n, 0.01), b;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) P[i][j] = (i == j ? 2.0 : 0.3) / (1.0 + double(i + j));
    q[i] = -0.05 * double(i % 5);
  }
  auto row = [&](std::vector<std::pair<std::size_t, double>> entries, double rhs) {
    std::vector<double> r(2 * n, 0.0);
    for (auto [j, v] : entries) r[j] = v;
    A.push_back(r);
    b.push_back(rhs);
  };
  std::vector<std::pair<std::size_t, double>> all;
  for (std::size_t i = 0; i < n; ++i) all.push_back({i, 1.0});
  row(all, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    row({{i, -1.0}}, 0.0);
    row({{i, 1.0}, {n + i, -1.0}}, 1.0 / double(n));
    row({{i, -1.0}, {n + i, -1.0}}, -1.0 / double(n));
  }
  const Problem p = make(P, q, A, b);
  Settings plain;
  plain.exploit_structure = false;
  const Solution a = solved(p), c = solved(p, plain);
  CHECK_EQ(a.status, Status::Solved);
  CHECK_EQ(c.status, Status::Solved);
  CHECK_NEAR(a.objective, c.objective, 1e-9);
  for (std::size_t j = 0; j < 2 * n; ++j) CHECK_NEAR(a.x[j], c.x[j], 1e-6);
}

TEST(primal_infeasible_comes_with_a_farkas_certificate) {
  // x <= -1 and -x <= -1 (x >= 1)
  const Solution s = solved(make({{1}}, {0}, {{1}, {-1}}, {-1, -1}));
  CHECK_EQ(s.status, Status::PrimalInfeasible);
  const double scale = std::fmax(s.z[0], s.z[1]);
  CHECK(s.z[0] >= 0 && s.z[1] >= 0 && scale > 0);
  // A'z = z0 - z1 ~ 0 and b'z = -(z0 + z1) < 0.
  CHECK(std::fabs(s.z[0] - s.z[1]) <= 1e-7 * scale);
  CHECK(-(s.z[0] + s.z[1]) < 0);
}

TEST(dual_infeasible_comes_with_a_direction) {
  // min -x1 with x1 >= 0 only: x1 grows without bound; x2 is pinned by its box.
  const Solution s =
      solved(make({{0, 0}, {0, 1}}, {-1, 0}, {{-1, 0}, {0, 1}, {0, -1}}, {0, 1, 1}));
  CHECK_EQ(s.status, Status::DualInfeasible);
  CHECK(s.x[0] > 0);
  CHECK(std::fabs(s.x[1]) <= 1e-6 * s.x[0]);
}

TEST(iteration_limit) {
  Settings settings;
  settings.max_iter = 1;
  const Solution s = solved(budget_problem(), settings);
  CHECK_EQ(s.status, Status::MaxIterations);
  CHECK_EQ(s.iterations, 1u);
  CHECK_EQ(s.x.size(), std::size_t{2});
}

TEST(no_variables_and_no_constraints) {
  const Solution feasible = solved(Problem{CscMatrix{0, 0, {0}, {}, {}}, {}, csc({{}, {}}, 0), {1, 0}});
  CHECK_EQ(feasible.status, Status::Solved);
  const Solution infeasible =
      solved(Problem{CscMatrix{0, 0, {0}, {}, {}}, {}, csc({{}}, 0), {-1}});
  CHECK_EQ(infeasible.status, Status::PrimalInfeasible);
  // Unconstrained: x = -P^{-1} q.
  const Solution free = solved(make({{2, 0}, {0, 4}}, {-2, 4}, {}, {}));
  CHECK_EQ(free.status, Status::Solved);
  CHECK_NEAR(free.x[0], 1.0, 1e-9);
  CHECK_NEAR(free.x[1], -1.0, 1e-9);
}

TEST(a_kept_block_too_large_to_hold_densely_is_refused_not_allocated) {
  // 20,000 variables, each with its own P entry: nothing is eliminated, and the dense
  // 20,000 x 20,000 block (3.2 GB) is not attempted.
  const std::size_t n = 20000;
  Problem p;
  p.P.rows = p.P.cols = n;
  p.A.rows = 1;
  p.A.cols = n;
  p.P.col_ptr.push_back(0);
  p.A.col_ptr.push_back(0);
  for (std::size_t j = 0; j < n; ++j) {
    p.P.row_idx.push_back(j);
    p.P.values.push_back(1.0);
    p.P.col_ptr.push_back(j + 1);
    if (j == 0) {
      p.A.row_idx.push_back(0);
      p.A.values.push_back(1.0);
    }
    p.A.col_ptr.push_back(p.A.row_idx.size());
  }
  p.q.assign(n, 1.0);
  p.b = {1.0};
  const Solution s = solved(p);
  CHECK_EQ(s.status, Status::NumericalError);
  CHECK_EQ(s.x.size(), n);
}

TEST(malformed_problems_are_refused_before_iterating) {
  struct Case {
    const char* name;
    std::function<void(Problem&)> damage;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"q too long", [](Problem& p) { p.q.push_back(0); }, "P is 2 x 2, expected 3 x 3"},
      {"b too short", [](Problem& p) { p.b.pop_back(); }, "A is 3 x 2, expected 2 x 2"},
      {"col_ptr size", [](Problem& p) { p.A.col_ptr.pop_back(); },
       "A: col_ptr has 2 entries, expected 3"},
      {"col_ptr start", [](Problem& p) { p.A.col_ptr[0] = 1; }, "A: col_ptr[0] must be 0"},
      {"col_ptr order", [](Problem& p) { p.A.col_ptr[1] = 5; },
       "A: col_ptr decreases at column 1"},
      {"entry count", [](Problem& p) { p.A.values.pop_back(); },
       "A: col_ptr announces 4 entries, row_idx has 4 and values 3"},
      {"row out of range", [](Problem& p) { p.A.row_idx[1] = 7; },
       "A: row index out of range at row 7, column 0"},
      {"rows unsorted", [](Problem& p) { std::swap(p.A.row_idx[0], p.A.row_idx[1]); },
       "A: row indices not strictly increasing in column 0"},
      {"below the diagonal", [](Problem& p) { p.P.row_idx[0] = 1; },
       "P: entry below the diagonal at row 1, column 0"},
      {"P not finite", [](Problem& p) { p.P.values[1] = std::nan(""); },
       "P: non-finite value at row 1, column 1"},
      {"A not finite", [](Problem& p) { p.A.values[3] = INFINITY; },
       "A: non-finite value at row 2, column 1"},
      {"q not finite", [](Problem& p) { p.q[1] = std::nan(""); }, "q: non-finite value at 1"},
      {"b not finite", [](Problem& p) { p.b[2] = -INFINITY; }, "b: non-finite value at 2"},
  };
  for (const Case& c : cases) {
    CONTEXT(c.name);
    Problem p = budget_problem();
    c.damage(p);
    auto r = solve(p, Settings{});
    CHECK(!r.ok());
    if (!r.ok()) CHECK_EQ(r.error().description, c.description);
  }
}
