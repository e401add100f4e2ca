#include "analytics/monte_carlo.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/random.hpp"
#include "common/text.hpp"
#include "common/vector_math.hpp"

namespace quillon::analytics {
namespace {

__extension__ typedef unsigned __int128 u128;

// Above PTRDIFF_MAX no allocation can succeed; asking would only make the allocator throw.
constexpr u128 kLargestAllocation = static_cast<u128>(std::numeric_limits<std::ptrdiff_t>::max());

bool fits_allocation(u128 bytes) { return bytes <= kLargestAllocation; }

// What a run holds for every path while the summary is built: the final values in path
// order, the generator state each path started from (the five representatives are replayed
// from theirs instead of keeping all S x (H + 1) values) and the sorted copy of the final
// values that is returned. The types are those of the buffers the run allocates, so the
// count follows them.
using FinalValues = common::Buffer<double>;
using PathStarts = std::vector<common::Xoshiro256StarStar>;
constexpr u128 kBytesPerPath = sizeof(FinalValues::value_type) + sizeof(PathStarts::value_type) +
                               sizeof(decltype(MonteCarloSummary::final_values)::value_type);

// The memory a run asks for, in the parts its error messages name.
struct Request {
  u128 paths = 0;            // bytes held for the paths (kBytesPerPath each)
  u128 representatives = 0;  // bytes of the five representative paths
  u128 total() const { return paths + representatives; }
};

Request request(std::uint64_t paths, std::uint64_t horizon, u128 bytes_per_path_value) {
  const u128 path_values = static_cast<u128>(horizon) + 1;
  return {static_cast<u128>(paths) * kBytesPerPath,
          kMonteCarloPercentiles.size() * path_values * bytes_per_path_value};
}

// Total (_SC_PHYS_PAGES) or currently free (_SC_AVPHYS_PAGES) physical memory; when the
// system does not say, the largest allocation stands in.
u128 physical_memory(int name) {
  const long pages = sysconf(name);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kLargestAllocation;
  return static_cast<u128>(pages) * static_cast<u128>(page_size);
}

// The family's "memory allocation of {} bytes failed", then what the request was made of
// and what stood against it.
common::OutOfMemory out_of_memory(const Request& r, std::uint64_t paths, std::uint64_t horizon,
                                  std::string_view limit) {
  return {common::fill(
      "memory allocation of {} bytes failed: {} paths of {} steps ask for {} bytes per path "
      "and {} bytes for the five representative paths; {}",
      common::decimal(r.total()), paths, horizon, common::decimal(kBytesPerPath),
      common::decimal(r.representatives),
      limit)};
}

common::OutOfMemory refused(const Request& r, std::uint64_t paths, std::uint64_t horizon) {
  return out_of_memory(r, paths, horizon,
                       common::fill("the system refused it with {} bytes of physical memory free",
                                    common::decimal(physical_memory(_SC_AVPHYS_PAGES))));
}

std::string address_space_limit() {
  return common::fill("no single allocation can exceed {} bytes",
                      common::decimal(kLargestAllocation));
}

// Step length of one simulated period (one return period of the inputs).
constexpr double kDt = 1.0;
constexpr double kSigmaFloor = 1e-10;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kUniformFloor = 1e-15;
constexpr double kUnitDiagonalTolerance = 1e-9;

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
  // A NaN anywhere would run to NaN final values, which no comparison counts as a loss: the
  // summary would report zero risk. Positions are those of the argument as passed, the
  // series (a row of the list) first, then the index within it.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = in.returns[i];
    for (std::size_t t = 0; t < r.size(); ++t) {
      if (!std::isfinite(r[t])) return AnalyticsError::non_finite(i, t);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(in.weights[i])) {
      return AnalyticsError::degenerate(
          common::fill("weights[{}] is {}; every weight must be finite", i, in.weights[i]));
    }
  }
  if (!std::isfinite(in.initial_value)) {
    return AnalyticsError::degenerate(
        common::fill("initial_value must be finite, got {}", in.initial_value));
  }
  // Only the lower triangle and the diagonal are read, so only they are checked: a matrix
  // passed with its upper triangle left empty stays valid.
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k <= j; ++k) {
      if (!std::isfinite(in.correlation[j][k])) {
        return AnalyticsError::degenerate(common::fill(
            "correlation_matrix has a non-finite value at row {}, col {}", j, k));
      }
    }
  }
  // A covariance matrix passed by mistake factors just as well and silently rescales every
  // asset's shocks by its standard deviation; a correlation matrix has ones on its diagonal.
  // The tolerance admits the last-bit rounding of a computed correlation matrix.
  for (std::size_t j = 0; j < n; ++j) {
    const double d = in.correlation[j][j];
    if (std::fabs(d - 1.0) > kUnitDiagonalTolerance) {
      return AnalyticsError::degenerate(common::fill(
          "correlation_matrix[{}][{}] is {}, not 1; a correlation matrix has ones on its "
          "diagonal (was a covariance matrix passed?)",
          j, j, d));
    }
  }
  // No final value exists to take a percentile of.
  if (in.n_simulations == 0) return AnalyticsError::degenerate("n_simulations must be >= 1");
  return std::nullopt;
}

std::optional<common::OutOfMemory> check_monte_carlo_memory(
    const MonteCarloInputs& in, std::uint64_t result_bytes_per_path_value) {
  const Request r = request(in.n_simulations, in.horizon_days,
                            sizeof(double) + static_cast<u128>(result_bytes_per_path_value));
  const u128 physical = physical_memory(_SC_PHYS_PAGES);
  if (r.total() > physical && physical < kLargestAllocation) {
    return out_of_memory(r, in.n_simulations, in.horizon_days,
                         common::fill("this machine has {} bytes of physical memory",
                                      common::decimal(physical)));
  }
  if (!fits_allocation(r.paths) || !fits_allocation(r.total())) {
    return out_of_memory(r, in.n_simulations, in.horizon_days, address_space_limit());
  }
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
    const MonteCarloInputs& in, common::WorkerPool& pool, common::Cancellation* cancel) {
  using Out = common::Result<MonteCarloSummary, MonteCarloError>;
  const std::size_t n = in.returns.size();
  const std::uint64_t paths = in.n_simulations;
  const std::uint64_t horizon = in.horizon_days;

  const Request asked = request(paths, horizon, sizeof(double));
  const u128 path_values = static_cast<u128>(horizon) + 1;
  if (!fits_allocation(asked.paths) || !fits_allocation(asked.representatives)) {
    return Out(common::Err{out_of_memory(asked, paths, horizon, address_space_limit())});
  }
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

  FinalValues finals;
  PathStarts starts;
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
    return Out(common::Err{refused(asked, paths, horizon)});
  } catch (const std::length_error&) {
    return Out(common::Err{refused(asked, paths, horizon)});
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
      if (cancel != nullptr && cancel->stop_requested()) break;
      starts_out[p] = gen;
      finals_out[p] = sim.run(gen, nullptr);
    }
    return 0;
  }, cancel);
  if (!ran.ok()) {
    const common::TaskFailure& f = ran.error().failure;
    if (f.kind == common::TaskFailure::Kind::Cancelled) {
      return Out(common::Err{common::Cancelled{}});
    }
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

}  // namespace quillon::analytics
