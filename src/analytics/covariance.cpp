#include "analytics/covariance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "common/buffer.hpp"
#include "common/text.hpp"

namespace quillon::analytics {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kSqrtEpsilon = 0x1.0p-26;

// Every per-pair quantity is a sum over t that must run t = 0, 1, ... from zero. The kernels
// (covariance_kernel.inc) keep exactly that order for each pair while walking the centred
// returns row by row: neighbouring columns j of one pair row i sit in the lanes of a few
// registers, whose running sums are kept there down a block of rows. The rows are walked in
// chunks that stay in the second-level cache while every pair block passes over them, and
// the sums are stored between chunks (a stored double is the same double). Lanes are
// different pairs, so vectorising across them reassociates no sum; no FMA contraction is
// allowed anywhere in the build, so every width rounds exactly like the scalar order of the
// definition. The same holds for the factorization's dot products, which run side by side
// for a group of rows. SSE2 is the x86-64 baseline; the wider kernels are compiled for their
// instruction sets only and chosen at run time.
namespace sse2 {
typedef double V __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 2;
constexpr std::size_t kRowsI = 1;
constexpr std::size_t kVecJ = 2;
constexpr std::size_t kChol = 4;
#include "analytics/covariance_kernel.inc"
}  // namespace sse2

#if defined(__x86_64__) && defined(__GNUC__)
#define QUILLON_WIDE_COVARIANCE 1
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
typedef double V __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;
constexpr std::size_t kRowsI = 1;
constexpr std::size_t kVecJ = 2;
constexpr std::size_t kChol = 4;
#include "analytics/covariance_kernel.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
typedef double V __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kRowsI = 2;
constexpr std::size_t kVecJ = 2;
constexpr std::size_t kChol = 4;
#include "analytics/covariance_kernel.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

// The estimator's large work arrays: blocks of the reused-buffer cache, so a repeated call
// does not pay a page fault for every 4 KiB of fresh memory (which costs about as much as
// the O(N^2) passes themselves).
using Scratch = common::Buffer<double>;

// Row stride of the padded centred returns: a multiple of every width's column block and
// pair-row step, so every vector load stays inside its row.
constexpr std::size_t kStride = 16;
static_assert(kStride % sse2::kBlockJ == 0);
#if defined(QUILLON_WIDE_COVARIANCE)
static_assert(kStride % avx2::kBlockJ == 0 && kStride % avx512::kBlockJ == 0 &&
              kStride % avx512::kRowsI == 0);
#endif

// Rows per chunk: the chunk's centred returns and their squares (16 bytes per cell) take
// about 1 MiB, within the second-level cache, while every pair block passes over them.
std::size_t chunk_rows(std::size_t ld) {
  return std::clamp<std::size_t>((std::size_t{1} << 16) / ld, 16, 256);
}

struct Kernels {
  void (*cross)(const double*, std::size_t, std::size_t, std::size_t, std::size_t, double*);
  void (*moment)(const double*, const double*, const double*, std::size_t, std::size_t,
                 std::size_t, std::size_t, double*, double*, double*);
  std::size_t (*cholesky)(const double*, double*, double*, std::size_t, std::size_t, double&);
  std::size_t chol_rows;
};

#if defined(QUILLON_WIDE_COVARIANCE)
__attribute__((target("avx2"))) void cross_avx2(const double* c, std::size_t ld, std::size_t n,
                                                std::size_t t0, std::size_t t1, double* acc) {
  avx2::cross_rows(c, ld, n, t0, t1, acc);
}
__attribute__((target("avx2"))) void moment_avx2(const double* c, const double* q,
                                                 const double* s, std::size_t ld, std::size_t n,
                                                 std::size_t t0, std::size_t t1, double* pi,
                                                 double* own, double* other) {
  avx2::moment_rows(c, q, s, ld, n, t0, t1, pi, own, other);
}
__attribute__((target("avx2"))) std::size_t cholesky_avx2(const double* m, double* l,
                                                          double* lt, std::size_t n,
                                                          std::size_t r0, double& bad) {
  return avx2::cholesky_group(m, l, lt, n, r0, bad);
}
__attribute__((target("avx512f"))) void cross_avx512(const double* c, std::size_t ld,
                                                     std::size_t n, std::size_t t0,
                                                     std::size_t t1, double* acc) {
  avx512::cross_rows(c, ld, n, t0, t1, acc);
}
__attribute__((target("avx512f"))) void moment_avx512(const double* c, const double* q,
                                                      const double* s, std::size_t ld,
                                                      std::size_t n, std::size_t t0,
                                                      std::size_t t1, double* pi, double* own,
                                                      double* other) {
  avx512::moment_rows(c, q, s, ld, n, t0, t1, pi, own, other);
}
__attribute__((target("avx512f"))) std::size_t cholesky_avx512(const double* m, double* l,
                                                               double* lt, std::size_t n,
                                                               std::size_t r0, double& bad) {
  return avx512::cholesky_group(m, l, lt, n, r0, bad);
}
#endif

// The kernels of the widest width asked for that the processor has.
Kernels kernels_for(CovarianceWidth width) {
#if defined(QUILLON_WIDE_COVARIANCE)
  const CovarianceWidth usable = std::min(width, widest_covariance_width());
  if (usable == CovarianceWidth::avx512) {
    return {cross_avx512, moment_avx512, cholesky_avx512, avx512::kCholRows};
  }
  if (usable == CovarianceWidth::avx2) {
    return {cross_avx2, moment_avx2, cholesky_avx2, avx2::kCholRows};
  }
#else
  (void)width;
#endif
  return {sse2::cross_rows, sse2::moment_rows, sse2::cholesky_group, sse2::kCholRows};
}

// Cholesky verdict, row by row as L = lower factor of `m` (for row r and column i <= r,
// v = m[r][i] - sum over k < i of L[i][k] * L[r][k]); the first bad pivot in row order is
// reported. Groups of rows are factored side by side (cholesky_group); the factor itself is
// discarded.
AnalyticsResult<common::Unit> check_positive_definite(const Kernels& kern,
                                                      const std::vector<double>& m,
                                                      std::size_t n) {
  const std::size_t g = kern.chol_rows;
  Scratch l(n * n, 0.0);
  std::vector<double> lt;
  for (std::size_t r0 = 0; r0 < n; r0 += g) {
    lt.assign((r0 + g) * g, 0.0);
    double bad = 0.0;
    const std::size_t r = kern.cholesky(m.data(), l.data(), lt.data(), n, r0, bad);
    if (r < n) {
      return common::Err(AnalyticsError::not_positive_definite(
          common::fill("pivot {} at index {}", common::fixed(bad, 3), r)));
    }
  }
  return common::Unit{};
}

}  // namespace

CovarianceWidth widest_covariance_width() { return common::widest_vector_width(); }

AnalyticsResult<RiskModel> estimate_covariance(std::span<const double> returns, std::size_t rows,
                                               std::size_t cols,
                                               std::vector<std::string> asset_ids,
                                               double periods_per_year) {
  return estimate_covariance_at(widest_covariance_width(), returns, rows, cols,
                                std::move(asset_ids), periods_per_year);
}

AnalyticsResult<RiskModel> estimate_covariance_at(CovarianceWidth width,
                                                  std::span<const double> returns,
                                                  std::size_t rows, std::size_t cols,
                                                  std::vector<std::string> asset_ids,
                                                  double periods_per_year) {
  const std::size_t n = cols;
  const std::size_t total = rows * cols;
  for (std::size_t k = 0; k < total; ++k) {
    if (!std::isfinite(returns[k])) return common::Err(AnalyticsError::non_finite(k / n, k % n));
  }
  if (asset_ids.size() != n) {
    return common::Err(AnalyticsError::shape_mismatch(
        common::fill("{} asset_ids for {} columns", asset_ids.size(), n)));
  }
  if (rows < 2) {
    return common::Err(
        AnalyticsError::degenerate(common::fill("need at least 2 observations, got {}", rows)));
  }
  if (n < 2) {
    return common::Err(
        AnalyticsError::degenerate(common::fill("need at least 2 assets, got {}", n)));
  }
  if (!(periods_per_year > 0.0) || !std::isfinite(periods_per_year)) {
    return common::Err(AnalyticsError::degenerate(common::fill(
        "periods_per_year must be a positive finite number, got {}", periods_per_year)));
  }

  const double td = static_cast<double>(rows);
  const double* x = returns.data();
  const Kernels kern = kernels_for(width);

  std::vector<double> mean(n, 0.0);
  for (std::size_t t = 0; t < rows; ++t) {
    const double* row = x + t * n;
    for (std::size_t j = 0; j < n; ++j) mean[j] += row[j];
  }
  for (double& m : mean) m = m / td;

  // Centred returns with rows padded by zeros to ld columns.
  const std::size_t ld = (n + kStride - 1) / kStride * kStride;
  const std::size_t chunk = chunk_rows(ld);
  Scratch c(rows * ld, 0.0);
  for (std::size_t t = 0; t < rows; ++t) {
    for (std::size_t j = 0; j < n; ++j) c[t * ld + j] = x[t * n + j] - mean[j];
  }

  // Sample covariance (divisor T): the kernel's sums for i <= j, then mirrored.
  Scratch s(n * n, 0.0);
  {
    Scratch acc(ld * ld, 0.0);
    for (std::size_t t0 = 0; t0 < rows; t0 += chunk) {
      kern.cross(c.data(), ld, n, t0, std::min(rows, t0 + chunk), acc.data());
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) {
        const double v = acc[i * ld + j] / td;
        s[i * n + j] = v;
        s[j * n + i] = v;
      }
    }
  }

  for (std::size_t j = 0; j < n; ++j) {
    const double v = s[j * n + j];
    if (v <= 0.0 || v < mean[j] * mean[j] * kEpsilon) {
      return common::Err(AnalyticsError::zero_variance(j));
    }
  }
  std::vector<double> sd(n);
  for (std::size_t j = 0; j < n; ++j) sd[j] = std::sqrt(s[j * n + j]);

  double corr_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) corr_sum += s[i * n + j] / (sd[i] * sd[j]);
  }
  const std::size_t pairs = n * (n - 1) / 2;
  const double r_bar = corr_sum / static_cast<double>(pairs);

  Scratch target(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      target[i * n + j] = i == j ? s[i * n + i] : (sd[i] * r_bar) * sd[j];
    }
  }

  // pi[i][j] and the two theta sums of each pair share one walk over t. pi is symmetric
  // bit for bit (c_i * c_j == c_j * c_i and S is mirrored), and so is each theta with
  // its pair reversed, so the upper triangle holds them all: for i < j, own[i][j] is
  // theta[i][i, j] and other[i][j] is theta[j][i, j].
  Scratch pi_acc(ld * ld, 0.0), own(ld * ld, 0.0), other(ld * ld, 0.0);
  {
    Scratch q(rows * ld, 0.0);
    for (std::size_t t = 0; t < rows; ++t) {
      for (std::size_t j = 0; j < n; ++j) {
        const double cj = c[t * ld + j];
        q[t * ld + j] = cj * cj - s[j * n + j];
      }
    }
    Scratch s_pad(ld * ld, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(s_pad.data() + i * ld, s.data() + i * n, n * sizeof(double));
    }
    for (std::size_t t0 = 0; t0 < rows; t0 += chunk) {
      kern.moment(c.data(), q.data(), s_pad.data(), ld, n, t0, std::min(rows, t0 + chunk),
                  pi_acc.data(), own.data(), other.data());
    }
  }

  // The per-pair terms of rho: for the ordered pair (i, j) with i < j the term is
  // (r_bar / 2) * (A + B) with A = sqrt(S_jj / S_ii) * own[i][j], B = sqrt(S_ii / S_jj) *
  // other[i][j]; for (j, i) the two products are the same with their order in the sum
  // swapped, and addition commutes exactly, so one term serves both. Then pi-hat, rho and
  // gamma accumulate side by side, each in row-major order as defined.
  const double half_r = r_bar / 2.0;
  Scratch pi(n * n), rho_term(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double sii = s[i * n + i];
    for (std::size_t j = i; j < n; ++j) {
      const double p = pi_acc[i * ld + j] / td;
      pi[i * n + j] = p;
      pi[j * n + i] = p;
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      const double sjj = s[j * n + j];
      const double term = half_r * (std::sqrt(sjj / sii) * (own[i * ld + j] / td) +
                                    std::sqrt(sii / sjj) * (other[i * ld + j] / td));
      rho_term[i * n + j] = term;
      rho_term[j * n + i] = term;
    }
  }

  double pi_hat = 0.0;
  double rho_off = 0.0;
  double gamma_hat = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = i * n + j;
      pi_hat += pi[k];
      if (i != j) rho_off += rho_term[k];
      const double e = target[k] - s[k];
      gamma_hat += e * e;
    }
  }
  double pi_diag = 0.0;
  for (std::size_t i = 0; i < n; ++i) pi_diag += pi[i * n + i];
  const double rho_hat = pi_diag + rho_off;

  // gamma = sum over i != j of S[i][i] S[j][j] (r_bar - r_ij)^2, so gamma / (trace S)^2 is
  // a weighted mean square of the correlations' spread around r_bar: a number without the
  // returns' units. At or below epsilon the target is S up to rounding and kappa would be
  // noise over noise, so there is nothing to shrink towards. Compared in square roots
  // (sqrt(epsilon) = 2^-26 exactly), which keeps the test free of overflow and exact under
  // scaling by powers of two, with which every other quantity here scales exactly too.
  double trace = 0.0;
  for (std::size_t i = 0; i < n; ++i) trace += s[i * n + i];
  double delta = 0.0;
  if (!(std::sqrt(gamma_hat) <= kSqrtEpsilon * trace)) {
    const double kappa = ((pi_hat - rho_hat) / gamma_hat) / td;
    // A NaN intensity (from overflowed inputs) counts as no shrinkage; the factorization
    // below refuses such a matrix anyway.
    delta = kappa > 0.0 ? std::min(1.0, kappa) : 0.0;
  }

  std::vector<double> shrunk(n * n);
  for (std::size_t k = 0; k < n * n; ++k) shrunk[k] = s[k] * (1.0 - delta) + target[k] * delta;

  auto pd = check_positive_definite(kern, shrunk, n);
  if (!pd.ok()) return common::Err(std::move(pd).error());

  RiskModel model;
  model.covariance = std::move(shrunk);
  model.asset_ids = std::move(asset_ids);
  model.n_assets = n;
  model.periods_per_year = periods_per_year;
  model.shrinkage_intensity = delta;
  model.n_obs = rows;
  return model;
}

AnalyticsResult<common::Unit> check_asset_ids(const RiskModel& model,
                                              std::span<const std::string> asset_ids) {
  if (asset_ids.size() != model.asset_ids.size()) {
    return common::Err(AnalyticsError::asset_ids_mismatch(common::fill(
        "model has {} assets, caller supplied {}", model.asset_ids.size(), asset_ids.size())));
  }
  for (std::size_t k = 0; k < asset_ids.size(); ++k) {
    if (asset_ids[k] != model.asset_ids[k]) {
      return common::Err(AnalyticsError::asset_ids_mismatch(common::fill(
          "position {}: model '{}' vs caller '{}'", k, model.asset_ids[k], asset_ids[k])));
    }
  }
  return common::Unit{};
}

bool is_consistent(const RiskModel& model) {
  const std::uint64_t n = model.n_assets;
  return n == model.asset_ids.size() && n >= 2 && n <= model.covariance.max_size() / n &&
         model.covariance.size() == n * n && model.n_obs >= 2 &&
         model.periods_per_year > 0.0 && std::isfinite(model.periods_per_year) &&
         model.shrinkage_intensity >= 0.0 && model.shrinkage_intensity <= 1.0;
}

}  // namespace quillon::analytics
