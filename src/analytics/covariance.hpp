// The risk model: a sample covariance shrunk towards a constant-correlation target,
// checked to be positive definite, carried together with its asset order and its
// annualisation factor so that its consumers validate against them instead of trusting
// the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/vector_width.hpp"
#include "analytics/errors.hpp"

namespace quillon::analytics {

struct RiskModel {
  std::vector<double> covariance;       // n_assets x n_assets, row-major, per period
  std::vector<std::string> asset_ids;   // column order of the returns, as given
  std::uint64_t n_assets = 0;
  double periods_per_year = 0.0;
  double shrinkage_intensity = 0.0;     // weight of the target, in [0, 1]
  std::uint64_t n_obs = 0;
};

// `returns` is rows x cols, row-major (rows are periods, columns assets).
AnalyticsResult<RiskModel> estimate_covariance(std::span<const double> returns, std::size_t rows,
                                               std::size_t cols,
                                               std::vector<std::string> asset_ids,
                                               double periods_per_year);

// The register widths of the estimator's kernels. Every width gives the same bits (each
// vector lane is one entry's sum in its defined order); the widest the processor has is used,
// and the others are reachable for testing that claim.
using CovarianceWidth = common::VectorWidth;
CovarianceWidth widest_covariance_width();
// estimate_covariance with the kernels of `width` (or the widest below it that the processor
// has).
AnalyticsResult<RiskModel> estimate_covariance_at(CovarianceWidth width,
                                                  std::span<const double> returns,
                                                  std::size_t rows, std::size_t cols,
                                                  std::vector<std::string> asset_ids,
                                                  double periods_per_year);

// The caller's asset order must be the model's exactly: same count, same text at every
// position. Shared by every consumer of a model.
AnalyticsResult<common::Unit> check_asset_ids(const RiskModel& model,
                                              std::span<const std::string> asset_ids);

// Whether the record is one a model can be (sizes agree, factors in range); records
// rebuilt from outside bytes are checked with it before use.
bool is_consistent(const RiskModel& model);

}  // namespace quillon::analytics
