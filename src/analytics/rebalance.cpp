/*
 * Checks the panels and money inputs, then walks the dates once: each date marks the holdings to
 * that date's prices, decides whether to rebalance, and trades each asset toward its target value,
 * taking the segment's itemised costs out of cash. Holdings (in units) and cash are the only state
 * carried from one date to the next. The shape check runs first, then policy and segment parsing,
 * then the data checks, so a bad policy is reported before bad prices. Per-date cost arrays stay
 * zero on dates with no executed trade.
 */
#include "analytics/rebalance.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "common/ascii.hpp"
#include "common/text.hpp"

namespace quillon::analytics {
namespace {

// The first NaN or infinity in row-major order (unlike factor panels, nothing is missing).
bool first_non_finite(const PanelView& p, std::size_t& row, std::size_t& col) {
  // Scans contiguously and derives row and column from the flat index; index 7 in a 3-column panel
  // is row 2, column 1.
  const std::size_t total = p.rows * p.cols;
  for (std::size_t i = 0; i < total; ++i) {
    if (!std::isfinite(p.data[i])) {
      row = i / p.cols;
      col = i % p.cols;
      return true;
    }
  }
  return false;
}

// The weights may overshoot zero and one by rounding noise of the caller's optimiser.
constexpr double kWeightFloor = -1e-12;
// A row summing to 1.0000000005 passes, while 1.000000002 is refused; whatever a row leaves below
// 1 stays in cash.
constexpr double kRowSumCap = 1.000000001;

}  // namespace

AnalyticsResult<RebalancePolicy> parse_policy(std::string_view policy, double param) {
  const std::string lowered = common::ascii_lower(policy);
  // Band always gets every_n 1 and keeps param unchecked here; the simulation checks its
  // positivity last.
  if (lowered == "band") return RebalancePolicy{PolicyKind::Band, 1, param};
  if (lowered == "calendar") {
    // The negated comparison also rejects NaN; 2.5 fails the trunc test and 0.0 fails the lower
    // bound.
    if (!(param >= 1.0) || std::isinf(param) || param != std::trunc(param)) {
      return common::Err{AnalyticsError::plain(
          common::fill("calendar policy_param must be a whole number >= 1, got {}", param))};
    }
    // 2^64 and beyond saturate: such a period never comes round again after date 0.
    constexpr double two_to_64 = 18446744073709551616.0;
    // Casting a double at or above 2^64 to uint64 is undefined, hence the explicit saturation.
    const std::uint64_t every = param >= two_to_64 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(param);
    return RebalancePolicy{PolicyKind::Calendar, every, 0.0};
  }
  return common::Err{AnalyticsError::plain(
      common::fill("unknown policy '{}'; expected 'calendar' or 'band'", lowered))};
}

AnalyticsResult<RebalanceSim> simulate_rebalance_policy(const RebalanceInputs& in) {
  const PanelView& P = in.prices;
  const PanelView& W = in.target_weights;
  // Checked first, so the later flat indexing of W with P's dimensions stays in bounds.
  if (W.rows != P.rows || W.cols != P.cols) {
    return common::Err{AnalyticsError::plain(common::fill(
        "target_weights shape {}x{} differs from prices {}x{}", W.rows, W.cols, P.rows, P.cols))};
  }
  auto parsed = parse_policy(in.policy, in.policy_param);
  if (!parsed) return common::Err{std::move(parsed).error()};
  const RebalancePolicy policy = parsed.value();
  const auto segment = config::segment_from_name(in.segment);
  if (!segment) {
    return common::Err{AnalyticsError::plain(
        config::Error::unknown_segment(common::ascii_lower(in.segment)).message)};
  }
  std::size_t row = 0, col = 0;
  // Prices are scanned before weights, so the reported row and column refer to whichever panel
  // fails first.
  if (first_non_finite(P, row, col)) return common::Err{AnalyticsError::non_finite(row, col)};
  if (first_non_finite(W, row, col)) return common::Err{AnalyticsError::non_finite(row, col)};
  const std::size_t T = P.rows;
  const std::size_t N = P.cols;
  // An empty panel passes both scans trivially; this also keeps the average over T at the end from
  // dividing by zero.
  if (T == 0 || N == 0) return common::Err{AnalyticsError::degenerate("empty panel")};
  for (std::size_t i = 0; i < T * N; ++i) {
    // Rejects zero and negative prices, which matters because trade sizes are later divided by the
    // price.
    if (!(P.data[i] > 0.0)) {
      return common::Err{AnalyticsError::degenerate(common::fill(
          "non-positive price {} at row {}, col {}", P.data[i], i / N, i % N))};
    }
  }
  for (std::size_t t = 0; t < T; ++t) {
    const double* w = W.data + t * N;
    bool long_only = true;
    double sum = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
      // The negated comparison treats a NaN weight as a failure, although the finiteness scan has
      // already refused any NaN.
      if (!(w[j] >= kWeightFloor)) long_only = false;
      sum += w[j];
    }
    if (!long_only || !(sum <= kRowSumCap)) {
      return common::Err{AnalyticsError::degenerate(
          common::fill("target weights on date {} must be long-only and sum <= 1 (sum {})", t,
                       common::fixed(sum, 6)))};
    }
  }
  if (!(in.initial_capital > 0.0) || !std::isfinite(in.initial_capital)) {
    return common::Err{AnalyticsError::degenerate(
        common::fill("initial_capital must be > 0, got {}", in.initial_capital))};
  }
  if (in.dp_charge_per_isin < 0.0 || in.min_trade_value < 0.0) {
    return common::Err{
        AnalyticsError::degenerate("dp_charge_per_isin and min_trade_value must be >= 0")};
  }
  if (!(in.periods_per_year > 0.0) || !std::isfinite(in.periods_per_year)) {
    return common::Err{AnalyticsError::degenerate(
        common::fill("periods_per_year must be > 0, got {}", in.periods_per_year))};
  }
  if (policy.kind == PolicyKind::Band && (!(policy.band > 0.0) || !std::isfinite(policy.band))) {
    return common::Err{AnalyticsError::degenerate("Band band must be a positive finite fraction")};
  }

  RebalanceSim out;
  out.equity_curve.assign(T, 0.0);
  out.turnover.assign(T, 0.0);
  out.cost_regulatory.assign(T, 0.0);
  out.cost_brokerage.assign(T, 0.0);
  out.cost_dp.assign(T, 0.0);
  std::vector<double> holdings(N, 0.0);
  // The walk starts all in cash, and date 0 always rebalances, so the first date buys into the
  // targets.
  double cash = in.initial_capital;
  double total_cost = 0.0;
  const double dp = in.dp_charge_per_isin;

  for (std::size_t t = 0; t < T; ++t) {
    const double* p = P.data + t * N;
    const double* w = W.data + t * N;
    double held = 0.0;
    for (std::size_t j = 0; j < N; ++j) held += holdings[j] * p[j];
    const double value = held + cash;

    // Calendar with every_n 5 rebalances on dates 0, 5, 10 and so on, because 0 % every_n is
    // always 0.
    bool rebalance = t == 0;
    if (policy.kind == PolicyKind::Calendar) {
      rebalance = t % policy.every_n == 0;
    } else if (t != 0) {
      double drift = 0.0;
      // Half the summed absolute gaps is the one-way drift: held weights 0.6/0.4 against targets
      // 0.5/0.5 give 0.2, halved to 0.1.
      for (std::size_t j = 0; j < N; ++j) drift += std::fabs(holdings[j] * p[j] / value - w[j]);
      rebalance = drift * 0.5 > policy.band;
    }

    if (rebalance) {
      std::uint32_t executed = 0, sells = 0;
      double reg = 0.0, brk = 0.0, traded = 0.0;
      for (std::size_t j = 0; j < N; ++j) {
        // The trade size is in currency against the pre-trade value, with positive meaning buy;
        // costs come on top, so equity after the date is value minus costs.
        const double x = w[j] * value - holdings[j] * p[j];
        // A skipped leg leaves that asset off target until the next rebalance.
        if (x == 0.0 || std::fabs(x) < in.min_trade_value) continue;
        const bool buy = x > 0.0;
        const config::CostBreakdown b = config::itemised_breakdown(
            *segment, buy ? config::LegSide::Buy : config::LegSide::Sell, std::fabs(x));
        // The simulation's own order of the six components (stt first).
        const double k = b.stt + b.brokerage + b.exchange_txn + b.sebi_fee + b.stamp_duty + b.gst;
        // The holding changes by x / p units.
        holdings[j] = holdings[j] + x / p[j];
        cash = (cash - x) - k;
        ++executed;
        if (!buy) ++sells;
        // Everything except brokerage counts as regulatory.
        reg += k - b.brokerage;
        brk += b.brokerage;
        traded += std::fabs(x);
      }
      // A triggered rebalance in which every leg was skipped records no cost and does not count in
      // n_rebalances.
      if (executed > 0) {
        // The depository charge applies once per sell leg on the date.
        const double dp_cost = static_cast<double>(sells) * dp;
        out.cost_dp[t] = dp_cost;
        out.cost_regulatory[t] = reg;
        out.cost_brokerage[t] = brk;
        cash = cash - dp_cost;
        // One-way turnover is half the traded value as a fraction of the pre-trade value.
        out.turnover[t] = (traded / value) * 0.5;
        total_cost += (reg + brk) + dp_cost;
        out.n_trades += executed;
        ++out.n_rebalances;
      }
    }

    double after = 0.0;
    for (std::size_t j = 0; j < N; ++j) after += holdings[j] * p[j];
    // Equity is marked at the same date's prices after trading and costs.
    out.equity_curve[t] = after + cash;
  }

  double equity_sum = 0.0;
  for (const double e : out.equity_curve) equity_sum += e;
  const double avg_equity = equity_sum / static_cast<double>(T);
  const double years = static_cast<double>(T) / in.periods_per_year;
  if (!(years > 0.0 && avg_equity > 0.0)) {
    return common::Err{
        AnalyticsError::degenerate("average equity or horizon not positive; cost drag undefined")};
  }
  // For example, a cost of 100 on an average equity of 10000 over 504 dates at 252 per year is
  // 0.01 over 2 years, or 0.005.
  out.total_cost_drag_annualized = (total_cost / avg_equity) / years;
  return out;
}

}  // namespace quillon::analytics
