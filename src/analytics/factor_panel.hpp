// Cross-sectional factor panels: T x N float64 arrays, rows = dates, columns = assets,
// held row-major. Each transform works on one date's cross-section at a time; NaN marks a
// missing observation (skipped, never read as zero) and an infinity anywhere is an error.
// Every sum runs left to right in column (or date) order, so results are reproducible bit
// for bit. No Python; failures are AnalyticsError values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/buffer.hpp"
#include "analytics/errors.hpp"

namespace quillon::analytics {

// A borrowed row-major panel.
struct PanelView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  double operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// An owned row-major panel. Its storage is a Buffer: panels are large, and a reused block
// spares the page faults of fresh memory, which cost more than a whole transform.
struct Panel {
  std::size_t rows = 0;
  std::size_t cols = 0;
  common::Buffer<double> data;
};

// Clamps each date's finite values into [k-th smallest, k-th largest], k = floor(n * pct).
AnalyticsResult<Panel> winsorize_panel(const PanelView& values, double pct);

// (x - mean) / population stdev per date; dates with fewer than `min_names` finite values
// or no dispersion are all NaN.
AnalyticsResult<Panel> zscore_panel(const PanelView& values, std::uint64_t min_names);

// Ascending positions scaled into [0, 1], ties sharing their average position.
AnalyticsResult<Panel> rank_panel(const PanelView& values, std::uint64_t min_names);

// prices[t - skip] / prices[t - lookback] - 1 where both are positive and finite.
AnalyticsResult<Panel> momentum_panel(const PanelView& prices, std::uint64_t lookback,
                                      std::uint64_t skip);

// Sum of the panels with weights normalised to one; NaN wherever any panel is NaN.
AnalyticsResult<Panel> composite_scores(std::span<const PanelView> factors,
                                        std::span<const double> weights);

struct RankIC {
  std::vector<double> daily_ic;  // length T; NaN on dates not scored
  double mean_ic = 0.0;
  double stdev_ic = 0.0;
  double t_stat = 0.0;
  double t_stat_deflated = 0.0;
  std::uint64_t n_dates_scored = 0;
  double n_independent = 0.0;
  std::uint64_t overlap_days = 0;
  double mean_names = 0.0;
};

// Spearman correlation per date between the factor and the `horizon`-ahead returns of
// `prices`, with statistics over the scored dates and their overlap correction.
AnalyticsResult<RankIC> rank_ic(const PanelView& factor, const PanelView& prices,
                                std::uint64_t horizon, std::uint64_t min_names);

}  // namespace quillon::analytics
