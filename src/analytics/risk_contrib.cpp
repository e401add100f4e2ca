/*
 * Checks the asset ids, the weight count and finiteness, then forms Sigma w once and derives the
 * variance and every per-asset figure from it. Because marginals and shares divide by sigma, a
 * variance that is not positive is refused before any output is built.
 */
#include "analytics/risk_contrib.hpp"

#include <cmath>

#include "common/text.hpp"

namespace quillon::analytics {

AnalyticsResult<RiskContributions> compute_risk_contributions(
    const RiskModel& model, std::span<const double> weights,
    std::span<const std::string> asset_ids) {
  auto ids = check_asset_ids(model, asset_ids);
  if (!ids.ok()) return common::Err(std::move(ids).error());
  // The covariance is read as an n x n row-major array.
  const std::size_t n = static_cast<std::size_t>(model.n_assets);
  if (weights.size() != n) {
    return common::Err(AnalyticsError::shape_mismatch(
        common::fill("{} weights for {} assets", weights.size(), n)));
  }
  for (std::size_t k = 0; k < n; ++k) {
    // A bad weight is reported at row 0, column k, as if the weights were a one-row panel.
    if (!std::isfinite(weights[k])) return common::Err(AnalyticsError::non_finite(0, k));
  }

  const double* cov = model.covariance.data();
  std::vector<double> m(n);
  for (std::size_t i = 0; i < n; ++i) {
    double acc = 0.0;
    // m[i] is (Sigma w)_i; the contributions reuse it, so the matrix is traversed only once.
    for (std::size_t k = 0; k < n; ++k) acc += cov[i * n + k] * weights[k];
    m[i] = acc;
  }
  double v = 0.0;
  for (std::size_t i = 0; i < n; ++i) v += weights[i] * m[i];
  // This catches all-zero weights and a covariance that gives these weights no positive variance.
  if (v <= 0.0) {
    return common::Err(AnalyticsError::degenerate(common::fill(
        "portfolio variance {} is not positive; risk decomposition undefined",
        common::fixed(v, 3))));
  }

  const double sigma = std::sqrt(v);
  RiskContributions out;
  out.marginal.resize(n);
  out.contribution.resize(n);
  out.pct_contribution.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Contributions sum to w·Sigma w / sigma = sigma. For one asset with variance 0.04 and weight
    // 1, sigma is 0.2, the marginal and contribution are 0.2, and the share is 1.
    const double marginal = m[i] / sigma;
    const double contribution = weights[i] * marginal;
    out.marginal[i] = marginal;
    out.contribution[i] = contribution;
    out.pct_contribution[i] = contribution / sigma;
  }
  // A per-period sigma of 0.01 at 252 periods gives about 0.159.
  out.total_vol_annualized = sigma * std::sqrt(model.periods_per_year);
  return out;
}

}  // namespace quillon::analytics
