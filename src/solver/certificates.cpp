// Infeasibility certificates, judged in the equilibrated problem, where every row of A and
// every variable has unit size, and in ratios that no scaling of the data changes: each
// product that must vanish is measured against the norm of the row or column it comes
// from, and is compared with how far the certificate's objective (b'z or q'd) is from zero
// relative to the norm of b or q. Equilibration and cost scaling map an exact certificate
// onto an exact one, so nothing is lost by judging there.
//
// A test that compared the products with tol |q'd| or tol |b'z| alone mixed units: with
// alphas in currency (q of 1e12) any unit direction out of a box passed, and a boxed problem
// came back "unbounded" before the first iteration.
#include <algorithm>
#include <cmath>

#include "solver/ipm.hpp"

namespace quillon::solver {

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

// z per original row: an equality's free dual y is z = max(y, 0) on its first row and
// max(-y, 0) on its negation, which gives the same A'z and b'z.
Ipm::Vec Ipm::split_z() const {
  Vec z = z_;
  for (std::size_t e = 0; e < eq_rows_.size(); ++e) {
    const double y = z_[eq_rows_[e]];
    z[eq_rows_[e]] = std::max(y, 0.0);
    z[eq_partner_[e]] = std::max(-y, 0.0);
  }
  return z;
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

}  // namespace quillon::solver
