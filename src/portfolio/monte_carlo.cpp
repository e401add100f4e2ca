#include "portfolio/monte_carlo.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "common/random.hpp"
#include "common/text.hpp"
#include "common/vector_math.hpp"

namespace quillon::portfolio {
namespace {

__extension__ typedef unsigned __int128 u128;

common::OutOfMemory out_of_memory(u128 bytes) {
  return {common::fill("memory allocation of {} bytes failed", common::decimal(bytes))};
}

// Above PTRDIFF_MAX no allocation can succeed; asking would only make the allocator throw.
bool fits_allocation(u128 bytes) {
  return bytes <= static_cast<u128>(std::numeric_limits<std::ptrdiff_t>::max());
}

// Step length of one simulated period (one return period of the inputs).
constexpr double kDt = 1.0;
constexpr double kSigmaFloor = 1e-10;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kUniformFloor = 1e-15;

// What every path reads, shared read-only by the chunks.
struct Model {
  std::size_t n = 0;
  std::vector<double> lower;        // n x n, row-major
  std::vector<double> shock_scale;  // sigma * sqrt(dt)
  std::vector<double> drift;        // (mu - sigma^2 / 2) * dt
  std::vector<double> weights;
  double initial_value = 0.0;
  std::uint64_t horizon = 0;
};

// One chunk's scratch for simulating paths a block of steps at a time: the draws of a block
// are generated first (the generator is sequential), then turned into normals, correlated
// shocks and growth factors by loops without calls, which the compiler vectorises.
class PathSimulator {
 public:
  explicit PathSimulator(const Model& m) : m_(m) {
    // About 512 draws per block: the five scratch arrays stay in the first-level cache.
    steps_per_block_ = std::max<std::size_t>(1, 512 / m_.n);
    const std::size_t draws = steps_per_block_ * m_.n;
    u1_.resize(draws);
    u2_.resize(draws);
    z_.resize(draws);
    arg_.resize(draws);
    growth_.resize(draws);
  }

  // Runs one path from `gen`'s current state; writes its H + 1 values to `record` when given.
  // Returns the final value. Recording changes no arithmetic, so a path replayed from its
  // starting state reproduces the value the first run returned.
  double run(common::Xoshiro256StarStar& gen, double* record) {
    const std::size_t n = m_.n;
    double v = m_.initial_value;
    if (record != nullptr) record[0] = v;
    std::uint64_t done = 0;
    while (done < m_.horizon) {
      const std::size_t steps = static_cast<std::size_t>(
          std::min<std::uint64_t>(steps_per_block_, m_.horizon - done));
      const std::size_t draws = steps * n;
      for (std::size_t d = 0; d < draws; ++d) {
        // The floor keeps ln(u1) finite; applied here, where the loop is scalar anyway.
        const double u1 = gen.uniform();
        u1_[d] = u1 < kUniformFloor ? kUniformFloor : u1;
        u2_[d] = gen.uniform();
      }
      normals(draws);
      for (std::size_t s = 0; s < steps; ++s) {
        const double* z = z_.data() + s * n;
        double* arg = arg_.data() + s * n;
        for (std::size_t i = 0; i < n; ++i) {
          const double* row = m_.lower.data() + i * n;
          double y = 0.0;
          for (std::size_t k = 0; k <= i; ++k) y += row[k] * z[k];
          arg[i] = m_.shock_scale[i] * y + m_.drift[i];
        }
      }
      common::vmath::exp_batch(arg_.data(), growth_.data(), draws);
      for (std::size_t s = 0; s < steps; ++s) {
        const double* e = growth_.data() + s * n;
        double g = 0.0;
        for (std::size_t i = 0; i < n; ++i) g += (e[i] - 1.0) * m_.weights[i];
        g = g + 1.0;
        v = v * g;
        if (record != nullptr) record[done + s + 1] = v;
      }
      done += steps;
    }
    return v;
  }

 private:
  // Box-Muller, cosine value only: sqrt(-2 ln u1) * cos(2 pi u2) (u1 already floored).
  void normals(std::size_t draws) {
    const double* u1 = u1_.data();
    const double* u2 = u2_.data();
    double* z = z_.data();
    for (std::size_t d = 0; d < draws; ++d) {
      const double radius = std::sqrt(-2.0 * common::vmath::log_positive(u1[d]));
      z[d] = radius * common::vmath::cos_turn(kTwoPi * u2[d]);
    }
  }

  const Model& m_;
  std::size_t steps_per_block_ = 1;
  std::vector<double> u1_, u2_, z_, arg_, growth_;
};

// Rounds halves away from zero, as the percentile positions are defined.
std::size_t percentile_index(double p, std::size_t count) {
  const double pos = std::round(p / 100.0 * static_cast<double>(count - 1));
  const auto q = static_cast<std::size_t>(pos);
  return std::min(q, count - 1);
}

// Ascending, NaN after every number (a NaN would break the sort's ordering contract);
// stable, so equal values (0.0 and -0.0) keep path order.
void sort_final_values(common::Buffer<double>& f) {
  std::stable_sort(f.begin(), f.end(), [](double a, double b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
  });
}

// The lowest-indexed path whose final value is closest to `target` (a later path wins only
// when strictly closer); a NaN distance never wins.
std::size_t closest_path(const common::Buffer<double>& finals, double target) {
  std::size_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  bool found = false;
  for (std::size_t j = 0; j < finals.size(); ++j) {
    const double d = std::fabs(finals[j] - target);
    if (d < best_distance || (!found && !std::isnan(d))) {
      best = j;
      best_distance = d;
      found = true;
    }
  }
  return best;
}

double clamp_loss(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace

std::optional<AnalyticsError> check_monte_carlo_inputs(const MonteCarloInputs& in) {
  const std::size_t n = in.returns.size();
  if (n == 0) return AnalyticsError::plain("returns must contain at least one asset series");
  if (in.weights.size() != n) {
    return AnalyticsError::plain(common::fill(
        "weights has {} entries but returns has {} asset series; returns is a list of "
        "per-asset series, not an (n_obs, n_assets) matrix",
        in.weights.size(), n));
  }
  bool square = in.correlation.size() == n;
  for (const auto& row : in.correlation) square = square && row.size() == n;
  if (!square) {
    return AnalyticsError::plain(common::fill(
        "correlation_matrix must be {}x{} to match the {} asset series", n, n, n));
  }
  // No final value exists to take a percentile of.
  if (in.n_simulations == 0) return AnalyticsError::degenerate("n_simulations must be >= 1");
  return std::nullopt;
}

std::optional<common::OutOfMemory> check_monte_carlo_memory(
    const MonteCarloInputs& in, std::uint64_t result_bytes_per_path_value) {
  const u128 per_path = sizeof(double) + sizeof(common::Xoshiro256StarStar);
  const u128 path_values = static_cast<u128>(in.horizon_days) + 1;
  const u128 bytes = static_cast<u128>(in.n_simulations) * per_path +
                     5 * path_values * (sizeof(double) + static_cast<u128>(result_bytes_per_path_value));
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const u128 physical = pages > 0 && page_size > 0
                            ? static_cast<u128>(pages) * static_cast<u128>(page_size)
                            : static_cast<u128>(std::numeric_limits<std::ptrdiff_t>::max());
  if (bytes > physical || !fits_allocation(bytes)) return out_of_memory(bytes);
  return std::nullopt;
}

DriftVol estimate_drift_vol(const std::vector<common::Buffer<double>>& returns) {
  DriftVol out;
  out.mu.assign(returns.size(), 0.0);
  out.sigma.assign(returns.size(), 0.0);
  for (std::size_t i = 0; i < returns.size(); ++i) {
    const auto& r = returns[i];
    if (r.empty()) continue;  // drift 0 and volatility 0: the asset never moves
    const double n = static_cast<double>(r.size());
    double sum = 0.0;
    for (const double x : r) sum += x;
    const double mu = sum / n;
    double ss = 0.0;
    for (const double x : r) ss += (x - mu) * (x - mu);
    const double sd = std::sqrt(ss / n);
    out.mu[i] = mu;
    // A flat history would make the asset riskless; a floor keeps it (barely) random, and
    // a NaN volatility becomes the floor as well.
    out.sigma[i] = sd > kSigmaFloor ? sd : kSigmaFloor;
  }
  return out;
}

AnalyticsResult<std::vector<double>> cholesky_lower(
    const std::vector<common::Buffer<double>>& r) {
  const std::size_t n = r.size();
  std::vector<double> lower(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k <= j; ++k) {
      double s = 0.0;
      for (std::size_t m = 0; m < k; ++m) s += lower[j * n + m] * lower[k * n + m];
      if (k == j) {
        const double d = r[j][j] - s;
        if (d <= 0.0) {
          return common::Err{AnalyticsError::plain(common::fill(
              "correlation matrix is not positive definite (non-positive pivot {} at asset "
              "{}); it cannot be decomposed, and simulating through a repaired version would "
              "report risk figures for a correlation structure you did not supply",
              common::fixed(d, 3), j))};
        }
        lower[j * n + j] = std::sqrt(d);
      } else {
        const double pivot = lower[k * n + k];
        if (std::fabs(pivot) < 1e-15) {
          return common::Err{AnalyticsError::plain(common::fill(
              "correlation matrix is singular (zero pivot at asset {}); assets {} and {} are "
              "perfectly collinear or a row is all zeros",
              k, j, k))};
        }
        lower[j * n + k] = (r[j][k] - s) / pivot;
      }
    }
  }
  return lower;
}

common::Result<MonteCarloSummary, MonteCarloError> simulate_portfolio_mc(
    const MonteCarloInputs& in, common::WorkerPool& pool) {
  using Out = common::Result<MonteCarloSummary, MonteCarloError>;
  const std::size_t n = in.returns.size();
  const std::uint64_t paths = in.n_simulations;
  const std::uint64_t horizon = in.horizon_days;

  // Every path's final value and starting generator state are kept (40 bytes a path); the
  // five representative paths are replayed from their states afterwards instead of keeping
  // all S x (H + 1) values, which at a million paths would be gigabytes.
  const u128 per_path_bytes = sizeof(double) + sizeof(common::Xoshiro256StarStar);
  const u128 path_state_bytes = static_cast<u128>(paths) * per_path_bytes;
  const u128 path_values = static_cast<u128>(horizon) + 1;
  const u128 record_bytes = path_values * sizeof(double);
  if (!fits_allocation(path_state_bytes)) return Out(common::Err{out_of_memory(path_state_bytes)});
  if (!fits_allocation(record_bytes)) return Out(common::Err{out_of_memory(record_bytes)});
  const auto S = static_cast<std::size_t>(paths);

  DriftVol dv = estimate_drift_vol(in.returns);
  auto lower = cholesky_lower(in.correlation);
  if (!lower.ok()) return Out(common::Err{std::move(lower).error()});

  Model model;
  model.n = n;
  model.lower = std::move(lower).value();
  model.shock_scale.resize(n);
  model.drift.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double sigma = dv.sigma[i];
    model.shock_scale[i] = sigma * std::sqrt(kDt);
    model.drift[i] = (dv.mu[i] - 0.5 * (sigma * sigma)) * kDt;
  }
  model.weights.assign(in.weights.begin(), in.weights.end());
  model.initial_value = in.initial_value;
  model.horizon = horizon;

  common::Buffer<double> finals;
  std::vector<common::Xoshiro256StarStar> starts;
  // Buffers, not vectors: nothing is written before the run, so a request the system grants
  // but could not back costs nothing until the replay fills the five paths.
  std::array<common::Buffer<double>, 5> records;
  try {
    finals.resize(S);
    starts.resize(S);
    // The representatives are allocated before the run: a horizon too long to return fails
    // at once rather than after the whole simulation.
    for (auto& rec : records) rec.resize(static_cast<std::size_t>(path_values));
  } catch (const std::bad_alloc&) {
    return Out(common::Err{out_of_memory(path_state_bytes + 5 * record_bytes)});
  } catch (const std::length_error&) {
    return Out(common::Err{out_of_memory(path_state_bytes + 5 * record_bytes)});
  }

  // One chunk per worker: chunk b runs paths [b*G, min(S, (b+1)*G)) on the seeded stream
  // jumped b times. The chunking depends on the pool's size, so the numbers do too.
  const std::size_t chunks = std::max<std::size_t>(1, pool.size());
  const std::size_t chunk_size = S / chunks + (S % chunks != 0 ? 1 : 0);
  const common::Xoshiro256StarStar seeded = common::Xoshiro256StarStar::seeded(in.seed);
  double* finals_out = finals.data();
  common::Xoshiro256StarStar* starts_out = starts.data();
  auto ran = pool.map(chunks, [&](std::size_t b) {
    const std::size_t first = b * chunk_size;
    if (first >= S) return 0;
    const std::size_t last = std::min(S, first + chunk_size);
    common::Xoshiro256StarStar gen = seeded;
    for (std::size_t j = 0; j < b; ++j) gen.jump();
    PathSimulator sim(model);
    for (std::size_t p = first; p < last; ++p) {
      starts_out[p] = gen;
      finals_out[p] = sim.run(gen, nullptr);
    }
    return 0;
  });
  if (!ran.ok()) {
    const common::TaskFailure& f = ran.error().failure;
    if (f.kind == common::TaskFailure::Kind::OutOfMemory) {
      return Out(common::Err{common::OutOfMemory{"memory allocation failed"}});
    }
    return Out(common::Err{common::InternalError{
        f.detail.empty() ? std::string("unknown native exception") : f.detail}});
  }

  MonteCarloSummary out;
  out.final_values = finals;
  sort_final_values(out.final_values);
  const common::Buffer<double>& F = out.final_values;
  const double iv = in.initial_value;

  PathSimulator replay(model);
  for (std::size_t p = 0; p < kMonteCarloPercentiles.size(); ++p) {
    const double target = F[percentile_index(kMonteCarloPercentiles[p], S)];
    const std::size_t j = closest_path(finals, target);
    common::Xoshiro256StarStar gen = starts[j];
    replay.run(gen, records[p].data());
    out.percentile_paths[p] = std::move(records[p]);
  }

  double total = 0.0;
  for (const double f : F) total += f;
  out.expected_return = (total / static_cast<double>(S) / iv - 1.0) * 100.0;

  std::size_t losses = 0;
  for (const double f : finals) losses += f < iv ? 1 : 0;
  out.probability_of_loss = static_cast<double>(losses) / static_cast<double>(S);

  const std::size_t k = percentile_index(5.0, S);
  out.var_95 = clamp_loss((iv - F[k]) / iv * 100.0);
  double tail = 0.0;
  for (std::size_t i = 0; i <= k; ++i) tail += F[i];
  const double tail_mean = tail / static_cast<double>(k + 1);
  out.cvar_95 = clamp_loss((iv - tail_mean) / iv * 100.0);
  return out;
}

}  // namespace quillon::portfolio
