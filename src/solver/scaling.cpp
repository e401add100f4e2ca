/*
 * Builds the scaled copy of a problem. Ruiz passes divide each column and row of P and A by the
 * square root of its infinity norm until every norm is near one or the pass limit is reached, and
 * the factors accumulate in D and E. After the loop, q and b are scaled, then a cost factor c
 * scales P and q. The row storage and P's dense form are built only after every value is final.
 */
#include "solver/scaling.hpp"

#include <algorithm>
#include <cmath>

namespace quillon::solver {

Scaled equilibrate(const Problem& p, const Settings& settings) {
  using Vec = std::vector<double>;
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
  const double min_norm = settings.equilibrate_min_norm;
  const double max_norm = settings.equilibrate_max_norm;
  auto clamp = [min_norm, max_norm](double norm) {
    // Norms at or below min_norm, and NaN, give a factor of 1.
    if (!(norm > min_norm)) return 1.0;  // an empty or tiny column is left alone
    // Example: a norm of 4 gives 0.5; a norm of 1e10 is clamped to 1e8 and gives 1e-4.
    return 1.0 / std::sqrt(std::min(norm, max_norm));
  };
  Vec dcol(n), erow(m);
  for (int pass = 0; pass < settings.equilibrate_max_iter; ++pass) {
    std::fill(dcol.begin(), dcol.end(), 0.0);
    std::fill(erow.begin(), erow.end(), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = s.P.col_ptr[j]; k < s.P.col_ptr[j + 1]; ++k) {
        const double v = std::fabs(s.P.values[k]);
        dcol[j] = std::max(dcol[j], v);
        // P holds only its upper triangle, so each entry counts toward both its column and its
        // row.
        dcol[s.P.row_idx[k]] = std::max(dcol[s.P.row_idx[k]], v);
      }
      for (std::size_t k = s.A.col_ptr[j]; k < s.A.col_ptr[j + 1]; ++k) {
        const double v = std::fabs(s.A.col_val[k]);
        dcol[j] = std::max(dcol[j], v);
        erow[s.A.row_idx[k]] = std::max(erow[s.A.row_idx[k]], v);
      }
    }
    // The test uses the norms before they become factors, and a pass that meets it stops before
    // applying them.
    double worst = 0.0;
    for (double& v : dcol) {
      worst = std::max(worst, std::fabs(1.0 - v));
      v = clamp(v);
    }
    for (double& v : erow) {
      worst = std::max(worst, std::fabs(1.0 - v));
      v = clamp(v);
    }
    if (worst < settings.equilibrate_tol) break;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = s.P.col_ptr[j]; k < s.P.col_ptr[j + 1]; ++k) {
        // Scaling by both indices keeps P symmetric.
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
  // D and E are the products of all applied passes.
  for (std::size_t j = 0; j < n; ++j) s.q[j] = s.D[j] * p.q[j];
  s.b.resize(m);
  for (std::size_t i = 0; i < m; ++i) s.b[i] = s.E[i] * p.b[i];
  // Cost scaling: the larger of P's mean column norm and |q| brought to one, within limits.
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
  double qnorm = 0.0;
  for (double v : s.q) qnorm = std::max(qnorm, std::fabs(v));
  const double scale = std::max(pnorm, qnorm);
  // Example: a scale of 50 gives c = 0.02, and 1e6 is clamped to 1e4, giving 1e-4.
  s.c = scale > settings.cost_scaling_min ? 1.0 / std::min(scale, settings.cost_scaling_max) : 1.0;
  for (double& v : s.P.values) v *= s.c;
  for (double& v : s.q) v *= s.c;
  s.A.build_rows();
  s.P.prepare_dense();
  return s;
}

double Scaled::objective(const std::vector<double>& x) const {
  const std::size_t n = q.size();
  std::vector<double> xs(n), px(n);
  for (std::size_t j = 0; j < n; ++j) xs[j] = x[j] / D[j];
  P.multiply(xs.data(), px.data());
  double obj = 0.0;
  // Given x = D xs, this sum is c times the caller's objective, so the division by c recovers it.
  for (std::size_t j = 0; j < n; ++j) obj += xs[j] * (0.5 * px[j] + q[j]);
  return obj / c;
}

}  // namespace quillon::solver
