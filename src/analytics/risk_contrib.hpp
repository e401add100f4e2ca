// Euler decomposition of a portfolio's volatility under a risk model: per-asset pieces
// (marginal, contribution, share) that add up to the whole.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "analytics/covariance.hpp"
#include "analytics/errors.hpp"

namespace quillon::analytics {

struct RiskContributions {
  double total_vol_annualized = 0.0;  // sigma * sqrt(periods_per_year)
  std::vector<double> marginal;       // (Sigma w)_i / sigma, per period
  std::vector<double> contribution;   // w_i * marginal_i; sums to sigma
  std::vector<double> pct_contribution;  // contribution_i / sigma; sums to 1
};

// `weights` in the model's asset order; `asset_ids` must be the model's exactly.
AnalyticsResult<RiskContributions> compute_risk_contributions(
    const RiskModel& model, std::span<const double> weights,
    std::span<const std::string> asset_ids);

}  // namespace quillon::analytics
