// Front door of the portfolio analytics: none of them needs the execution kernel.
//   covariance.hpp    estimate_covariance: the shrunk risk model (RiskModel)
//   optimizer.hpp     optimize_portfolio and the pooled batch, on the QP solver (solver/)
//   risk_contrib.hpp  compute_risk_contributions: Euler pieces of a book's volatility
//   factor_panel.hpp  winsorize, z-score, rank, momentum, composite scores, rank IC
//   rebalance.hpp     simulate_rebalance_policy: costs of a calendar or drift-band rule
//   monte_carlo.hpp   simulate_portfolio_mc: correlated GBM paths on the worker pool
//   errors.hpp        the family's nine message templates, written once
// Pure C++ over common/, config/ (fees) and solver/; no Python.
#pragma once

#include "analytics/covariance.hpp"
#include "analytics/errors.hpp"
#include "analytics/factor_panel.hpp"
#include "analytics/monte_carlo.hpp"
#include "analytics/optimizer.hpp"
#include "analytics/rebalance.hpp"
#include "analytics/risk_contrib.hpp"
