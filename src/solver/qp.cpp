// Why a solver of our own: no conic interior-point solver with a C or C++ interface
// installs from PyPI or Debian's packages on the machines we build for, and the problems
// we solve have a shape a general solver cannot see: after the variables that appear only
// in pair rows are eliminated in closed form and the few dense rows are handled as a
// low-rank term, each iteration factors one dense symmetric matrix over the remaining
// variables (see reduced_kkt.hpp). The method is the textbook infeasible-start primal-dual
// interior-point method with Mehrotra's predictor-corrector, on a Ruiz-equilibrated copy of
// the problem, with regularised Newton systems refined against the unregularised ones.
// Infeasibility is reported only with a certificate, checked in scale-free terms.
// Deterministic: no threads, no randomness, so results never depend on scheduling.
#include "solver/qp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "solver/dense.hpp"
#include "solver/reduced_kkt.hpp"
#include "solver/sparse.hpp"

namespace quillon::solver {

std::string_view status_name(Status status) noexcept {
  switch (status) {
    case Status::Solved: return "Solved";
    case Status::AlmostSolved: return "AlmostSolved";
    case Status::PrimalInfeasible: return "PrimalInfeasible";
    case Status::AlmostPrimalInfeasible: return "AlmostPrimalInfeasible";
    case Status::DualInfeasible: return "DualInfeasible";
    case Status::AlmostDualInfeasible: return "AlmostDualInfeasible";
    case Status::MaxIterations: return "MaxIterations";
    case Status::MaxTime: return "MaxTime";
    case Status::NumericalError: return "NumericalError";
    case Status::InsufficientProgress: return "InsufficientProgress";
  }
  return "NumericalError";
}

namespace {

using Vec = std::vector<double>;

std::optional<std::string> check_csc(const CscMatrix& M, const char* name, std::size_t rows,
                                     std::size_t cols, bool upper) {
  const std::string n = name;
  if (M.rows != rows || M.cols != cols) {
    return n + " is " + std::to_string(M.rows) + " x " + std::to_string(M.cols) + ", expected " +
           std::to_string(rows) + " x " + std::to_string(cols);
  }
  if (M.col_ptr.size() != cols + 1) {
    return n + ": col_ptr has " + std::to_string(M.col_ptr.size()) + " entries, expected " +
           std::to_string(cols + 1);
  }
  if (M.col_ptr[0] != 0) return n + ": col_ptr[0] must be 0";
  for (std::size_t j = 0; j < cols; ++j) {
    if (M.col_ptr[j + 1] < M.col_ptr[j]) return n + ": col_ptr decreases at column " + std::to_string(j);
  }
  const std::size_t nnz = M.col_ptr[cols];
  if (M.row_idx.size() != nnz || M.values.size() != nnz) {
    return n + ": col_ptr announces " + std::to_string(nnz) + " entries, row_idx has " +
           std::to_string(M.row_idx.size()) + " and values " + std::to_string(M.values.size());
  }
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t k = M.col_ptr[j]; k < M.col_ptr[j + 1]; ++k) {
      const std::size_t i = M.row_idx[k];
      const std::string at = "row " + std::to_string(i) + ", column " + std::to_string(j);
      if (i >= rows) return n + ": row index out of range at " + at;
      if (k > M.col_ptr[j] && i <= M.row_idx[k - 1]) {
        return n + ": row indices not strictly increasing in column " + std::to_string(j);
      }
      if (upper && i > j) return n + ": entry below the diagonal at " + at;
      if (!std::isfinite(M.values[k])) return n + ": non-finite value at " + at;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_problem(const Problem& p) {
  const std::size_t n = p.q.size(), m = p.b.size();
  if (auto e = check_csc(p.P, "P", n, n, true)) return e;
  if (auto e = check_csc(p.A, "A", m, n, false)) return e;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(p.q[i])) return "q: non-finite value at " + std::to_string(i);
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (!std::isfinite(p.b[i])) return "b: non-finite value at " + std::to_string(i);
  }
  return std::nullopt;
}

double norm_inf(const Vec& v) {
  double r = 0.0;
  for (double x : v) r = std::max(r, std::fabs(x));
  return r;
}
double dot(const Vec& a, const Vec& b) {
  double r = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) r += a[i] * b[i];
  return r;
}

// The problem in scaled form with the scalings that map it back:
//   x = D xs,  s = ss / E,  z = E zs / c,  objective = objective_s / c.
struct Scaled {
  SymUpper P;
  RowMatrix A;
  Vec q, b;
  Vec D, E;
  double c = 1.0;
};

// Ruiz equilibration of [P A'; A 0]: rows and columns brought to unit infinity norm, so
// tolerances and regularisation mean the same for every row and variable.
Scaled equilibrate(const Problem& p) {
  Scaled s;
  const std::size_t n = p.q.size(), m = p.b.size();
  s.P.n = n;
  s.P.col_ptr = p.P.col_ptr;
  s.P.row_idx = p.P.row_idx;
  s.P.values = p.P.values;
  s.A.rows = m;
  s.A.cols = n;
  s.A.col_ptr = p.A.col_ptr;
  s.A.row_idx = p.A.row_idx;
  s.A.col_val = p.A.values;
  s.D.assign(n, 1.0);
  s.E.assign(m, 1.0);
  auto clamp = [](double norm) {
    if (!(norm > 1e-4)) return 1.0;  // an empty or tiny column is left alone
    return 1.0 / std::sqrt(std::min(norm, 1e8));
  };
  Vec dcol(n), erow(m);
  for (int pass = 0; pass < 15; ++pass) {
    std::fill(dcol.begin(), dcol.end(), 0.0);
    std::fill(erow.begin(), erow.end(), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = s.P.col_ptr[j]; k < s.P.col_ptr[j + 1]; ++k) {
        const double v = std::fabs(s.P.values[k]);
        dcol[j] = std::max(dcol[j], v);
        dcol[s.P.row_idx[k]] = std::max(dcol[s.P.row_idx[k]], v);
      }
      for (std::size_t k = s.A.col_ptr[j]; k < s.A.col_ptr[j + 1]; ++k) {
        const double v = std::fabs(s.A.col_val[k]);
        dcol[j] = std::max(dcol[j], v);
        erow[s.A.row_idx[k]] = std::max(erow[s.A.row_idx[k]], v);
      }
    }
    double worst = 0.0;
    for (double& v : dcol) {
      worst = std::max(worst, std::fabs(1.0 - v));
      v = clamp(v);
    }
    for (double& v : erow) {
      worst = std::max(worst, std::fabs(1.0 - v));
      v = clamp(v);
    }
    if (worst < 1e-3) break;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = s.P.col_ptr[j]; k < s.P.col_ptr[j + 1]; ++k) {
        s.P.values[k] *= dcol[j] * dcol[s.P.row_idx[k]];
      }
      for (std::size_t k = s.A.col_ptr[j]; k < s.A.col_ptr[j + 1]; ++k) {
        s.A.col_val[k] *= dcol[j] * erow[s.A.row_idx[k]];
      }
      s.D[j] *= dcol[j];
    }
    for (std::size_t i = 0; i < m; ++i) s.E[i] *= erow[i];
  }
  s.q.resize(n);
  for (std::size_t j = 0; j < n; ++j) s.q[j] = s.D[j] * p.q[j];
  s.b.resize(m);
  for (std::size_t i = 0; i < m; ++i) s.b[i] = s.E[i] * p.b[i];
  // Cost scaling: the objective's gradient of order one.
  double pnorm = 0.0;
  {
    Vec colmax(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = s.P.col_ptr[j]; k < s.P.col_ptr[j + 1]; ++k) {
        const double v = std::fabs(s.P.values[k]);
        colmax[j] = std::max(colmax[j], v);
        colmax[s.P.row_idx[k]] = std::max(colmax[s.P.row_idx[k]], v);
      }
    }
    for (double v : colmax) pnorm += v;
    if (n > 0) pnorm /= static_cast<double>(n);
  }
  const double scale = std::max(pnorm, norm_inf(s.q));
  s.c = scale > 1e-10 ? 1.0 / std::min(scale, 1e4) : 1.0;
  for (double& v : s.P.values) v *= s.c;
  for (double& v : s.q) v *= s.c;
  s.A.build_rows();
  s.P.prepare_dense();
  return s;
}

class Ipm {
 public:
  Ipm(const Problem& problem, const Settings& settings)
      : set_(settings), sc_(equilibrate(problem)),
        n_(problem.q.size()), m_(problem.b.size()) {}

  Solution run();

 private:
  struct Direction {
    Vec dx, ds, dz;
  };
  // Unscaled quantities of the current iterate.
  struct Measures {
    double pres = 0, dres = 0, pres_tol = 0, dres_tol = 0;
    double pobj = 0, dobj = 0, gap = 0, compl_ = 0;
  };

  void find_equality_pairs();
  bool factor();
  bool factor_equalities();
  void bordered_solve(Vec& r1, const Vec& r2, Vec& dy) const;
  double step_to_boundary(const Vec& v, const Vec& d) const;
  Vec split_z() const;
  void newton(const Vec& rp, const Vec& rd, const Vec& rc, Direction& d);
  void apply_h(const Vec& v, Vec& out);
  Measures measure();
  bool converged(const Measures& me, double relax) const;
  void certificate_norms();
  bool primal_infeasible(double tol) const;
  bool dual_infeasible(const Vec& dir, double tol) const;
  Solution finish(Status status, std::uint32_t iterations);
  Solution finish_with_x(Status status, std::uint32_t iterations, Vec x_unscaled);

  Settings set_;
  Scaled sc_;
  std::size_t n_, m_;
  ReducedKkt kkt_;
  Vec x_, s_, z_, w_;
  Vec best_x_, best_s_, best_z_;
  Vec conv_x_, conv_s_, conv_z_;  // the first iterate that passed the tolerance
  std::uint32_t conv_iter_ = 0;
  Solution finish_converged() {
    x_ = conv_x_;
    s_ = conv_s_;
    z_ = conv_z_;
    return finish(Status::Solved, conv_iter_);
  }
  double delta_ = 0.0;
  Vec rp_, rd_;  // scaled residuals of the current iterate
  // Norms of the scaled data the infeasibility certificates are measured against.
  Vec a_row_norm_, a_col_norm_, p_col_norm_;
  double q_norm_ = 0.0, b_norm_ = 0.0;
  // Equality pairs: a row and its negation with negated bounds pin a_i x = b_i. Their two
  // slacks would both go to zero and their weights z/s to infinity, and the condensed
  // matrix would lose the digits that carry the rest of the problem; instead the pair is
  // one equality row with a free dual (kept in z_ at the first row, 0 at the second, both
  // slacks 0), bordered onto the condensed system.
  enum : char { kInequality = 0, kEquality = 1, kPartner = 2 };
  std::vector<char> kind_;
  std::vector<std::size_t> eq_rows_;  // the first row of each pair
  std::vector<std::size_t> eq_partner_;
  std::size_t m_in_ = 0;              // inequality rows
  Vec eq_y_;                          // H^{-1} a_e for each equality row, n x k
  Vec eq_s_;                          // Cholesky factor of A_e H^{-1} A_e', k x k
  // Weight of an equality row inside H: an augmented-Lagrangian term rho a_e a_e' that does
  // not change the bordered system's solution but keeps H definite when only the equality
  // rows pin a direction P leaves free. Rows are of unit size after equilibration.
  static constexpr double kRho = 1.0;
};

void Ipm::find_equality_pairs() {
  const RowMatrix& A = sc_.A;
  kind_.assign(m_, kInequality);
  eq_rows_.clear();
  eq_partner_.clear();
  // Rows with the same columns are candidates; sorting by a hash of the columns puts them
  // side by side, and runs are compared exactly.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(m_);
  for (std::size_t i = 0; i < m_; ++i) {
    bool nonzero = false;
    std::uint64_t h = 1469598103934665603ull ^ (A.row_ptr[i + 1] - A.row_ptr[i]);
    for (std::size_t t = A.row_ptr[i]; t < A.row_ptr[i + 1]; ++t) {
      h = (h ^ A.col_idx[t]) * 1099511628211ull;
      nonzero |= A.row_val[t] != 0.0;
    }
    if (nonzero) keys.emplace_back(h, i);
  }
  std::sort(keys.begin(), keys.end());
  auto negated = [&](std::size_t i, std::size_t j) {
    const std::size_t bi = A.row_ptr[i], bj = A.row_ptr[j], len = A.row_ptr[i + 1] - bi;
    if (A.row_ptr[j + 1] - bj != len) return false;
    for (std::size_t t = 0; t < len; ++t) {
      if (A.col_idx[bi + t] != A.col_idx[bj + t]) return false;
      const double a = A.row_val[bi + t], c = A.row_val[bj + t];
      if (!(std::fabs(a + c) <= 1e-14 * std::fabs(a))) return false;
    }
    const double u = sc_.b[i], v = sc_.b[j];
    return std::fabs(u + v) <= 1e-14 * (std::fabs(u) + std::fabs(v));
  };
  for (std::size_t lo = 0; lo < keys.size();) {
    std::size_t hi = lo;
    while (hi < keys.size() && keys[hi].first == keys[lo].first) ++hi;
    for (std::size_t a = lo; a < hi; ++a) {
      const std::size_t i = keys[a].second;
      if (kind_[i] != kInequality) continue;
      for (std::size_t c = a + 1; c < hi; ++c) {
        const std::size_t j = keys[c].second;
        if (kind_[j] != kInequality || !negated(i, j)) continue;
        kind_[i] = kEquality;
        kind_[j] = kPartner;
        eq_rows_.push_back(std::min(i, j));
        eq_partner_.push_back(std::max(i, j));
        if (i > j) std::swap(kind_[i], kind_[j]);
        break;
      }
    }
    lo = hi;
  }
  m_in_ = m_ - 2 * eq_rows_.size();
}

// Step to the boundary of the orthant along d over the inequality rows.
double Ipm::step_to_boundary(const Vec& v, const Vec& d) const {
  double a = 1.0;
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] == kInequality && d[i] < 0.0) a = std::min(a, -v[i] / d[i]);
  }
  return a;
}

// z per original row: an equality's free dual y is z = max(y, 0) on its first row and
// max(-y, 0) on its negation, which gives the same A'z and b'z.
Vec Ipm::split_z() const {
  Vec z = z_;
  for (std::size_t e = 0; e < eq_rows_.size(); ++e) {
    const double y = z_[eq_rows_[e]];
    z[eq_rows_[e]] = std::max(y, 0.0);
    z[eq_partner_[e]] = std::max(-y, 0.0);
  }
  return z;
}

// After H is factored: Y = H^{-1} A_e' and the Schur complement A_e Y, factored.
bool Ipm::factor_equalities() {
  const std::size_t k = eq_rows_.size();
  if (k == 0) return true;
  const RowMatrix& A = sc_.A;
  eq_y_.assign(n_ * k, 0.0);
  Vec col(n_);
  for (std::size_t c = 0; c < k; ++c) {
    const std::size_t r = eq_rows_[c];
    std::fill(col.begin(), col.end(), 0.0);
    for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) col[A.col_idx[t]] = A.row_val[t];
    kkt_.solve(col);
    std::copy(col.begin(), col.end(), eq_y_.begin() + static_cast<std::ptrdiff_t>(c * n_));
  }
  eq_s_.assign(k * k, 0.0);
  double dmax = 0.0;
  for (std::size_t c2 = 0; c2 < k; ++c2) {
    const double* y = eq_y_.data() + c2 * n_;
    for (std::size_t c1 = 0; c1 < k; ++c1) {
      const std::size_t r = eq_rows_[c1];
      double acc = 0.0;
      for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) acc += A.row_val[t] * y[A.col_idx[t]];
      eq_s_[c2 * k + c1] = acc;
    }
    dmax = std::max(dmax, eq_s_[c2 * k + c2]);
  }
  // Dependent equality rows (a duplicated pair) make the complement singular; a shift far
  // below its scale keeps the factor usable and refinement removes its effect.
  for (std::size_t c = 0; c < k; ++c) eq_s_[c * k + c] += 1e-13 * dmax + 1e-300;
  return dense::cholesky(eq_s_.data(), static_cast<std::ptrdiff_t>(k));
}

// Solves  H dx + A_e' dy = r1,  A_e dx = r2  (dx returned in r1).
void Ipm::bordered_solve(Vec& r1, const Vec& r2, Vec& dy) const {
  kkt_.solve(r1);
  const std::size_t k = eq_rows_.size();
  dy.assign(k, 0.0);
  if (k == 0) return;
  const RowMatrix& A = sc_.A;
  for (std::size_t c = 0; c < k; ++c) {
    const std::size_t r = eq_rows_[c];
    double acc = 0.0;
    for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) acc += A.row_val[t] * r1[A.col_idx[t]];
    dy[c] = acc - r2[c];
  }
  dense::cholesky_solve(eq_s_.data(), static_cast<std::ptrdiff_t>(k), dy.data(), 1);
  for (std::size_t c = 0; c < k; ++c) {
    const double* y = eq_y_.data() + c * n_;
    for (std::size_t j = 0; j < n_; ++j) r1[j] -= y[j] * dy[c];
  }
}

// out = (P + A' W A) v, the unregularised condensed operator.
void Ipm::apply_h(const Vec& v, Vec& out) {
  Vec av(m_);
  sc_.P.multiply(v.data(), out.data());
  sc_.A.multiply(v.data(), av.data());
  for (std::size_t i = 0; i < m_; ++i) av[i] *= w_[i];
  Vec t(n_);
  sc_.A.multiply_t(av.data(), t.data());
  for (std::size_t j = 0; j < n_; ++j) out[j] += t[j];
}

bool Ipm::factor() {
  // Static regularisation keeps the matrix definite when P is singular on the null space of
  // A; it grows only when a factorisation fails, and refinement removes its bias.
  // Rows close to equality carry weights of order 1/mu; rounding in the factorisation
  // grows with them, so a retry regularises relative to the largest weight.
  double wmax = 1.0;
  for (double v : w_) wmax = std::max(wmax, v);
  double delta = 1e-9;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (kkt_.factor(w_, delta) && factor_equalities()) {
      delta_ = delta;
      return true;
    }
    delta = std::max(delta * 100.0, 1e-14 * wmax * std::pow(100.0, attempt));
  }
  return false;
}

// Solves  P dx + A' dz = -rd,  A dx + ds = -rp,  S dz + Z ds = -rc  on the inequality
// rows, and  A_e dx = -rp_e  with the free dual step in dz on the equality rows.
void Ipm::newton(const Vec& rp, const Vec& rd, const Vec& rc, Direction& d) {
  const std::size_t k = eq_rows_.size();
  Vec t(m_, 0.0);
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] == kInequality) t[i] = (z_[i] * rp[i] - rc[i]) / s_[i];
  }
  // The augmented term rho a_e a_e' in H is matched on the right by rho a_e (-rp_e).
  Vec r2(k);
  for (std::size_t c = 0; c < k; ++c) {
    r2[c] = rp.empty() ? 0.0 : -rp[eq_rows_[c]];
    t[eq_rows_[c]] = -kRho * r2[c];
  }
  Vec rhs(n_);
  sc_.A.multiply_t(t.data(), rhs.data());
  for (std::size_t j = 0; j < n_; ++j) rhs[j] = -rd[j] - rhs[j];
  d.dx = rhs;
  Vec dy, ddy;
  bordered_solve(d.dx, r2, dy);
  // Iterative refinement against the unregularised system: removes the regularisation's
  // bias and most rounding error of the factor; stops once it no longer pays.
  Vec hx(n_), res(n_), res2(k), aty(n_);
  const double floor = 1e-13 * (1.0 + std::max(norm_inf(rhs), norm_inf(r2)));
  double previous = std::numeric_limits<double>::infinity();
  const RowMatrix& A = sc_.A;
  for (int round = 0; round < 3; ++round) {
    apply_h(d.dx, hx);
    double rnorm = 0.0;
    for (std::size_t j = 0; j < n_; ++j) res[j] = rhs[j] - hx[j];
    for (std::size_t c = 0; c < k; ++c) {
      const std::size_t r = eq_rows_[c];
      double acc = 0.0;
      for (std::size_t q = A.row_ptr[r]; q < A.row_ptr[r + 1]; ++q) {
        acc += A.row_val[q] * d.dx[A.col_idx[q]];
        res[A.col_idx[q]] -= A.row_val[q] * dy[c];
      }
      res2[c] = r2[c] - acc;
      rnorm = std::max(rnorm, std::fabs(res2[c]));
    }
    for (std::size_t j = 0; j < n_; ++j) rnorm = std::max(rnorm, std::fabs(res[j]));
    if (!(rnorm > floor) || !(rnorm < 0.25 * previous)) break;
    previous = rnorm;
    bordered_solve(res, res2, ddy);
    for (std::size_t j = 0; j < n_; ++j) d.dx[j] += res[j];
    for (std::size_t c = 0; c < k; ++c) dy[c] += ddy[c];
  }
  Vec adx(m_);
  sc_.A.multiply(d.dx.data(), adx.data());
  d.ds.assign(m_, 0.0);
  d.dz.assign(m_, 0.0);
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] != kInequality) continue;
    d.ds[i] = -rp[i] - adx[i];
    d.dz[i] = w_[i] * adx[i] + t[i];
  }
  for (std::size_t c = 0; c < k; ++c) d.dz[eq_rows_[c]] = dy[c];
}

Ipm::Measures Ipm::measure() {
  Measures me;
  const Scaled& s = sc_;
  rp_.assign(m_, 0.0);
  rd_.assign(n_, 0.0);
  Vec px(n_), atz(n_), ax(m_);
  s.P.multiply(x_.data(), px.data());
  s.A.multiply_t(z_.data(), atz.data());
  s.A.multiply(x_.data(), ax.data());
  double ax_n = 0, s_n = 0, b_n = 0, px_n = 0, atz_n = 0, q_n = 0;
  double xpx = 0.0, qx = 0.0, bz = 0.0, sz = 0.0;
  for (std::size_t i = 0; i < m_; ++i) {
    rp_[i] = ax[i] + s_[i] - s.b[i];
    const double e = s.E[i];
    me.pres = std::max(me.pres, std::fabs(rp_[i] / e));
    ax_n = std::max(ax_n, std::fabs(ax[i] / e));
    s_n = std::max(s_n, std::fabs(s_[i] / e));
    b_n = std::max(b_n, std::fabs(s.b[i] / e));
    bz += s.b[i] * z_[i];
    sz += s_[i] * z_[i];
  }
  for (std::size_t j = 0; j < n_; ++j) {
    rd_[j] = px[j] + s.q[j] + atz[j];
    const double f = 1.0 / (s.c * s.D[j]);
    me.dres = std::max(me.dres, std::fabs(rd_[j] * f));
    px_n = std::max(px_n, std::fabs(px[j] * f));
    atz_n = std::max(atz_n, std::fabs(atz[j] * f));
    q_n = std::max(q_n, std::fabs(s.q[j] * f));
    xpx += x_[j] * px[j];
    qx += s.q[j] * x_[j];
  }
  me.pres_tol = 1.0 + std::max({b_n, ax_n, s_n});
  me.dres_tol = 1.0 + std::max({q_n, px_n, atz_n});
  me.pobj = (0.5 * xpx + qx) / s.c;
  me.dobj = (-0.5 * xpx - bz) / s.c;
  me.gap = std::fabs(me.pobj - me.dobj);
  me.compl_ = sz / s.c;
  return me;
}

bool Ipm::converged(const Measures& me, double relax) const {
  const double feas = set_.tol_feas * relax;
  if (!(me.pres <= feas * me.pres_tol) || !(me.dres <= feas * me.dres_tol)) return false;
  const double scale = std::min(std::fabs(me.pobj), std::fabs(me.dobj));
  // The absolute test is in the cost-scaled units (gradient of order one): a problem whose
  // objective is small because its data are (per-period returns and covariances) would
  // otherwise stop with the gap a sizeable fraction of the objective and the variables
  // far from settled.
  const double c = std::max(sc_.c, 1.0);
  auto small = [&](double g) {
    return g * c <= set_.tol_gap_abs * relax || g <= set_.tol_gap_rel * relax * scale;
  };
  return small(me.gap) && small(me.compl_);
}

// Certificates are judged in the equilibrated problem, where every row of A and every
// variable has unit size, and in ratios that no scaling of the data changes: each product
// that must vanish is measured against the norm of the row or column it comes from, and
// is compared with how far the certificate's objective (b'z or q'd) is from zero relative
// to the norm of b or q. Equilibration and cost scaling map an exact certificate onto an
// exact one (A_s = E A D, P_s = c D P D, q_s = c D q, b_s = E b with positive diagonals),
// so nothing is lost by judging there.
//
// A test that compared the products with tol |q'd| or tol |b'z| alone mixed units: with
// alphas in currency (q of 1e12) any unit direction out of a box passed, and a boxed problem
// came back "unbounded" before the first iteration.
void Ipm::certificate_norms() {
  const RowMatrix& A = sc_.A;
  a_row_norm_.assign(m_, 0.0);
  a_col_norm_.assign(n_, 0.0);
  for (std::size_t j = 0; j < n_; ++j) {
    for (std::size_t k = A.col_ptr[j]; k < A.col_ptr[j + 1]; ++k) {
      const double v = std::fabs(A.col_val[k]);
      a_col_norm_[j] = std::max(a_col_norm_[j], v);
      a_row_norm_[A.row_idx[k]] = std::max(a_row_norm_[A.row_idx[k]], v);
    }
  }
  p_col_norm_.assign(n_, 0.0);
  for (std::size_t j = 0; j < n_; ++j) {
    for (std::size_t k = sc_.P.col_ptr[j]; k < sc_.P.col_ptr[j + 1]; ++k) {
      const double v = std::fabs(sc_.P.values[k]);
      p_col_norm_[j] = std::max(p_col_norm_[j], v);
      p_col_norm_[sc_.P.row_idx[k]] = std::max(p_col_norm_[sc_.P.row_idx[k]], v);
    }
  }
  q_norm_ = norm_inf(sc_.q);
  b_norm_ = norm_inf(sc_.b);
}

// Farkas: z >= 0 with A'z = 0 and b'z < 0 proves that no x has Ax <= b. With z scaled to
// unit size, b'z must be below -tol ||b||, and every entry of A'z within tol times its
// column's norm times the relative size of b'z. (A feasible x would then need a norm of
// ||b|| / tol in the units where the rows have unit size.)
bool Ipm::primal_infeasible(double tol) const {
  if (m_ == 0 || !(b_norm_ > 0.0)) return false;
  Vec z = split_z();
  const double zn = norm_inf(z);
  if (!(zn > 0.0) || !std::isfinite(zn)) return false;
  for (double& v : z) v /= zn;
  const double margin = -dot(sc_.b, z) / b_norm_;
  if (!(margin > tol)) return false;
  Vec atz(n_);
  sc_.A.multiply_t(z.data(), atz.data());
  for (std::size_t j = 0; j < n_; ++j) {
    if (!(std::fabs(atz[j]) <= tol * margin * a_col_norm_[j])) return false;
  }
  return true;
}

// An unbounded direction: P d = 0, A d <= 0 and q'd < 0 make the objective fall without
// bound along d from any feasible point. `dir` is in scaled variables. With d of unit size,
// q'd must be below -tol ||q||, and each row's A d (its positive part) and each entry of
// P d within tol times that row's or column's norm times the relative size of q'd. A
// bounded feasible problem has no such direction: out of a box every direction leaves
// some row by a whole unit.
bool Ipm::dual_infeasible(const Vec& dir, double tol) const {
  if (!(q_norm_ > 0.0)) return false;
  const double dn = norm_inf(dir);
  if (!(dn > 0.0) || !std::isfinite(dn)) return false;
  Vec d(dir);
  for (double& v : d) v /= dn;
  const double descent = -dot(sc_.q, d) / q_norm_;
  if (!(descent > tol)) return false;
  Vec v(std::max(n_, m_));
  sc_.A.multiply(d.data(), v.data());
  for (std::size_t i = 0; i < m_; ++i) {
    if (!(v[i] <= tol * descent * a_row_norm_[i])) return false;
  }
  sc_.P.multiply(d.data(), v.data());
  for (std::size_t j = 0; j < n_; ++j) {
    if (!(std::fabs(v[j]) <= tol * descent * p_col_norm_[j])) return false;
  }
  return true;
}

Solution Ipm::finish_with_x(Status status, std::uint32_t iterations, Vec x) {
  Solution out;
  out.status = status;
  out.iterations = iterations;
  out.s.resize(m_);
  out.z.resize(m_);
  const Vec z = z_.empty() ? Vec(m_, 0.0) : split_z();
  for (std::size_t i = 0; i < m_; ++i) {
    out.s[i] = s_.empty() || kind_[i] != kInequality ? 0.0 : s_[i] / sc_.E[i];
    out.z[i] = sc_.E[i] * z[i] / sc_.c;
  }
  // The objective through the scaled data: c (1/2 x'Px + q'x) at xs = x / D.
  Vec xs(n_), px(n_);
  for (std::size_t j = 0; j < n_; ++j) xs[j] = x[j] / sc_.D[j];
  sc_.P.multiply(xs.data(), px.data());
  double obj = 0.0;
  for (std::size_t j = 0; j < n_; ++j) obj += xs[j] * (0.5 * px[j] + sc_.q[j]);
  obj /= sc_.c;
  out.objective = obj;
  out.x = std::move(x);
  return out;
}

Solution Ipm::finish(Status status, std::uint32_t iterations) {
  Vec x(n_);
  for (std::size_t j = 0; j < n_; ++j) x[j] = sc_.D[j] * x_[j];
  return finish_with_x(status, iterations, std::move(x));
}

Solution Ipm::run() {
  x_.assign(n_, 0.0);
  certificate_norms();
  find_equality_pairs();
  if (!kkt_.analyze(sc_.P, sc_.A, set_.exploit_structure)) return finish(Status::NumericalError, 0);
  s_.assign(m_, 1.0);
  z_.assign(m_, 1.0);
  w_.assign(m_, 1.0);
  // Equality rows: both rows of a pair share rho, so that whichever way the reduced system
  // groups them their weight is positive.
  auto equality_weights = [&] {
    for (std::size_t e = 0; e < eq_rows_.size(); ++e) {
      w_[eq_rows_[e]] = w_[eq_partner_[e]] = 0.5 * kRho;
    }
  };
  equality_weights();

  if (m_ == 0) {
    // Unconstrained: one Newton step solves it when P q-range allows; otherwise the
    // objective is unbounded below.
    if (!factor()) return finish(Status::NumericalError, 0);
    Direction d;
    Vec none;
    newton(none, sc_.q, none, d);
    x_ = d.dx;
    Measures me = measure();
    if (converged(me, 1.0)) return finish(Status::Solved, 1);
    if (dual_infeasible(d.dx, 1e-6)) {
      Vec x(n_);
      for (std::size_t j = 0; j < n_; ++j) x[j] = sc_.D[j] * d.dx[j];
      return finish_with_x(Status::DualInfeasible, 1, std::move(x));
    }
    return finish(Status::NumericalError, 1);
  }

  // Starting point: the least-squares point of  min 1/2 x'Px + q'x + 1/2 |Ax - b|^2,
  // with s and z shifted into the interior.
  if (!factor()) return finish(Status::NumericalError, 0);
  {
    // With s = z = 1 the condensed matrix is P + A'A and the point solves
    // (P + A'A) x = -q + A'b.
    // (The equality rows enter H with weight rho, so their b enters the right side once.)
    Vec rhs(n_), bw(sc_.b);
    for (std::size_t i = 0; i < m_; ++i) {
      if (kind_[i] != kInequality) bw[i] *= 0.5 * kRho;
    }
    sc_.A.multiply_t(bw.data(), rhs.data());
    for (std::size_t j = 0; j < n_; ++j) rhs[j] -= sc_.q[j];
    x_ = rhs;
    kkt_.solve(x_);
    Vec ax(m_);
    sc_.A.multiply(x_.data(), ax.data());
    double smin = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < m_; ++i) {
      s_[i] = sc_.b[i] - ax[i];
      if (kind_[i] == kInequality) smin = std::min(smin, s_[i]);
    }
    // z = -s at the least-squares point; both are shifted alike.
    double zmin = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < m_; ++i) {
      z_[i] = -s_[i];
      if (kind_[i] == kInequality) zmin = std::min(zmin, z_[i]);
    }
    if (m_in_ == 0) smin = zmin = 1.0;
    bool finite = std::isfinite(smin) && std::isfinite(zmin);
    for (std::size_t i = 0; i < m_; ++i) finite &= std::isfinite(s_[i]);
    if (!finite) return finish(Status::NumericalError, 0);
    const double sshift = smin <= 0.0 ? 1.0 - smin : 0.0;
    const double zshift = zmin <= 0.0 ? 1.0 - zmin : 0.0;
    for (std::size_t i = 0; i < m_; ++i) {
      if (kind_[i] == kInequality) {
        s_[i] += sshift;
        z_[i] += zshift;
      } else {
        s_[i] = z_[i] = 0.0;
      }
    }
  }

  Direction aff, cor, extra;
  Vec rc(m_);
  const Vec zero_m(m_, 0.0), zero_n(n_, 0.0);
  double best_merit = std::numeric_limits<double>::infinity();
  double best_seen = best_merit;
  Status failure = Status::InsufficientProgress;
  int stalled = 0;
  std::uint32_t iter = 0;
  for (;; ++iter) {
    const Measures me = measure();
    if (!std::isfinite(me.pres) || !std::isfinite(me.dres) || !std::isfinite(me.gap)) {
      if (!conv_x_.empty()) return finish_converged();
      return finish(Status::NumericalError, iter);
    }
    if (set_.verbose) {
      std::fprintf(stderr, "%3u pobj %+.6e dobj %+.6e pres %.2e dres %.2e gap %.2e\n", iter,
                   me.pobj, me.dobj, me.pres / me.pres_tol, me.dres / me.dres_tol, me.gap);
    }
    // One iteration past the tolerance: near the solution an iteration cuts the gap by one
    // to two orders, which is what brings variables that sit at a kink (two tight rows, as
    // at a turnover row pair) to well within the tolerance's scale. It is kept only if it
    // still passes.
    if (converged(me, 1.0)) {
      if (!conv_x_.empty() || iter >= set_.max_iter) return finish(Status::Solved, iter);
      conv_x_ = x_;
      conv_s_ = s_;
      conv_z_ = z_;
      conv_iter_ = iter;
    } else if (!conv_x_.empty()) {
      return finish_converged();
    }
    if (primal_infeasible(set_.tol_feas)) {
      Solution out = finish(Status::PrimalInfeasible, iter);
      return out;
    }
    if (!cor.dx.empty() && dual_infeasible(cor.dx, set_.tol_feas)) {
      Vec x(n_);
      for (std::size_t j = 0; j < n_; ++j) x[j] = sc_.D[j] * cor.dx[j];
      return finish_with_x(Status::DualInfeasible, iter, std::move(x));
    }
    if (!x_.empty() && dual_infeasible(x_, set_.tol_feas)) {
      return finish(Status::DualInfeasible, iter);
    }
    // Progress: the worst of the relative residuals and the gap.
    const double merit = std::max({me.pres / me.pres_tol, me.dres / me.dres_tol,
                                   me.compl_ / std::max(1.0, std::fabs(me.pobj))});
    if (merit < best_seen) {  // the iterate reported if the method stalls later
      best_seen = merit;
      best_x_ = x_;
      best_s_ = s_;
      best_z_ = z_;
    }
    if (merit < 0.5 * best_merit) {
      best_merit = merit;
      stalled = 0;
    } else if (++stalled >= 25) {
      break;
    }
    if (iter >= set_.max_iter) return finish(Status::MaxIterations, iter);

    for (std::size_t i = 0; i < m_; ++i) {
      if (kind_[i] == kInequality) w_[i] = z_[i] / s_[i];
    }
    equality_weights();
    if (!factor()) {
      failure = Status::NumericalError;
      break;
    }
    // s = 0 on the equality rows: the sum runs over the inequality rows alone.
    const double m_in = static_cast<double>(std::max<std::size_t>(m_in_, 1));
    const double mu = dot(s_, z_) / m_in;

    // Predictor: the pure Newton (affine-scaling) direction.
    for (std::size_t i = 0; i < m_; ++i) rc[i] = s_[i] * z_[i];
    newton(rp_, rd_, rc, aff);
    const double a_aff = std::min(step_to_boundary(s_, aff.ds), step_to_boundary(z_, aff.dz));
    double mu_aff = 0.0;
    for (std::size_t i = 0; i < m_; ++i) {
      if (kind_[i] != kInequality) continue;
      mu_aff += (s_[i] + a_aff * aff.ds[i]) * (z_[i] + a_aff * aff.dz[i]);
    }
    mu_aff /= m_in;
    const double ratio = mu > 0.0 ? std::clamp(mu_aff / mu, 0.0, 1.0) : 0.0;
    const double sigma = ratio * ratio * ratio;

    // Corrector: centring plus the second-order term of the predictor.
    for (std::size_t i = 0; i < m_; ++i) {
      rc[i] = s_[i] * z_[i] + aff.ds[i] * aff.dz[i] - sigma * mu;
    }
    for (std::size_t i = 0; i < m_; ++i) {
      if (kind_[i] != kInequality) rc[i] = 0.0;
    }
    newton(rp_, rd_, rc, cor);
    double alpha = std::min(step_to_boundary(s_, cor.ds), step_to_boundary(z_, cor.dz));
    // Gondzio's centrality correctors: the factorisation dominates an iteration and a
    // solve is cheap, so a few more solves that push outlying products s_i z_i back into
    // a band around the target let the step grow and save whole iterations.
    constexpr int kCorrectors = 5;
    for (int k = 0; k < kCorrectors && alpha < 1.0; ++k) {
      const double trial = std::min(1.0, 1.5 * alpha + 0.1);
      const double target = sigma * mu, lo = 0.1 * target, hi = 10.0 * target;
      for (std::size_t i = 0; i < m_; ++i) {
        const double v = (s_[i] + trial * cor.ds[i]) * (z_[i] + trial * cor.dz[i]);
        double t = 0.0;
        if (kind_[i] != kInequality) {
          rc[i] = 0.0;
          continue;
        }
        if (v < lo) {
          t = lo - v;
        } else if (v > hi) {
          t = std::max(hi - v, -hi);
        }
        rc[i] = -t;
      }
      newton(zero_m, zero_n, rc, extra);
      for (std::size_t j = 0; j < n_; ++j) extra.dx[j] += cor.dx[j];
      for (std::size_t i = 0; i < m_; ++i) {
        extra.ds[i] += cor.ds[i];
        extra.dz[i] += cor.dz[i];
      }
      const double a = std::min(step_to_boundary(s_, extra.ds), step_to_boundary(z_, extra.dz));
      if (!(a >= 1.01 * alpha)) break;
      std::swap(cor, extra);
      alpha = a;
    }
    alpha = m_in_ == 0 ? 1.0 : std::min(1.0, 0.99 * alpha);
    bool finite = true;
    for (std::size_t j = 0; j < n_; ++j) finite &= std::isfinite(cor.dx[j]);
    for (std::size_t i = 0; i < m_; ++i) finite &= std::isfinite(cor.ds[i]) && std::isfinite(cor.dz[i]);
    if (!finite) {
      failure = Status::NumericalError;
      break;
    }
    if (set_.verbose) {
      std::fprintf(stderr, "    mu %.2e sigma %.2e alpha_aff %.3f alpha %.3f delta %.0e\n", mu, sigma,
                   a_aff, alpha, delta_);
    }
    if (alpha < 1e-10) break;
    for (std::size_t j = 0; j < n_; ++j) x_[j] += alpha * cor.dx[j];
    for (std::size_t i = 0; i < m_; ++i) {
      if (kind_[i] == kInequality) {
        s_[i] = std::max(s_[i] + alpha * cor.ds[i], 1e-300);
        z_[i] = std::max(z_[i] + alpha * cor.dz[i], 1e-300);
      } else {
        z_[i] += alpha * cor.dz[i];  // the free dual of an equality (0 on the partner)
      }
    }
  }
  if (!conv_x_.empty()) return finish_converged();
  // No more progress: accept what a looser tolerance certifies, on the best iterate.
  if (!best_x_.empty()) {
    x_ = best_x_;
    s_ = best_s_;
    z_ = best_z_;
  }
  const Measures me = measure();
  constexpr double kRelax = 1e4;
  if (converged(me, kRelax)) return finish(Status::AlmostSolved, iter);
  if (primal_infeasible(set_.tol_feas * kRelax)) return finish(Status::AlmostPrimalInfeasible, iter);
  if (!cor.dx.empty() && dual_infeasible(cor.dx, set_.tol_feas * kRelax)) {
    Vec x(n_);
    for (std::size_t j = 0; j < n_; ++j) x[j] = sc_.D[j] * cor.dx[j];
    return finish_with_x(Status::AlmostDualInfeasible, iter, std::move(x));
  }
  return finish(failure, iter);
}

// ---- implied rows ----------------------------------------------------------------------------
//
// A row that another row implies adds nothing to the feasible set but can wreck the
// iterations: the optimizer's one-sector book (a sector row over every asset capped at 1)
// writes the budget row  sum w <= 1  twice, and with cash_max = 0 the budget is an equality.
// The copy's slack is then zero at every solution while its multiplier can take any share
// of the equality's; its weight z/s grows without bound along a row the equality already
// pins, the condensed matrix loses the digits that carry the rest of the problem, and the
// last iterations lose accuracy instead of gaining it. Rows are therefore compared before
// iterating, and a row is dropped when another row of the same direction implies it:
// a_r = alpha a_k with alpha > 0 and alpha b_k <= b_r. The comparison of the bounds is exact
// (of the parallel rows the tightest is kept, the lowest index among equals), so no row that
// could cut off a point is ever dropped; a dropped row gets z = 0 and its slack b_r - a_r x.
// Rows without a non-zero entry and b >= 0 are dropped alike (0 <= b holds everywhere).
struct RowView {
  std::vector<std::size_t> ptr, col;
  std::vector<double> val;
};

RowView rows_of(const CscMatrix& A) {
  RowView r;
  r.ptr.assign(A.rows + 1, 0);
  for (std::size_t i : A.row_idx) ++r.ptr[i + 1];
  for (std::size_t i = 0; i < A.rows; ++i) r.ptr[i + 1] += r.ptr[i];
  r.col.resize(A.row_idx.size());
  r.val.resize(A.row_idx.size());
  std::vector<std::size_t> next(r.ptr.begin(), r.ptr.end() - 1);
  for (std::size_t j = 0; j < A.cols; ++j) {
    for (std::size_t k = A.col_ptr[j]; k < A.col_ptr[j + 1]; ++k) {
      const std::size_t slot = next[A.row_idx[k]]++;
      r.col[slot] = j;
      r.val[slot] = A.values[k];
    }
  }
  return r;
}

// One flag per row: 1 when another row implies it. Empty when no row is implied.
std::vector<char> implied_rows(const Problem& p) {
  const std::size_t m = p.b.size();
  const RowView R = rows_of(p.A);
  std::vector<char> implied(m, 0);
  bool any = false;
  // Parallel rows have the same columns and the same signs relative to their first entry;
  // a hash of both puts them side by side, and runs are compared exactly.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t lo = R.ptr[i], hi = R.ptr[i + 1];
    bool nonzero = false;
    for (std::size_t t = lo; t < hi; ++t) nonzero |= R.val[t] != 0.0;
    if (!nonzero) {
      if (p.b[i] >= 0.0) implied[i] = any = true;
      continue;
    }
    std::uint64_t h = 1469598103934665603ull ^ (hi - lo);
    for (std::size_t t = lo; t < hi; ++t) {
      const std::uint64_t sign = R.val[t] == 0.0 ? 0 : ((R.val[t] > 0.0) == (R.val[lo] > 0.0) ? 1 : 2);
      h = (h ^ (R.col[t] * 3 + sign)) * 1099511628211ull;
    }
    keys.emplace_back(h, i);
  }
  std::sort(keys.begin(), keys.end());
  // alpha > 0 with row j = alpha * row i to rounding, or 0.
  auto ratio = [&](std::size_t i, std::size_t j) {
    const std::size_t bi = R.ptr[i], bj = R.ptr[j], len = R.ptr[i + 1] - bi;
    if (R.ptr[j + 1] - bj != len || len == 0) return 0.0;
    const double alpha = R.val[bj] / R.val[bi];
    if (!(alpha > 0.0) || !std::isfinite(alpha)) return 0.0;
    for (std::size_t t = 0; t < len; ++t) {
      if (R.col[bi + t] != R.col[bj + t]) return 0.0;
      const double a = R.val[bi + t], c = R.val[bj + t];
      if (!(std::fabs(c - alpha * a) <= 1e-14 * std::fabs(c))) return 0.0;
    }
    return alpha;
  };
  for (std::size_t lo = 0; lo < keys.size();) {
    std::size_t hi = lo;
    while (hi < keys.size() && keys[hi].first == keys[lo].first) ++hi;
    for (std::size_t a = lo; a < hi; ++a) {
      const std::size_t i = keys[a].second;
      if (implied[i]) continue;
      for (std::size_t c = a + 1; c < hi; ++c) {
        const std::size_t j = keys[c].second;
        if (implied[j]) continue;
        const double alpha = ratio(i, j);
        if (alpha == 0.0) continue;
        // a_j x = alpha a_i x: the row with the smaller bound in a_i's units implies the
        // other; on a tie the later row goes.
        if (alpha * p.b[i] <= p.b[j]) {
          implied[j] = any = true;
        } else {
          implied[i] = any = true;
          break;
        }
      }
    }
    lo = hi;
  }
  if (!any) implied.clear();
  return implied;
}

Problem without_rows(const Problem& p, const std::vector<char>& drop) {
  Problem r;
  r.P = p.P;
  r.q = p.q;
  std::vector<std::size_t> index(p.b.size(), 0);
  for (std::size_t i = 0; i < p.b.size(); ++i) {
    if (drop[i]) continue;
    index[i] = r.b.size();
    r.b.push_back(p.b[i]);
  }
  r.A.rows = r.b.size();
  r.A.cols = p.A.cols;
  r.A.col_ptr.assign(1, 0);
  for (std::size_t j = 0; j < p.A.cols; ++j) {
    for (std::size_t k = p.A.col_ptr[j]; k < p.A.col_ptr[j + 1]; ++k) {
      if (drop[p.A.row_idx[k]]) continue;
      r.A.row_idx.push_back(index[p.A.row_idx[k]]);
      r.A.values.push_back(p.A.values[k]);
    }
    r.A.col_ptr.push_back(r.A.row_idx.size());
  }
  return r;
}

// The reduced problem's slacks and duals spread back over every row of the original.
Solution with_rows(const Problem& p, const std::vector<char>& dropped, Solution sol) {
  const std::size_t m = p.b.size();
  Vec s(m, 0.0), z(m, 0.0), ax(m, 0.0);
  if (sol.x.size() == p.q.size()) {
    for (std::size_t j = 0; j < p.A.cols; ++j) {
      for (std::size_t k = p.A.col_ptr[j]; k < p.A.col_ptr[j + 1]; ++k) {
        ax[p.A.row_idx[k]] += p.A.values[k] * sol.x[j];
      }
    }
  }
  for (std::size_t i = 0, r = 0; i < m; ++i) {
    if (dropped[i]) {
      s[i] = std::max(p.b[i] - ax[i], 0.0);
    } else {
      if (r < sol.s.size()) s[i] = sol.s[r];
      if (r < sol.z.size()) z[i] = sol.z[r];
      ++r;
    }
  }
  sol.s = std::move(s);
  sol.z = std::move(z);
  return sol;
}

}  // namespace

common::Result<Solution, SetupError> solve(const Problem& problem, const Settings& settings) {
  if (auto error = check_problem(problem)) return common::Err{SetupError{std::move(*error)}};
  try {
    if (problem.q.empty()) {
      // No variables: the constraints read 0 + s = b.
      Solution out;
      out.s = problem.b;
      out.z.assign(problem.b.size(), 0.0);
      out.status = Status::Solved;
      for (std::size_t i = 0; i < problem.b.size(); ++i) {
        if (problem.b[i] < 0.0) {
          out.status = Status::PrimalInfeasible;
          out.z[i] = 1.0;
          out.s[i] = 0.0;
          break;
        }
      }
      return out;
    }
    const std::vector<char> implied = implied_rows(problem);
    if (implied.empty()) {
      Ipm ipm(problem, settings);
      return ipm.run();
    }
    const Problem reduced = without_rows(problem, implied);
    Ipm ipm(reduced, settings);
    return with_rows(problem, implied, ipm.run());
  } catch (const std::bad_alloc&) {
    Solution out;
    out.status = Status::NumericalError;
    return out;
  }
}

}  // namespace quillon::solver
