#include "analytics/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/text.hpp"

namespace quillon::analytics {
namespace {

// A book counts as long-only unless shorts are allowed at all.
bool short_mode(const OptimizerConfig& c) { return c.short_cap > 0.0; }

// Holdings a hair below zero are rounding, not shorts.
constexpr double kNegativeHolding = -1e-12;
// Holdings may add up to a hair over the whole book for the same reason.
constexpr double kFullBook = 1.000001;
// Reachability comparisons forgive rounding in the caps' products and sums.
constexpr double kReach = 1e-12;
// Solver output this close below zero is a rounded zero.
constexpr double kRoundedZero = -1e-9;

AnalyticsError post_snap(std::string detail) { return AnalyticsError::infeasible(detail); }

std::string f4(double x) { return common::fixed(x, 4); }
std::string f6(double x) { return common::fixed(x, 6); }

AnalyticsResult<common::Unit> check_holdings(std::span<const double> alpha,
                                             std::span<const double> w_current, bool shorts) {
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    if (!std::isfinite(alpha[i])) return common::Err(AnalyticsError::non_finite(0, i));
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < w_current.size(); ++i) {
    const double w = w_current[i];
    if (!std::isfinite(w)) return common::Err(AnalyticsError::non_finite(1, i));
    if (!shorts && w < kNegativeHolding) {
      return common::Err(AnalyticsError::degenerate(common::fill(
          "w_current[{}] = {} is negative; this optimizer is long-only unless short_cap > 0",
          i, w)));
    }
    sum += w;
  }
  if (!shorts && sum > kFullBook) {
    return common::Err(AnalyticsError::degenerate(
        common::fill("w_current sums to {}, which exceeds 1", f6(sum))));
  }
  return common::Unit{};
}

AnalyticsResult<common::Unit> check_limits(const OptimizerConfig& c) {
  if (!(c.short_cap >= 0.0 && c.short_cap <= 1.0)) {
    return common::Err(AnalyticsError::degenerate(
        common::fill("short_cap must be in [0, 1], got {}", c.short_cap)));
  }
  if (short_mode(c)) {
    if (!(c.gross_max > 0.0) || !std::isfinite(c.gross_max)) {
      return common::Err(AnalyticsError::degenerate(
          common::fill("gross_max must be > 0 in long/short mode, got {}", c.gross_max)));
    }
    if (!std::isfinite(c.net_min) || !std::isfinite(c.net_max) || !(c.net_min <= c.net_max)) {
      return common::Err(AnalyticsError::degenerate(common::fill(
          "net bounds must be finite with net_min <= net_max, got [{}, {}]", c.net_min,
          c.net_max)));
    }
    if (c.net_min > c.gross_max + kReach || c.net_max < -c.gross_max - kReach) {
      return common::Err(AnalyticsError::infeasible(
          common::fill("net bounds [{}, {}] lie outside the gross budget {}", c.net_min,
                       c.net_max, c.gross_max)));
    }
  }
  if (!(c.risk_aversion > 0.0) || !std::isfinite(c.risk_aversion)) {
    return common::Err(AnalyticsError::degenerate(
        common::fill("risk_aversion must be > 0, got {}", c.risk_aversion)));
  }
  if (!(c.turnover_penalty >= 0.0) || !std::isfinite(c.turnover_penalty)) {
    return common::Err(AnalyticsError::degenerate(
        common::fill("turnover_penalty must be >= 0, got {}", c.turnover_penalty)));
  }
  if (!(c.position_cap > 0.0 && c.position_cap <= 1.0)) {
    return common::Err(AnalyticsError::degenerate(
        common::fill("position_cap must be in (0, 1], got {}", c.position_cap)));
  }
  if (!(c.cash_max >= 0.0 && c.cash_max < 1.0)) {
    return common::Err(AnalyticsError::degenerate(
        common::fill("cash_max must be in [0, 1), got {}", c.cash_max)));
  }
  // Written so that NaN fails too: a NaN band or minimum would silently snap nothing.
  if (!(c.no_trade_band >= 0.0) || !(c.min_trade_value >= 0.0)) {
    return common::Err(
        AnalyticsError::degenerate("no_trade_band and min_trade_value must be >= 0"));
  }
  if (c.min_trade_value > 0.0 &&
      (!(c.portfolio_value > 0.0) || !std::isfinite(c.portfolio_value))) {
    return common::Err(AnalyticsError::degenerate(
        common::fill("min_trade_value set but portfolio_value is {}", c.portfolio_value)));
  }
  return common::Unit{};
}

AnalyticsResult<common::Unit> check_sectors(const OptimizerConfig& c, std::size_t n) {
  if (c.sector_ids.size() != n) {
    return common::Err(AnalyticsError::shape_mismatch(
        common::fill("{} sector_ids for {} assets", c.sector_ids.size(), n)));
  }
  const std::size_t sectors = c.sector_caps.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (c.sector_ids[i] >= sectors) {
      return common::Err(AnalyticsError::shape_mismatch(
          common::fill("sector_ids[{}] = {} out of range for {} sector_caps", i,
                       c.sector_ids[i], sectors)));
    }
  }
  for (std::size_t s = 0; s < sectors; ++s) {
    if (!(c.sector_caps[s] > 0.0) || !std::isfinite(c.sector_caps[s])) {
      return common::Err(AnalyticsError::degenerate(
          common::fill("sector_caps[{}] must be > 0, got {}", s, c.sector_caps[s])));
    }
  }
  return common::Unit{};
}

// The investment the constraints demand must fit under the position and sector caps;
// refused here with a plain reason rather than as a solver certificate.
AnalyticsResult<common::Unit> check_reach(const OptimizerConfig& c, std::size_t n) {
  const double required = short_mode(c) ? c.net_min : 1.0 - c.cash_max;
  const double by_positions = static_cast<double>(n) * c.position_cap;
  if (required > kReach + by_positions) {
    return common::Err(AnalyticsError::infeasible(common::fill(
        "position_cap {} x {} assets = {} cannot reach required investment {}", c.position_cap,
        n, f4(by_positions), f4(required))));
  }
  std::vector<std::size_t> members(c.sector_caps.size(), 0);
  for (const std::uint64_t s : c.sector_ids) ++members[s];
  double capacity = 0.0;
  for (std::size_t s = 0; s < members.size(); ++s) {
    capacity += std::min(c.sector_caps[s], static_cast<double>(members[s]) * c.position_cap);
  }
  if (required > capacity + kReach) {
    return common::Err(AnalyticsError::infeasible(common::fill(
        "sector caps admit at most {} invested, below required {}", f4(capacity),
        f4(required))));
  }
  return common::Unit{};
}

// Column-wise assembly of the constraint matrix: entries are appended column by column in
// increasing row order, which is exactly compressed sparse column form.
struct ColumnBuilder {
  solver::CscMatrix& m;
  void entry(std::size_t row, double value) {
    m.row_idx.push_back(row);
    m.values.push_back(value);
  }
  void close_column() { m.col_ptr.push_back(m.row_idx.size()); }
};

// w' Sigma w with the model's per-period matrix, row sums first (each from zero, in order).
double variance(const RiskModel& model, const std::vector<double>& w) {
  const std::size_t n = w.size();
  const double* cov = model.covariance.data();
  double v = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double m = 0.0;
    for (std::size_t k = 0; k < n; ++k) m += cov[i * n + k] * w[k];
    v += w[i] * m;
  }
  return v;
}

// Whether a book satisfies every limit of the problem to within `slack`: positions, shorts,
// sectors (gross in short mode), the gross budget, and the net range or the cash range.
bool fits_limits(std::span<const double> w, const OptimizerConfig& c, double slack) {
  const bool shorts = short_mode(c);
  std::vector<double> exposure(c.sector_caps.size(), 0.0);
  double net = 0.0, gross = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] > c.position_cap + slack || w[i] < -c.short_cap - slack) return false;
    exposure[c.sector_ids[i]] += shorts ? std::fabs(w[i]) : w[i];
    net += w[i];
    gross += std::fabs(w[i]);
  }
  for (std::size_t s = 0; s < exposure.size(); ++s) {
    if (exposure[s] > c.sector_caps[s] + slack) return false;
  }
  if (shorts) {
    return gross <= c.gross_max + slack && net >= c.net_min - slack && net <= c.net_max + slack;
  }
  const double cash = 1.0 - net;
  return cash >= -slack && cash <= c.cash_max + slack;
}

}  // namespace

namespace optimizer_detail {

AnalyticsResult<common::Unit> validate(const RiskModel& model, std::span<const double> alpha,
                                       std::span<const double> w_current,
                                       const OptimizerConfig& config) {
  const std::size_t n = static_cast<std::size_t>(model.n_assets);
  if (alpha.size() != n || w_current.size() != n) {
    return common::Err(AnalyticsError::shape_mismatch(
        common::fill("model has {} assets; alpha has {}, w_current has {}", n, alpha.size(),
                     w_current.size())));
  }
  if (auto r = check_holdings(alpha, w_current, short_mode(config)); !r.ok()) return r;
  if (auto r = check_limits(config); !r.ok()) return r;
  if (auto r = check_sectors(config, n); !r.ok()) return r;
  return check_reach(config, n);
}

solver::Problem build_problem(const RiskModel& model, std::span<const double> alpha,
                              std::span<const double> w_current, const OptimizerConfig& config) {
  const std::size_t n = static_cast<std::size_t>(model.n_assets);
  const std::size_t sectors = config.sector_caps.size();
  const bool shorts = short_mode(config);
  const std::size_t vars = shorts ? 3 * n : 2 * n;
  const double lambda2 = 2.0 * config.risk_aversion;

  solver::Problem p;

  // P: the upper triangle of 2 lambda Sigma on the weights, zeros left out; nothing on the
  // auxiliaries.
  p.P.rows = vars;
  p.P.cols = vars;
  p.P.col_ptr.reserve(vars + 1);
  p.P.col_ptr.push_back(0);
  p.P.row_idx.reserve(n * (n + 1) / 2);
  p.P.values.reserve(n * (n + 1) / 2);
  {
    ColumnBuilder col{p.P};
    const double* cov = model.covariance.data();
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i <= j; ++i) {
        const double v = lambda2 * cov[i * n + j];
        if (v != 0.0) col.entry(i, v);
      }
      col.close_column();
    }
    for (std::size_t j = n; j < vars; ++j) col.close_column();
  }

  p.q.assign(vars, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    p.q[i] = -alpha[i];
    p.q[n + i] = config.turnover_penalty;
  }

  // Rows, in order: budget above, budget below, shorts, caps, sectors, the two turnover
  // halves, then in long/short mode the two gross halves and the gross budget.
  const std::size_t r_short = 2;
  const std::size_t r_cap = r_short + n;
  const std::size_t r_sector = r_cap + n;
  const std::size_t r_up = r_sector + sectors;
  const std::size_t r_down = r_up + n;
  const std::size_t r_gross_up = r_down + n;
  const std::size_t r_gross_down = r_gross_up + n;
  const std::size_t r_gross = r_gross_down + n;
  const std::size_t rows = shorts ? r_gross + 1 : r_gross_up;

  p.b.assign(rows, 0.0);
  p.b[0] = shorts ? config.net_max : 1.0;
  p.b[1] = shorts ? -config.net_min : -(1.0 - config.cash_max);
  for (std::size_t i = 0; i < n; ++i) {
    p.b[r_short + i] = config.short_cap;
    p.b[r_cap + i] = config.position_cap;
    p.b[r_up + i] = w_current[i];
    p.b[r_down + i] = -w_current[i];
  }
  for (std::size_t s = 0; s < sectors; ++s) p.b[r_sector + s] = config.sector_caps[s];
  if (shorts) p.b[r_gross] = config.gross_max;  // the gross halves keep b = 0

  const std::size_t nnz = shorts ? 14 * n : 9 * n;
  p.A.rows = rows;
  p.A.cols = vars;
  p.A.col_ptr.reserve(vars + 1);
  p.A.col_ptr.push_back(0);
  p.A.row_idx.reserve(nnz);
  p.A.values.reserve(nnz);
  ColumnBuilder col{p.A};
  for (std::size_t i = 0; i < n; ++i) {  // w_i
    col.entry(0, 1.0);
    col.entry(1, -1.0);
    col.entry(r_short + i, -1.0);
    col.entry(r_cap + i, 1.0);
    if (!shorts) col.entry(r_sector + config.sector_ids[i], 1.0);
    col.entry(r_up + i, 1.0);
    col.entry(r_down + i, -1.0);
    if (shorts) {
      col.entry(r_gross_up + i, 1.0);
      col.entry(r_gross_down + i, -1.0);
    }
    col.close_column();
  }
  for (std::size_t i = 0; i < n; ++i) {  // u_i
    col.entry(r_up + i, -1.0);
    col.entry(r_down + i, -1.0);
    col.close_column();
  }
  if (shorts) {
    for (std::size_t i = 0; i < n; ++i) {  // g_i
      col.entry(r_sector + config.sector_ids[i], 1.0);
      col.entry(r_gross_up + i, -1.0);
      col.entry(r_gross_down + i, -1.0);
      col.entry(r_gross, 1.0);
      col.close_column();
    }
  }
  return p;
}

solver::Settings solver_settings(const OptimizerConfig& config) {
  solver::Settings s;
  s.max_iter = config.max_iter;
  s.tol_gap_abs = config.tolerance;
  s.tol_gap_rel = config.tolerance;
  s.tol_feas = config.tolerance;
  s.verbose = false;
  return s;
}

AnalyticsResult<OptimizationResult> finish(
    const RiskModel& model, std::span<const double> w_current, const OptimizerConfig& config,
    const common::Result<solver::Solution, solver::SetupError>& outcome) {
  if (!outcome.ok()) {
    return common::Err(AnalyticsError::solver_failed(
        common::fill("setup: {}", outcome.error().description)));
  }
  const solver::Solution& sol = outcome.value();
  const std::string_view status = solver::status_name(sol.status);
  if (sol.status == solver::Status::PrimalInfeasible ||
      sol.status == solver::Status::AlmostPrimalInfeasible) {
    return common::Err(AnalyticsError::infeasible(
        common::fill("solver certified primal infeasibility ({})", status)));
  }
  if (sol.status != solver::Status::Solved) {
    return common::Err(AnalyticsError::solver_failed(
        common::fill("status {} after {} iterations", status, sol.iterations)));
  }

  const std::size_t n = w_current.size();
  const bool shorts = short_mode(config);
  // A point the solver calls solved must still be a point: weights that are not finite
  // would pass every comparison below unnoticed.
  bool finite = sol.x.size() >= n && std::isfinite(sol.objective);
  for (std::size_t i = 0; finite && i < n; ++i) finite = std::isfinite(sol.x[i]);
  if (!finite) {
    return common::Err(AnalyticsError::solver_failed(common::fill(
        "status {} after {} iterations returned a non-finite point", status, sol.iterations)));
  }

  OptimizationResult out;
  std::vector<double>& w = out.weights;
  w.assign(sol.x.begin(), sol.x.begin() + static_cast<std::ptrdiff_t>(n));
  for (double& v : w) {
    if (v > kRoundedZero && v < 0.0) v = 0.0;
  }

  // Written as a comparison so that a NaN tolerance falls back to the floor.
  const double slack = 10.0 * config.tolerance > 1e-9 ? 10.0 * config.tolerance : 1e-9;
  // Whether the solver itself moved the book, judged before snapping: a book that only
  // snapping brought back to its holdings was one the solver had to change (a position
  // over its cap, cash outside its range), so it must still pass the checks below rather
  // than come back as if it were already optimal.
  bool moved = false;
  for (std::size_t i = 0; i < n && !moved; ++i) moved = std::fabs(w[i] - w_current[i]) >= slack;

  out.snapped.assign(n, 0);
  bool any_snapped = false;
  const bool by_value = config.min_trade_value > 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = w[i] - w_current[i];
    if (d == 0.0) continue;
    const double size = std::fabs(d);
    if (size < config.no_trade_band ||
        (by_value && size * config.portfolio_value < config.min_trade_value)) {
      w[i] = w_current[i];
      out.snapped[i] = 1;
      any_snapped = true;
    }
  }

  double invested = 0.0;
  for (const double v : w) invested += v;
  double cash = 1.0 - invested;

  // The current book is reproduced only when it is itself inside every limit: with many
  // assets and a loose tolerance the solver can move each weight by less than the slack
  // and still move the book a long way (200 assets from cash to fully invested at 0.005
  // each), and returning the holdings then would hand back a book the limits forbid.
  if (!moved && !fits_limits(w_current, config, slack)) moved = true;

  if (!moved) {
    // Every change the solver asked for is within its slack: the book is already optimal
    // and stays exactly as it is.
    w.assign(w_current.begin(), w_current.end());
    double held = 0.0;
    for (const double v : w) held += v;
    cash = 1.0 - held;
    if (!shorts) cash = std::clamp(cash, 0.0, 1.0);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (!out.snapped[i]) continue;
      if (w[i] > config.position_cap + slack) {
        return common::Err(post_snap(common::fill(
            "post-snap weight {} on asset {} exceeds position_cap {}; the no-trade band "
            "snapped a trade that was reducing it -- lower the band, raise the cap, or accept "
            "the trades",
            f6(w[i]), i, f6(config.position_cap))));
      }
      if (shorts && w[i] < -config.short_cap - slack) {
        return common::Err(post_snap(common::fill(
            "post-snap weight {} on asset {} breaches short_cap -{}; the no-trade band "
            "snapped a covering trade -- lower the band, raise the cap, or accept the trades",
            f6(w[i]), i, f6(config.short_cap))));
      }
    }
    if (any_snapped) {
      std::vector<double> exposure(config.sector_caps.size(), 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        exposure[config.sector_ids[i]] += shorts ? std::fabs(w[i]) : w[i];
      }
      for (std::size_t s = 0; s < exposure.size(); ++s) {
        if (exposure[s] > config.sector_caps[s] + slack) {
          return common::Err(post_snap(common::fill(
              "post-snap sector {} exposure {} exceeds its cap {}; snapping stranded weight "
              "in the sector -- lower the band, raise the cap, or accept the trades",
              s, f6(exposure[s]), f6(config.sector_caps[s]))));
        }
      }
      if (shorts) {
        double gross = 0.0;
        for (const double v : w) gross += std::fabs(v);
        if (gross > config.gross_max + slack) {
          return common::Err(post_snap(common::fill(
              "post-snap gross exposure {} exceeds gross_max {}; snapping stranded weight -- "
              "lower the band, raise the budget, or accept the trades",
              f6(gross), f6(config.gross_max))));
        }
      }
    }
    if (shorts) {
      if (invested < config.net_min - slack || invested > config.net_max + slack) {
        return common::Err(post_snap(common::fill(
            "post-snap net exposure {} outside [{}, {}]; snapping stranded weight -- widen "
            "the net bounds, lower the band, or accept the trades",
            f6(invested), f6(config.net_min), f6(config.net_max))));
      }
    } else {
      if (cash < -slack || cash > config.cash_max + slack) {
        const double stranded = cash < 0.0 ? cash : cash - config.cash_max;
        return common::Err(post_snap(common::fill(
            "post-snap cash {} outside [0, {}]; snapping stranded {} of weight -- widen "
            "cash_max, lower the band, or accept the trades",
            f6(cash), f6(config.cash_max), f6(stranded))));
      }
      cash = std::clamp(cash, 0.0, config.cash_max);
    }
  }

  out.trades.resize(n);
  double gross = 0.0, net = 0.0, traded = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = w[i] - w_current[i];
    out.trades[i] = t;
    gross += std::fabs(w[i]);
    net += w[i];
    traded += std::fabs(t);
  }
  out.cash = cash;
  out.gross_exposure = gross;
  out.net_exposure = net;
  out.turnover = 0.5 * traded;
  out.objective = sol.objective;
  out.vol_annualized =
      std::sqrt(model.periods_per_year) * std::sqrt(std::max(variance(model, w), 0.0));
  out.solver_status = std::string(status);
  out.iterations = sol.iterations;
  return out;
}

}  // namespace optimizer_detail

AnalyticsResult<OptimizationResult> optimize_book(const RiskModel& model,
                                                  std::span<const double> alpha,
                                                  std::span<const double> w_current,
                                                  const OptimizerConfig& config) {
  namespace d = optimizer_detail;
  if (auto r = d::validate(model, alpha, w_current, config); !r.ok()) {
    return common::Err(std::move(r).error());
  }
  const solver::Problem problem = d::build_problem(model, alpha, w_current, config);
  return d::finish(model, w_current, config, solver::solve(problem, d::solver_settings(config)));
}

AnalyticsResult<OptimizationResult> optimize_portfolio(const RiskModel& model,
                                                       std::span<const double> alpha,
                                                       std::span<const double> w_current,
                                                       std::span<const std::string> asset_ids,
                                                       const OptimizerConfig& config) {
  if (auto ids = check_asset_ids(model, asset_ids); !ids.ok()) {
    return common::Err(std::move(ids).error());
  }
  return optimize_book(model, alpha, w_current, config);
}

common::Result<std::vector<OptimizationResult>, common::ItemError<AnalyticsError>>
optimize_batch(const RiskModel& model, std::span<const OptimizeJob> jobs,
               common::WorkerPool& pool, common::Cancellation* cancel) {
  return pool.try_map(jobs.size(), [&](std::size_t i) {
    const OptimizeJob& job = jobs[i];
    return optimize_book(model, job.alpha, job.w_current, job.config);
  }, cancel);
}

common::Result<std::vector<AnalyticsResult<OptimizationResult>>, common::MapFailure>
optimize_batch_each(const RiskModel& model, std::span<const OptimizeJob> jobs,
                    common::WorkerPool& pool, common::Cancellation* cancel) {
  return pool.map(jobs.size(), [&](std::size_t i) {
    const OptimizeJob& job = jobs[i];
    return optimize_book(model, job.alpha, job.w_current, job.config);
  }, cancel);
}

}  // namespace quillon::analytics
