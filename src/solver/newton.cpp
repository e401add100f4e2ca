// The Newton systems of the interior-point iteration: the condensed matrix
// H = P + A'WA + delta I (reduced_kkt.hpp) bordered by the equality rows, its regularised
// factorisation, and solves refined against the unregularised system.
#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/dense.hpp"
#include "solver/ipm.hpp"

namespace quillon::solver {

// Static regularisation keeps the matrix definite when P is singular on the null space of
// A; it grows only when a factorisation fails, and refinement removes its bias. Rows close
// to equality carry weights of order 1/mu; rounding in the factorisation grows with them,
// so a retry regularises relative to the largest weight.
bool Ipm::factor() {
  double wmax = 1.0;
  for (double v : w_) wmax = std::max(wmax, v);
  double delta = set_.static_reg;
  for (int attempt = 0; attempt < set_.max_factor_attempts; ++attempt) {
    if (kkt_.factor(w_, delta) && factor_equalities()) {
      delta_ = delta;
      return true;
    }
    delta = std::max(delta * set_.static_reg_growth,
                     set_.static_reg_weight_fraction * wmax * std::pow(set_.static_reg_growth, attempt));
  }
  return false;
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
  // Dependent equality rows (a duplicated pair) make the complement singular; the shift
  // (and a floor far below any number that matters, for an all-zero complement) keeps the
  // factor usable.
  for (std::size_t c = 0; c < k; ++c) eq_s_[c * k + c] += set_.equality_shift * dmax + 1e-300;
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
    t[eq_rows_[c]] = -set_.equality_rho * r2[c];
  }
  Vec rhs(n_);
  sc_.A.multiply_t(t.data(), rhs.data());
  for (std::size_t j = 0; j < n_; ++j) rhs[j] = -rd[j] - rhs[j];
  d.dx = rhs;
  Vec dy, ddy;
  bordered_solve(d.dx, r2, dy);
  // Iterative refinement against the unregularised system: removes the regularisation's
  // bias and most rounding error of the factor; stops once it no longer pays.
  Vec hx(n_), res(n_), res2(k);
  const double floor = set_.refine_stop_abs * (1.0 + std::max(norm_inf(rhs), norm_inf(r2)));
  double previous = std::numeric_limits<double>::infinity();
  const RowMatrix& A = sc_.A;
  for (int round = 0; round < set_.refine_max_iter; ++round) {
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
    if (!(rnorm > floor) || !(rnorm < set_.refine_stop_ratio * previous)) break;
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

}  // namespace quillon::solver
