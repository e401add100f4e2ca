#include "analytics/covariance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "common/text.hpp"

namespace quillon::analytics {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kSqrtEpsilon = 0x1.0p-26;

// Every per-pair quantity is a sum over t that must run t = 0, 1, ... from zero. The loops
// below keep exactly that order for each pair while walking the centred returns row by row
// (rows are contiguous) over square tiles of the upper triangle. A tile is walked in
// chunks of rows: the chunk's columns of the tile are first copied into small contiguous
// panels, then each group of kLanes neighbouring pairs runs down the chunk with its running
// sums held in registers, and the sums are stored between chunks (a stored double is the
// same double). Lanes are different pairs, so vectorising across them reassociates no sum;
// no FMA contraction is allowed anywhere in the build, so the widened clones round exactly
// like the scalar order of the definition.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define QUILLON_WIDE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QUILLON_WIDE_CLONES
#endif

constexpr std::size_t kTile = 32;   // pairs per tile side (a multiple of kLanes)
constexpr std::size_t kChunk = 32;  // rows per chunk: the four panels take 32 KiB
constexpr std::size_t kLanes = 8;   // neighbouring pairs sharing one pass down a chunk

struct Panels {
  // [row in chunk][column in tile], kTile columns each, zero past the tile's width.
  double ci[kChunk * kTile];
  double qi[kChunk * kTile];
  double cj[kChunk * kTile];
  double qj[kChunk * kTile];
};

void pack(const double* src, std::size_t n, std::size_t t0, std::size_t rows, std::size_t c0,
          std::size_t width, double* dst) {
  for (std::size_t t = 0; t < rows; ++t) {
    const double* from = src + (t0 + t) * n + c0;
    double* to = dst + t * kTile;
    for (std::size_t k = 0; k < width; ++k) to[k] = from[k];
    for (std::size_t k = width; k < kTile; ++k) to[k] = 0.0;
  }
}

// acc[(i - i0) * kTile + k] += sum over the chunk's rows of c[t][i] * c[t][j0 + k], for the
// lane groups that hold a pair with j >= i (the other lanes hold harmless extra sums).
QUILLON_WIDE_CLONES
void cross_chunk(const Panels& p, std::size_t rows, std::size_t iw, std::size_t diag,
                 double* __restrict acc) {
  for (std::size_t i = 0; i < iw; ++i) {
    const std::size_t first = diag ? (i / kLanes) * kLanes : 0;
    for (std::size_t k0 = first; k0 < kTile; k0 += kLanes) {
      double* __restrict a = acc + i * kTile + k0;
      double r[kLanes];
      for (std::size_t l = 0; l < kLanes; ++l) r[l] = a[l];
      for (std::size_t t = 0; t < rows; ++t) {
        const double ci = p.ci[t * kTile + i];
        const double* __restrict cj = p.cj + t * kTile + k0;
        for (std::size_t l = 0; l < kLanes; ++l) r[l] += ci * cj[l];
      }
      for (std::size_t l = 0; l < kLanes; ++l) a[l] = r[l];
    }
  }
}

// With d = c[t][i] * c[t][j] - S[i][j] and q[t][k] = c[t][k] * c[t][k] - S[k][k]:
// pi += d * d, own += q[t][i] * d, other += q[t][j] * d, laid out and restricted as in
// cross_chunk; `s` holds the tile of S in the same layout.
QUILLON_WIDE_CLONES
void moment_chunk(const Panels& p, std::size_t rows, std::size_t iw, std::size_t diag,
                  const double* __restrict s, double* __restrict pi, double* __restrict own,
                  double* __restrict other) {
  for (std::size_t i = 0; i < iw; ++i) {
    const std::size_t first = diag ? (i / kLanes) * kLanes : 0;
    for (std::size_t k0 = first; k0 < kTile; k0 += kLanes) {
      const std::size_t at = i * kTile + k0;
      double sv[kLanes], rp[kLanes], ra[kLanes], rb[kLanes];
      for (std::size_t l = 0; l < kLanes; ++l) {
        sv[l] = s[at + l];
        rp[l] = pi[at + l];
        ra[l] = own[at + l];
        rb[l] = other[at + l];
      }
      for (std::size_t t = 0; t < rows; ++t) {
        const double ci = p.ci[t * kTile + i];
        const double qi = p.qi[t * kTile + i];
        const double* __restrict cj = p.cj + t * kTile + k0;
        const double* __restrict qj = p.qj + t * kTile + k0;
        for (std::size_t l = 0; l < kLanes; ++l) {
          const double d = ci * cj[l] - sv[l];
          rp[l] += d * d;
          ra[l] += qi * d;
          rb[l] += qj[l] * d;
        }
      }
      for (std::size_t l = 0; l < kLanes; ++l) {
        pi[at + l] = rp[l];
        own[at + l] = ra[l];
        other[at + l] = rb[l];
      }
    }
  }
}

// Entries of the group's rows r0 .. r0 + G - 1 left of column r0. Those rows do not depend
// on each other there, so their dot products run side by side (each still in k order):
// one chain alone would wait on the latency of every addition.
template <std::size_t G>
void cholesky_rows(const std::vector<double>& m, std::vector<double>& l, std::size_t n,
                   std::size_t r0) {
  for (std::size_t i = 0; i < r0; ++i) {
    const double* li = l.data() + i * n;
    double dot[G] = {};
    for (std::size_t k = 0; k < i; ++k) {
      for (std::size_t g = 0; g < G; ++g) dot[g] += li[k] * l[(r0 + g) * n + k];
    }
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t r = r0 + g;
      l[r * n + i] = (m[r * n + i] - dot[g]) / li[i];
    }
  }
}

// Cholesky verdict, row by row as L = lower factor of `m` (for row r and column i <= r,
// v = m[r][i] - sum over k < i of L[i][k] * L[r][k]); the first bad pivot in row order is
// reported. Only pivots can fail, and the off-diagonal entries computed ahead of a row's
// pivot divide by pivots already accepted, so grouping rows changes neither a value nor
// which failure is reported.
AnalyticsResult<common::Unit> check_positive_definite(const std::vector<double>& m,
                                                      std::size_t n) {
  constexpr std::size_t kGroup = 4;
  std::vector<double> l(n * n, 0.0);
  for (std::size_t r0 = 0; r0 < n; r0 += kGroup) {
    const std::size_t r1 = std::min(n, r0 + kGroup);
    switch (r1 - r0) {
      case 4: cholesky_rows<4>(m, l, n, r0); break;
      case 3: cholesky_rows<3>(m, l, n, r0); break;
      case 2: cholesky_rows<2>(m, l, n, r0); break;
      default: cholesky_rows<1>(m, l, n, r0); break;
    }
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::size_t i = r0; i <= r; ++i) {
        double dot = 0.0;
        for (std::size_t k = 0; k < i; ++k) dot += l[i * n + k] * l[r * n + k];
        const double v = m[r * n + i] - dot;
        if (i < r) {
          l[r * n + i] = v / l[i * n + i];
        } else {
          if (!(v > 0.0) || !std::isfinite(v)) {
            return common::Err(AnalyticsError::not_positive_definite(
                common::fill("pivot {} at index {}", common::fixed(v, 3), r)));
          }
          l[r * n + r] = std::sqrt(v);
        }
      }
    }
  }
  return common::Unit{};
}

}  // namespace

AnalyticsResult<RiskModel> estimate_covariance(std::span<const double> returns, std::size_t rows,
                                               std::size_t cols,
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

  std::vector<double> mean(n, 0.0);
  for (std::size_t t = 0; t < rows; ++t) {
    const double* row = x + t * n;
    for (std::size_t j = 0; j < n; ++j) mean[j] += row[j];
  }
  for (double& m : mean) m = m / td;

  std::vector<double> c(total);
  for (std::size_t t = 0; t < rows; ++t) {
    for (std::size_t j = 0; j < n; ++j) c[t * n + j] = x[t * n + j] - mean[j];
  }

  // Sample covariance (divisor T), upper triangle by tiles, then mirrored.
  std::vector<double> s(n * n, 0.0);
  auto panels = std::make_unique<Panels>();
  {
    std::vector<double> acc(kTile * kTile);
    for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
      const std::size_t i1 = std::min(n, i0 + kTile);
      for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
        const std::size_t j1 = std::min(n, j0 + kTile);
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t t0 = 0; t0 < rows; t0 += kChunk) {
          const std::size_t len = std::min(kChunk, rows - t0);
          pack(c.data(), n, t0, len, i0, i1 - i0, panels->ci);
          pack(c.data(), n, t0, len, j0, j1 - j0, panels->cj);
          cross_chunk(*panels, len, i1 - i0, i0 == j0, acc.data());
        }
        for (std::size_t i = i0; i < i1; ++i) {
          for (std::size_t j = std::max(j0, i); j < j1; ++j) {
            const double v = acc[(i - i0) * kTile + (j - j0)] / td;
            s[i * n + j] = v;
            s[j * n + i] = v;
          }
        }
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

  std::vector<double> target(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      target[i * n + j] = i == j ? s[i * n + i] : (sd[i] * r_bar) * sd[j];
    }
  }

  // pi[i][j] and the two theta sums of each pair share one walk over t. pi is symmetric
  // bit for bit (c_i * c_j == c_j * c_i and S is mirrored), and so is each theta with
  // its pair reversed, so the upper triangle holds them all. theta_own[i][j] holds
  // theta[i][i, j] (the row asset's own term) for every ordered pair.
  std::vector<double> q(total);
  for (std::size_t t = 0; t < rows; ++t) {
    for (std::size_t j = 0; j < n; ++j) {
      const double cj = c[t * n + j];
      q[t * n + j] = cj * cj - s[j * n + j];
    }
  }
  std::vector<double> pi(n * n, 0.0);
  std::vector<double> theta_own(n * n, 0.0);
  {
    constexpr std::size_t area = kTile * kTile;
    std::vector<double> tile(4 * area);
    double* s_tile = tile.data();
    double* p_acc = s_tile + area;
    double* a_acc = p_acc + area;
    double* b_acc = a_acc + area;
    for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
      const std::size_t i1 = std::min(n, i0 + kTile);
      for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
        const std::size_t j1 = std::min(n, j0 + kTile);
        std::fill(tile.begin(), tile.end(), 0.0);
        for (std::size_t i = i0; i < i1; ++i) {
          std::memcpy(s_tile + (i - i0) * kTile, s.data() + i * n + j0,
                      (j1 - j0) * sizeof(double));
        }
        for (std::size_t t0 = 0; t0 < rows; t0 += kChunk) {
          const std::size_t len = std::min(kChunk, rows - t0);
          pack(c.data(), n, t0, len, i0, i1 - i0, panels->ci);
          pack(q.data(), n, t0, len, i0, i1 - i0, panels->qi);
          pack(c.data(), n, t0, len, j0, j1 - j0, panels->cj);
          pack(q.data(), n, t0, len, j0, j1 - j0, panels->qj);
          moment_chunk(*panels, len, i1 - i0, i0 == j0, s_tile, p_acc, a_acc, b_acc);
        }
        for (std::size_t i = i0; i < i1; ++i) {
          for (std::size_t j = std::max(j0, i); j < j1; ++j) {
            const std::size_t k = (i - i0) * kTile + (j - j0);
            const double p = p_acc[k] / td;
            pi[i * n + j] = p;
            pi[j * n + i] = p;
            if (i != j) {
              theta_own[i * n + j] = a_acc[k] / td;
              theta_own[j * n + i] = b_acc[k] / td;
            }
          }
        }
      }
    }
  }

  double pi_hat = 0.0;
  for (std::size_t k = 0; k < n * n; ++k) pi_hat += pi[k];

  double pi_diag = 0.0;
  for (std::size_t i = 0; i < n; ++i) pi_diag += pi[i * n + i];
  const double half_r = r_bar / 2.0;
  double rho_off = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double sii = s[i * n + i];
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const double sjj = s[j * n + j];
      rho_off += half_r * (std::sqrt(sjj / sii) * theta_own[i * n + j] +
                           std::sqrt(sii / sjj) * theta_own[j * n + i]);
    }
  }
  const double rho_hat = pi_diag + rho_off;

  double gamma_hat = 0.0;
  for (std::size_t k = 0; k < n * n; ++k) {
    const double e = target[k] - s[k];
    gamma_hat += e * e;
  }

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

  auto pd = check_positive_definite(shrunk, n);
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
