// Rebalance-policy cost simulation: follow a T x N series of target weights under a
// calendar or drift-band rule, trading at each date's prices, charging every leg the
// itemised statutory schedule of one segment plus a depository charge per asset sold on a
// date. One pass over the panel; everything is allocated before the walk. No Python;
// failures are AnalyticsError values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/fees.hpp"
#include "analytics/errors.hpp"
#include "analytics/factor_panel.hpp"

namespace quillon::analytics {

enum class PolicyKind : std::uint8_t { Calendar, Band };

struct RebalancePolicy {
  PolicyKind kind = PolicyKind::Calendar;
  std::uint64_t every_n = 1;  // Calendar
  double band = 0.0;          // Band: one-way drift threshold
};

struct RebalanceInputs {
  PanelView prices;
  PanelView target_weights;
  double initial_capital = 0.0;
  std::string_view policy;
  double policy_param = 0.0;
  std::string_view segment = "equity_delivery";
  double min_trade_value = 0.0;
  double dp_charge_per_isin = config::dp_sell_charge_per_isin_per_day;
  double periods_per_year = 252.0;
};

struct RebalanceSim {
  std::vector<double> equity_curve;
  std::vector<double> turnover;
  std::vector<double> cost_regulatory;
  std::vector<double> cost_brokerage;
  std::vector<double> cost_dp;
  std::uint32_t n_rebalances = 0;
  std::uint32_t n_trades = 0;
  double total_cost_drag_annualized = 0.0;
};

// "calendar" (every so many dates, a whole number >= 1) or "band", after ASCII
// lower-casing. The band's own check comes last in the simulation's validation order.
AnalyticsResult<RebalancePolicy> parse_policy(std::string_view policy, double param);

AnalyticsResult<RebalanceSim> simulate_rebalance_policy(const RebalanceInputs& in);

}  // namespace quillon::analytics
