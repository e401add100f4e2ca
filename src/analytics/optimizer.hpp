// The constrained portfolio optimizer: expected returns and current holdings become target
// weights for one book under a risk model. The trade-off (risk, return, turnover) and the
// limits (positions, sectors, cash, shorts, gross and net) are written as one quadratic
// program for the conic solver; its answer is then snapped to a no-trade band and a
// minimum trade value and the limits are checked again, because snapping can undo exactly
// the trades that kept the book inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/worker_pool.hpp"
#include "analytics/covariance.hpp"
#include "analytics/errors.hpp"
#include "solver/qp.hpp"

namespace quillon::analytics {

// Stored as given; checked when an optimization starts.
struct OptimizerConfig {
  double risk_aversion = 0.0;    // lambda, weight of the variance term
  double turnover_penalty = 0.0; // kappa, cost per unit of one-way weight change
  double position_cap = 0.0;     // upper bound of every weight
  std::vector<std::uint64_t> sector_ids;  // sector of each asset, in model order
  std::vector<double> sector_caps;        // cap of each sector, by sector id
  double no_trade_band = 0.0;
  double min_trade_value = 0.0;  // in currency, priced at portfolio_value
  double portfolio_value = 0.0;
  double cash_max = 0.0;         // largest uninvested fraction (long-only)
  std::uint32_t max_iter = 200;
  double tolerance = 1e-8;
  double short_cap = 0.0;        // > 0: long/short mode
  double gross_max = 1.0;        // long/short mode only
  double net_min = 0.0;
  double net_max = 1.0;
};

struct OptimizationResult {
  std::vector<double> weights;       // after snapping, model order
  std::vector<double> trades;        // weights - w_current
  std::vector<std::uint8_t> snapped; // 1 where the band or the minimum trade snapped back
  double cash = 0.0;
  double gross_exposure = 0.0;
  double net_exposure = 0.0;
  double turnover = 0.0;
  double objective = 0.0;            // the solver's, before snapping
  double vol_annualized = 0.0;
  std::string solver_status;
  std::uint32_t iterations = 0;
  // Set only in the result a batch returns in place of a book that failed: the failure's
  // text, with every figure above empty or NaN and solver_status "Failed".
  std::optional<std::string> error;
};

// One book of a batch: owned copies, so the batch runs without touching the caller's data.
struct OptimizeJob {
  std::vector<double> alpha;
  std::vector<double> w_current;
  OptimizerConfig config;  // the item's own portfolio_value already substituted
};

// One book; `asset_ids` must be the model's exactly.
AnalyticsResult<OptimizationResult> optimize_portfolio(const RiskModel& model,
                                                       std::span<const double> alpha,
                                                       std::span<const double> w_current,
                                                       std::span<const std::string> asset_ids,
                                                       const OptimizerConfig& config);

// One book already known to be in model order (the batch's items): every step but the
// asset-id check.
AnalyticsResult<OptimizationResult> optimize_book(const RiskModel& model,
                                                  std::span<const double> alpha,
                                                  std::span<const double> w_current,
                                                  const OptimizerConfig& config);

// Every book on the pool, each independently; the values in item order, or the error of
// the lowest failing item (what a serial loop would meet first). A requested `cancel`
// stops the batch between items with a Cancelled task failure.
common::Result<std::vector<OptimizationResult>, common::ItemError<AnalyticsError>>
optimize_batch(const RiskModel& model, std::span<const OptimizeJob> jobs,
               common::WorkerPool& pool, common::Cancellation* cancel = nullptr);

// As optimize_batch, but every book's own outcome in item order, failures included; the
// map fails only as a whole (a task that threw, or a cancelled batch).
common::Result<std::vector<AnalyticsResult<OptimizationResult>>, common::MapFailure>
optimize_batch_each(const RiskModel& model, std::span<const OptimizeJob> jobs,
                    common::WorkerPool& pool, common::Cancellation* cancel = nullptr);

// The stages of optimize_book, exposed so each can be checked on its own.
namespace optimizer_detail {

// The input checks before anything is built (lengths, values, limits, reachability).
AnalyticsResult<common::Unit> validate(const RiskModel& model, std::span<const double> alpha,
                                       std::span<const double> w_current,
                                       const OptimizerConfig& config);

// The quadratic program in the solver's form, for inputs that passed validate.
solver::Problem build_problem(const RiskModel& model, std::span<const double> alpha,
                              std::span<const double> w_current, const OptimizerConfig& config);

solver::Settings solver_settings(const OptimizerConfig& config);

// Status handling, snapping and the re-checks after it, for a solver outcome.
AnalyticsResult<OptimizationResult> finish(const RiskModel& model,
                                           std::span<const double> w_current,
                                           const OptimizerConfig& config,
                                           const common::Result<solver::Solution,
                                                                solver::SetupError>& outcome);

}  // namespace optimizer_detail

}  // namespace quillon::analytics
