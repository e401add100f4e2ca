// Monte Carlo projection of a portfolio's value: per-asset drift and volatility estimated
// from return histories, shocks correlated through the Cholesky factor of a caller-supplied
// correlation matrix, geometric Brownian motion per asset, fixed weights, and a summary of
// the distribution of final values. Paths run in one chunk per worker of the pool, each
// chunk on its own xoshiro256** stream (the seeded state jumped once per chunk index), so a
// seed reproduces the numbers on a pool of the same size. No Python; failures are values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/buffer.hpp"
#include "common/check.hpp"
#include "common/memory.hpp"
#include "common/worker_pool.hpp"
#include "analytics/errors.hpp"

namespace quillon::analytics {

struct MonteCarloInputs {
  std::vector<common::Buffer<double>> returns;      // N series, lengths may differ
  common::Buffer<double> weights;                   // N
  std::vector<common::Buffer<double>> correlation;  // N rows of N; lower triangle read
  double initial_value = 0.0;
  std::uint64_t n_simulations = 10000;
  std::uint64_t horizon_days = 252;
  std::uint64_t seed = 42;
};

inline constexpr std::array<double, 5> kMonteCarloPercentiles = {5.0, 25.0, 50.0, 75.0, 95.0};

struct MonteCarloSummary {
  std::array<common::Buffer<double>, 5> percentile_paths;  // one path (H + 1 values) each
  common::Buffer<double> final_values;                  // sorted ascending
  double expected_return = 0.0;                         // percent
  double probability_of_loss = 0.0;                     // fraction
  double var_95 = 0.0;                                  // percent, >= 0
  double cvar_95 = 0.0;                                 // percent, >= 0
};

using MonteCarloError = std::variant<AnalyticsError, common::OutOfMemory, common::InternalError,
                                     common::Cancelled>;

// The checks made before any work (the binding runs them with the interpreter lock held):
// at least one series, one weight per series, an N x N matrix, finite returns, weights and
// initial value, a finite lower triangle with ones on the diagonal, at least one path.
std::optional<AnalyticsError> check_monte_carlo_inputs(const MonteCarloInputs& in);

// Whether the run and its result can fit in this machine's physical memory: what the run
// holds per path (its final value, the generator state it started from and its place in the
// sorted final values), the five representative paths, and `result_bytes_per_path_value`
// more for each value of those paths as the caller will hand them on (boxed numbers cost
// several times a double). Asked for more than the machine has, the
// allocations might still be granted (memory is overcommitted) and the process killed when
// they are touched; refusing up front turns that into an error value.
std::optional<common::OutOfMemory> check_monte_carlo_memory(const MonteCarloInputs& in,
                                                           std::uint64_t result_bytes_per_path_value);

// Estimation, factorisation, simulation on `pool` (one chunk per worker) and the summary.
// Expects inputs that passed check_monte_carlo_inputs. Each chunk checks `cancel` between
// its paths; a requested stop ends the run with Cancelled.
common::Result<MonteCarloSummary, MonteCarloError> simulate_portfolio_mc(
    const MonteCarloInputs& in, common::WorkerPool& pool, common::Cancellation* cancel = nullptr);

// Pieces of the computation, exposed for the unit tests.
struct DriftVol {
  std::vector<double> mu;
  std::vector<double> sigma;
};
DriftVol estimate_drift_vol(const std::vector<common::Buffer<double>>& returns);
// Row-major lower-triangular factor (upper part zero).
AnalyticsResult<std::vector<double>> cholesky_lower(
    const std::vector<common::Buffer<double>>& correlation);

}  // namespace quillon::analytics
