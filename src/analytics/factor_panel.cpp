#include "analytics/factor_panel.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/text.hpp"

namespace quillon::analytics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Unit = common::Result<common::Unit, AnalyticsError>;

// The first +inf or -inf in row-major order; NaN passes (it marks a missing value).
Unit scan_infinities(const PanelView& p) {
  const std::size_t total = p.rows * p.cols;
  for (std::size_t i = 0; i < total; ++i) {
    if (std::isinf(p.data[i])) return common::Err{AnalyticsError::non_finite(i / p.cols, i % p.cols)};
  }
  return common::Unit{};
}

Unit check_min_names(std::uint64_t min_names) {
  if (min_names < 2) {
    return common::Err{AnalyticsError::degenerate(
        common::fill("min_names must be >= 2, got {}", min_names))};
  }
  return common::Unit{};
}

Panel filled_panel(const PanelView& like, double value) {
  Panel out{like.rows, like.cols, common::Buffer<double>(like.rows * like.cols)};
  std::fill(out.data.begin(), out.data.end(), value);
  return out;
}

Panel nan_panel(const PanelView& like) { return filled_panel(like, kNaN); }

struct Keyed {
  double value;
  std::size_t slot;  // where the value came from (column, or position in a pair list)
};

bool by_value_then_slot(const Keyed& x, const Keyed& y) {
  return x.value < y.value || (!(y.value < x.value) && x.slot < y.slot);
}

// The ascending order of values[0..n) (positions into values). Equal values end up
// adjacent, which is all the ranking needs: every member of a run of equal values gets the
// same position, so the order inside a run never shows. The values are mapped to
// order-preserving 64-bit keys (-0.0 keyed as +0.0 because the two compare equal;
// infinities order as numbers do; NaN never reaches here), so equal keys are equal values.
// An LSD radix sort orders the keys' upper 24 bits (sign, exponent and 12 bits of mantissa:
// 3 passes of one byte, a pass skipped when every key shares its byte) on 8-byte items;
// keys that share those bits (equal values, or values within a few parts in 10^4 of each
// other) are then adjacent, and each such run is finished on the whole key -- a run of
// equal values is already in order and costs one look. Rows of a few hundred names sort
// about three times as fast as by all eight bytes, and several times as fast as by
// comparisons, which mispredict about half the time.
// Sorts K cross-sections of n values each, side by side: the passes of the K sorts run in
// one loop, so their chains of bucket-counter updates (which wait on each other whenever
// items of one bucket follow each other) overlap instead of running one after the other.
template <std::size_t K>
class RadixSorter {
  static constexpr std::size_t kLongRun = 32;

 public:
  // Sorts values[k][0..n) for each k; order(k) and keys(k) stay valid until the next call.
  void sort(const double* const* values, std::size_t n) {
    std::uint32_t hist[K][3][256] = {};
    Item* src[K];
    Item* dst[K];
    for (std::size_t k = 0; k < K; ++k) {
      keys_[k].resize(n);
      items_[k].resize(n);
      other_[k].resize(n);
      order_[k].resize(n);
      src[k] = items_[k].data();
      dst[k] = other_[k].data();
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < K; ++k) {
        const std::uint64_t key = order_key(values[k][i]);
        keys_[k][i] = key;
        const auto hi = static_cast<std::uint32_t>(key >> 40);
        src[k][i] = Item{hi, static_cast<std::uint32_t>(i)};
        ++hist[k][0][hi & 0xFF];
        ++hist[k][1][(hi >> 8) & 0xFF];
        ++hist[k][2][hi >> 16];
      }
    }
    for (int d = 0; d < 3 && n > 1; ++d) {
      const int shift = 8 * d;
      bool pass[K];
      for (std::size_t k = 0; k < K; ++k) {
        std::uint32_t* h = hist[k][d];
        pass[k] = h[(src[k][0].hi >> shift) & 0xFF] != n;  // else every key shares the byte
        std::uint32_t sum = 0;
        for (int b = 0; b < 256; ++b) {
          const std::uint32_t c = h[b];
          h[b] = sum;
          sum += c;
        }
      }
      if constexpr (K == 2) {
        if (pass[0] && pass[1]) {
          std::uint32_t* h0 = hist[0][d];
          std::uint32_t* h1 = hist[1][d];
          for (std::size_t i = 0; i < n; ++i) {
            const Item x = src[0][i];
            const Item y = src[1][i];
            dst[0][h0[(x.hi >> shift) & 0xFF]++] = x;
            dst[1][h1[(y.hi >> shift) & 0xFF]++] = y;
          }
          std::swap(src[0], dst[0]);
          std::swap(src[1], dst[1]);
          continue;
        }
      }
      for (std::size_t k = 0; k < K; ++k) {
        if (!pass[k]) continue;
        std::uint32_t* h = hist[k][d];
        for (std::size_t i = 0; i < n; ++i) dst[k][h[(src[k][i].hi >> shift) & 0xFF]++] = src[k][i];
        std::swap(src[k], dst[k]);
      }
    }
    for (std::size_t k = 0; k < K; ++k) finish_runs(src[k], keys_[k].data(), n, order_[k].data());
  }
  const std::uint32_t* order(std::size_t k) const { return order_[k].data(); }
  const std::uint64_t* keys(std::size_t k) const { return keys_[k].data(); }

 private:
  struct Item {
    std::uint32_t hi;  // upper 24 bits of the order key
    std::uint32_t at;  // position in the input
  };
  // Adding +0.0 turns -0.0 into +0.0 and leaves every other value as it is.
  static std::uint64_t order_key(double v) {
    const auto u = std::bit_cast<std::uint64_t>(v + 0.0);
    const std::uint64_t flip = (std::uint64_t{0} - (u >> 63)) | (std::uint64_t{1} << 63);
    return u ^ flip;
  }
  // Orders each run of items sharing their upper bits by the whole key, then lists the
  // positions in sorted order.
  static void finish_runs(Item* src, const std::uint64_t* key, std::size_t n,
                          std::uint32_t* order) {
    for (std::size_t a = 0; a + 1 < n;) {
      std::size_t b = a + 1;
      while (b < n && src[b].hi == src[a].hi) ++b;
      if (b - a > kLongRun) {
        // Many distinct values this close together (or equal ones): no quadratic walk.
        std::sort(src + a, src + b,
                  [key](const Item& x, const Item& y) { return key[x.at] < key[y.at]; });
      } else {
        for (std::size_t i = a + 1; i < b; ++i) {
          const Item it = src[i];
          const std::uint64_t k = key[it.at];
          std::size_t j = i;
          while (j > a && key[src[j - 1].at] > k) {
            src[j] = src[j - 1];
            --j;
          }
          src[j] = it;
        }
      }
      a = b;
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = src[i].at;
  }
  std::vector<std::uint64_t> keys_[K];
  std::vector<Item> items_[K], other_[K];
  std::vector<std::uint32_t> order_[K];
};

// One cross-section at a time: the order, valid until the next call, and keys() holding
// the values' keys by position.
class ValueSorter {
 public:
  const std::uint32_t* sort(const double* values, std::size_t n) {
    sorter_.sort(&values, n);
    return sorter_.order(0);
  }
  const std::uint64_t* keys() const { return sorter_.keys(0); }

 private:
  RadixSorter<1> sorter_;
};

// Average 0-based ascending positions of values[0..n): a run of equal values occupying
// sorted positions a..b gives each member (a + b) * 0.5. out[slot[i]] (out[i] when `slot`
// is null) receives values[i]'s position, divided by `scale` when it is not 1, so
// rank_panel's [0, 1] scaling is the same operation as its formula: ((a + b) * 0.5) / (n - 1).
// The same by a comparison sort, for cross-sections beyond ValueSorter's 32-bit positions.
void average_positions_wide(const double* values, const std::size_t* slot, std::size_t n,
                            double* out, double scale) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [values](std::size_t x, std::size_t y) { return values[x] < values[y]; });
  std::size_t a = 0;
  while (a < n) {
    std::size_t b = a;
    while (b + 1 < n && values[order[b + 1]] == values[order[a]]) ++b;
    const double pos = (static_cast<double>(a) + static_cast<double>(b)) * 0.5;
    const double r = scale == 1.0 ? pos : pos / scale;
    for (std::size_t i = a; i <= b; ++i) out[slot != nullptr ? slot[order[i]] : order[i]] = r;
    a = b + 1;
  }
}

constexpr std::size_t kSorterLimit = std::numeric_limits<std::uint32_t>::max();

// rank_panel's scaled positions for one count n: table[a + b] = ((a + b) * 0.5) / (n - 1),
// the formula's operations on the same operands (a + b is exact as a double). Rows of a panel
// mostly share a few counts, so each table is built once and the division leaves the
// per-name work; tables are kept while they take at most kTableBudget doubles in all.
class ScaledPositions {
  static constexpr std::size_t kTableBudget = std::size_t{1} << 20;

 public:
  explicit ScaledPositions(std::size_t cols)
      : tables_(std::min(cols, kTableBudget / 2) + 1) {}
  // The table for n >= 2 valid names, or null past the budget.
  const double* get(std::size_t n) {
    if (n >= tables_.size()) return nullptr;
    std::vector<double>& t = tables_[n];
    if (t.empty()) {
      if (held_ + 2 * n > kTableBudget) return nullptr;
      held_ += 2 * n;
      t.resize(2 * n - 1);
      const double scale = static_cast<double>(n - 1);
      for (std::size_t m = 0; m < t.size(); ++m) t[m] = (static_cast<double>(m) * 0.5) / scale;
    }
    return t.data();
  }

 private:
  std::vector<std::vector<double>> tables_;
  std::size_t held_ = 0;
};

// The positions of a sorted cross-section (`order`, `key` as the sorter left them).
void assign_positions(const std::uint32_t* order, const std::uint64_t* key,
                      const std::uint32_t* slot, std::size_t n, double* out, double scale,
                      const double* scaled) {
  std::size_t a = 0;
  while (a < n) {
    const std::uint64_t k = key[order[a]];
    std::size_t b = a;
    while (b + 1 < n && key[order[b + 1]] == k) ++b;
    const double pos = (static_cast<double>(a) + static_cast<double>(b)) * 0.5;
    const double r = scaled != nullptr ? scaled[a + b] : scale == 1.0 ? pos : pos / scale;
    for (std::size_t i = a; i <= b; ++i) out[slot != nullptr ? slot[order[i]] : order[i]] = r;
    a = b + 1;
  }
}

void average_positions(const double* values, const std::uint32_t* slot, std::size_t n,
                       double* out, double scale, ValueSorter& sorter,
                       const double* scaled = nullptr) {
  const std::uint32_t* order = sorter.sort(values, n);
  assign_positions(order, sorter.keys(), slot, n, out, scale, scaled);
}

struct Moments {
  double cov = 0.0, va = 0.0, vb = 0.0;
};

// With means m_a = (sum of ra)/k and m_b likewise: cov = sum of (ra - m_a)(rb - m_b),
// va = sum of (ra - m_a)^2, vb = sum of (rb - m_b)^2, each in index order by definition.
// Ranks are multiples of 0.5 below k, so the sums of ranks are exact, the means are exact
// multiples of 0.5, every deviation is an exact multiple of 0.5 and every product an exact
// multiple of 0.25 of magnitude at most k^2 / 4; a sum of k of them stays within k^3
// quarters, exact below 2^53 whenever k <= 2^17. There no partial sum ever rounds, so any
// order of addition gives the bits of the index order, and four independent sums run side
// by side instead of one chain waiting on each addition. Larger cross-sections keep the
// single chain.
Moments rank_moments(const double* ra, const double* rb, std::size_t k) {
  constexpr std::size_t kExactNames = std::size_t{1} << 17;
  const double dk = static_cast<double>(k);
  Moments m;
  if (k > kExactNames) {
    double sa = 0.0, sb = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      sa += ra[i];
      sb += rb[i];
    }
    const double ma = sa / dk;
    const double mb = sb / dk;
    for (std::size_t i = 0; i < k; ++i) {
      const double da = ra[i] - ma;
      const double db = rb[i] - mb;
      m.cov += da * db;
      m.va += da * da;
      m.vb += db * db;
    }
    return m;
  }
  constexpr std::size_t W = 4;
  double sa[W] = {}, sb[W] = {};
  std::size_t i = 0;
  for (; i + W <= k; i += W) {
    for (std::size_t l = 0; l < W; ++l) {
      sa[l] += ra[i + l];
      sb[l] += rb[i + l];
    }
  }
  for (; i < k; ++i) {
    sa[0] += ra[i];
    sb[0] += rb[i];
  }
  const double ma = ((sa[0] + sa[1]) + (sa[2] + sa[3])) / dk;
  const double mb = ((sb[0] + sb[1]) + (sb[2] + sb[3])) / dk;
  double cv[W] = {}, va[W] = {}, vb[W] = {};
  for (i = 0; i + W <= k; i += W) {
    for (std::size_t l = 0; l < W; ++l) {
      const double da = ra[i + l] - ma;
      const double db = rb[i + l] - mb;
      cv[l] += da * db;
      va[l] += da * da;
      vb[l] += db * db;
    }
  }
  for (; i < k; ++i) {
    const double da = ra[i] - ma;
    const double db = rb[i] - mb;
    cv[0] += da * db;
    va[0] += da * da;
    vb[0] += db * db;
  }
  m.cov = (cv[0] + cv[1]) + (cv[2] + cv[3]);
  m.va = (va[0] + va[1]) + (va[2] + va[3]);
  m.vb = (vb[0] + vb[1]) + (vb[2] + vb[3]);
  return m;
}

}  // namespace

AnalyticsResult<Panel> winsorize_panel(const PanelView& values, double pct) {
  if (auto s = scan_infinities(values); !s) return common::Err{std::move(s).error()};
  if (!(pct >= 0.0 && pct < 0.5)) {
    return common::Err{AnalyticsError::degenerate(
        common::fill("winsorize pct must be in [0, 0.5), got {}", pct))};
  }
  Panel out{values.rows, values.cols,
            common::Buffer<double>(values.data, values.data + values.rows * values.cols)};
  std::vector<Keyed> sorted(values.cols);
  for (std::size_t t = 0; t < values.rows; ++t) {
    double* row = out.data.data() + t * values.cols;
    std::size_t n = 0;
    for (std::size_t j = 0; j < values.cols; ++j) {
      if (!std::isnan(row[j])) sorted[n++] = Keyed{row[j], j};
    }
    if (n <= 1) continue;
    // Equal values keep their column order: -0.0 and 0.0 compare equal, and which of them
    // becomes a bound shows in the sign of every clamped zero.
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n), by_value_then_slot);
    const auto k = static_cast<std::size_t>(std::floor(static_cast<double>(n) * pct));
    const double lo = sorted[k].value;
    const double hi = sorted[n - 1 - k].value;
    for (std::size_t j = 0; j < values.cols; ++j) {
      double& x = row[j];
      if (std::isnan(x)) continue;
      if (x < lo) {
        x = lo;
      } else if (x > hi) {
        x = hi;
      }
    }
  }
  return out;
}

namespace {

// The first infinity at or after row `from` (the rows before it are known to hold none).
AnalyticsError first_infinity(const PanelView& p, std::size_t from) {
  const std::size_t total = p.rows * p.cols;
  for (std::size_t i = from * p.cols; i < total; ++i) {
    if (std::isinf(p.data[i])) return AnalyticsError::non_finite(i / p.cols, i % p.cols);
  }
  return AnalyticsError::plain("no infinity");  // not reached: the caller saw one
}

// Row-wise z-scores of rows r0 .. r0 + G - 1 (all present). The rows' sums are independent,
// so they run side by side, each still left to right in column order; a lone chain would
// wait on every addition. Missing values add +0.0 instead of being branched around: a sum
// that starts at +0.0 never becomes -0.0, so adding +0.0 leaves it bit for bit as it was,
// and a mispredicted branch per NaN costs more than the addition. Returns false when a row
// holds an infinity (nothing is decided from such a group).
#if defined(__SSE2__) && defined(__GNUC__)
#define QUILLON_PAIRED_ROWS 1
typedef double V2 __attribute__((vector_size(16)));
typedef long long M2 __attribute__((vector_size(16)));

inline V2 pair_at(const double* a, const double* b, std::size_t j) { return V2{a[j], b[j]}; }
inline V2 masked(V2 v, M2 keep) { return reinterpret_cast<V2>(reinterpret_cast<M2>(v) & keep); }
#endif

// Row-wise z-scores of rows r0 .. r0 + G - 1 (all present). The rows' sums are independent,
// so they run side by side (two rows to an SSE2 register, one per lane), each still left to
// right in column order; a lone chain would wait on every addition. Missing values add
// +0.0 (their lane masked to zero bits) instead of being branched around: a sum that starts
// at +0.0 never becomes -0.0, so adding +0.0 leaves it bit for bit as it was, and a
// mispredicted branch per NaN costs more than the addition. Returns false when a row holds
// an infinity (nothing is decided from such a group).
template <std::size_t G>
bool zscore_rows(const PanelView& values, std::size_t r0, std::uint64_t min_names,
                 double* out) {
  const std::size_t cols = values.cols;
  const double* row[G];
  for (std::size_t g = 0; g < G; ++g) row[g] = values.data + (r0 + g) * cols;
  double sum[G] = {};
  std::uint64_t n[G] = {};
  double mean[G], ss[G] = {};
#if defined(QUILLON_PAIRED_ROWS)
  if constexpr (G % 2 == 0) {
    constexpr std::size_t P = G / 2;
    const V2 inf_v = {std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity()};
    const M2 magnitude = {0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL};
    V2 sv[P] = {};
    M2 nv[P] = {}, infs = {};
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t p = 0; p < P; ++p) {
        const V2 x = pair_at(row[2 * p], row[2 * p + 1], j);
        const M2 valid = x == x;
        sv[p] += masked(x, valid);
        nv[p] -= valid;  // a true lane is all ones: -1
        infs |= masked(x, magnitude) == inf_v;
      }
    }
    if ((infs[0] | infs[1]) != 0) return false;
    for (std::size_t p = 0; p < P; ++p) {
      for (std::size_t l = 0; l < 2; ++l) {
        sum[2 * p + l] = sv[p][l];
        n[2 * p + l] = static_cast<std::uint64_t>(nv[p][l]);
        mean[2 * p + l] = sum[2 * p + l] / static_cast<double>(n[2 * p + l]);
      }
    }
    V2 mv[P], qv[P] = {};
    for (std::size_t p = 0; p < P; ++p) mv[p] = V2{mean[2 * p], mean[2 * p + 1]};
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t p = 0; p < P; ++p) {
        const V2 x = pair_at(row[2 * p], row[2 * p + 1], j);
        const V2 d = masked(x - mv[p], x == x);
        qv[p] += d * d;
      }
    }
    for (std::size_t p = 0; p < P; ++p) {
      ss[2 * p] = qv[p][0];
      ss[2 * p + 1] = qv[p][1];
    }
  } else
#endif
  {
    bool inf = false;
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t g = 0; g < G; ++g) {
        const double x = row[g][j];
        const bool valid = !std::isnan(x);
        sum[g] += valid ? x : 0.0;
        n[g] += valid ? 1 : 0;
        inf |= std::isinf(x);
      }
    }
    if (inf) return false;
    for (std::size_t g = 0; g < G; ++g) mean[g] = sum[g] / static_cast<double>(n[g]);
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t g = 0; g < G; ++g) {
        const double x = row[g][j];
        const double d = std::isnan(x) ? 0.0 : x - mean[g];
        ss[g] += d * d;
      }
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    double* dst = out + (r0 + g) * cols;
    const double var = ss[g] / static_cast<double>(n[g]);
    if (n[g] < min_names || !(var > 0.0)) {
      std::fill(dst, dst + cols, kNaN);
      continue;
    }
    // Two cells per SSE2 register (the x86-64 baseline): the division is the cost here, and
    // a packed division takes about as long as a scalar one. Lane by lane it is the same
    // IEEE operation, and a missing value is given the canonical NaN as before.
    const double m = mean[g];
    const double sd = std::sqrt(var);
    const double* x = row[g];
    std::size_t j = 0;
#if defined(QUILLON_PAIRED_ROWS)
    const V2 mv = {m, m}, sv = {sd, sd}, nanv = {kNaN, kNaN};
    for (; j + 2 <= cols; j += 2) {
      V2 v;
      std::memcpy(&v, x + j, sizeof v);
      const V2 z = (v - mv) / sv;
      const M2 missing = v != v;
      const V2 r = missing ? nanv : z;
      std::memcpy(dst + j, &r, sizeof r);
    }
#endif
    for (; j < cols; ++j) dst[j] = std::isnan(x[j]) ? kNaN : (x[j] - m) / sd;
  }
  return true;
}

}  // namespace

AnalyticsResult<Panel> zscore_panel(const PanelView& values, std::uint64_t min_names) {
  if (min_names < 2) {
    if (auto s = scan_infinities(values); !s) return common::Err{std::move(s).error()};
    if (auto s = check_min_names(min_names); !s) return common::Err{std::move(s).error()};
  }
  // Every cell of the output is written below. The infinity scan rides along with the first
  // pass over each group of rows; rows before a group that holds one are clean, so the
  // first infinity in row-major order is found from that group on.
  Panel out{values.rows, values.cols, common::Buffer<double>(values.rows * values.cols)};
  constexpr std::size_t kGroup = 8;
  std::size_t r = 0;
  for (; r + kGroup <= values.rows; r += kGroup) {
    if (!zscore_rows<kGroup>(values, r, min_names, out.data.data())) {
      return common::Err{first_infinity(values, r)};
    }
  }
  for (; r < values.rows; ++r) {
    if (!zscore_rows<1>(values, r, min_names, out.data.data())) {
      return common::Err{first_infinity(values, r)};
    }
  }
  return out;
}

AnalyticsResult<Panel> rank_panel(const PanelView& values, std::uint64_t min_names) {
  if (min_names < 2) {
    if (auto s = scan_infinities(values); !s) return common::Err{std::move(s).error()};
    if (auto s = check_min_names(min_names); !s) return common::Err{std::move(s).error()};
  }
  const std::size_t cols = values.cols;
  Panel out{values.rows, cols, common::Buffer<double>(values.rows * cols)};
  const bool wide = cols > kSorterLimit;
  std::vector<double> valid(cols);
  std::vector<std::size_t> wide_slot(wide ? cols : 0);
  std::vector<std::uint32_t> slot(wide ? 0 : cols);
  ValueSorter sorter;
  ScaledPositions scaled(wide ? 0 : cols);
  for (std::size_t t = 0; t < values.rows; ++t) {
    const double* row = values.data + t * cols;
    double* dst = out.data.data() + t * cols;
    // Every cell is written: the valid ones' ranks below, NaN elsewhere. The valid values are
    // gathered without a branch per cell (a missing one is written and then overwritten).
    // The infinity scan rides along: the rows before this one hold none, so the first in
    // row-major order is found from here on.
    std::size_t n = 0;
    bool inf = false;
    for (std::size_t j = 0; j < cols; ++j) {
      const double v = row[j];
      dst[j] = kNaN;
      valid[n] = v;
      if (wide) {
        wide_slot[n] = j;
      } else {
        slot[n] = static_cast<std::uint32_t>(j);
      }
      n += std::isnan(v) ? 0 : 1;
      inf |= std::isinf(v);
    }
    if (inf) return common::Err{first_infinity(values, t)};
    if (n < min_names) continue;
    if (wide) {
      average_positions_wide(valid.data(), wide_slot.data(), n, dst, static_cast<double>(n - 1));
    } else {
      average_positions(valid.data(), slot.data(), n, dst, static_cast<double>(n - 1), sorter,
                        scaled.get(n));
    }
  }
  return out;
}

AnalyticsResult<Panel> momentum_panel(const PanelView& prices, std::uint64_t lookback,
                                      std::uint64_t skip) {
  if (auto s = scan_infinities(prices); !s) return common::Err{std::move(s).error()};
  if (skip >= lookback) {
    return common::Err{AnalyticsError::degenerate(common::fill(
        "need 0 <= skip < lookback, got lookback={} skip={}", lookback, skip))};
  }
  Panel out = nan_panel(prices);
  const auto usable = [](double x) { return x > 0.0 && std::isfinite(x); };
  for (std::size_t t = lookback; t < prices.rows; ++t) {
    const double* recent = prices.data + (t - skip) * prices.cols;
    const double* base = prices.data + (t - lookback) * prices.cols;
    double* dst = out.data.data() + t * prices.cols;
    for (std::size_t j = 0; j < prices.cols; ++j) {
      if (usable(recent[j]) && usable(base[j])) dst[j] = recent[j] / base[j] - 1.0;
    }
  }
  return out;
}

AnalyticsResult<Panel> composite_scores(std::span<const PanelView> factors,
                                        std::span<const double> weights) {
  if (factors.empty()) return common::Err{AnalyticsError::plain("no factor panels supplied")};
  const PanelView& first = factors[0];
  for (std::size_t f = 1; f < factors.size(); ++f) {
    if (factors[f].rows != first.rows || factors[f].cols != first.cols) {
      return common::Err{AnalyticsError::plain(
          common::fill("factor {} shape {}x{} differs from factor 0 shape {}x{}", f,
                       factors[f].rows, factors[f].cols, first.rows, first.cols))};
    }
  }
  if (weights.size() != factors.size()) {
    return common::Err{AnalyticsError::shape_mismatch(
        common::fill("{} weights for {} factors", weights.size(), factors.size()))};
  }
  for (const PanelView& p : factors) {
    if (auto s = scan_infinities(p); !s) return common::Err{std::move(s).error()};
  }
  double sum = 0.0;
  bool valid = true;
  for (const double w : weights) {
    if (!std::isfinite(w) || w < 0.0) valid = false;
    sum += w;
  }
  if (!valid || !(sum > 0.0) || !std::isfinite(sum)) {
    std::string list = "[";
    for (std::size_t f = 0; f < weights.size(); ++f) {
      if (f > 0) list += ", ";
      list += common::shortest_debug(weights[f]);
    }
    list += "]";
    return common::Err{AnalyticsError::degenerate(common::fill(
        "factor weights must be non-negative and sum to a positive number, got {}", list))};
  }
  const std::size_t cells = first.rows * first.cols;
  Panel out = filled_panel(first, 0.0);
  // Panel by panel over the whole output: each cell still accumulates in panel order, and
  // every pass streams through memory once.
  for (std::size_t f = 0; f < factors.size(); ++f) {
    const double w = weights[f] / sum;
    const double* src = factors[f].data;
    double* dst = out.data.data();
    for (std::size_t i = 0; i < cells; ++i) dst[i] += src[i] * w;
  }
  // A NaN anywhere already made the sum NaN; this only fixes its bit pattern.
  for (std::size_t i = 0; i < cells; ++i) {
    if (std::isnan(out.data[i])) out.data[i] = kNaN;
  }
  return out;
}

AnalyticsResult<RankIC> rank_ic(const PanelView& factor, const PanelView& prices,
                                std::uint64_t horizon, std::uint64_t min_names) {
  if (factor.rows != prices.rows || factor.cols != prices.cols) {
    return common::Err{AnalyticsError::plain(common::fill("factor is {}x{} but prices is {}x{}",
                                                          factor.rows, factor.cols, prices.rows,
                                                          prices.cols))};
  }
  if (auto s = scan_infinities(factor); !s) return common::Err{std::move(s).error()};
  if (auto s = scan_infinities(prices); !s) return common::Err{std::move(s).error()};
  if (horizon == 0) return common::Err{AnalyticsError::degenerate("horizon must be >= 1")};
  if (auto s = check_min_names(min_names); !s) return common::Err{std::move(s).error()};

  const std::size_t T = factor.rows;
  const std::size_t N = factor.cols;
  RankIC out;
  out.daily_ic.assign(T, kNaN);
  out.overlap_days = horizon;

  RadixSorter<2> sorter;  // a date's factor and return ranks in one sort
  std::vector<double> fac(N), fwd(N), ra(N), rb(N), ics;
  ics.reserve(T);
  std::uint64_t names_total = 0;
  const auto usable = [](double x) { return x > 0.0 && std::isfinite(x); };

  const std::size_t last = T > horizon ? T - horizon : 0;  // dates 0 .. T-1-horizon
  for (std::size_t t = 0; t < last; ++t) {
    const double* f = factor.data + t * N;
    const double* p0 = prices.data + t * N;
    const double* p1 = prices.data + (t + horizon) * N;
    // The pairs in column order, gathered without a branch per asset (an unusable one is
    // written and then overwritten).
    std::size_t k = 0;
    for (std::size_t j = 0; j < N; ++j) {
      fac[k] = f[j];
      fwd[k] = p1[j] / p0[j] - 1.0;
      k += usable(p0[j]) && usable(p1[j]) && std::isfinite(f[j]) ? 1 : 0;
    }
    if (k < min_names) continue;
    if (k > kSorterLimit) {
      average_positions_wide(fac.data(), nullptr, k, ra.data(), 1.0);
      average_positions_wide(fwd.data(), nullptr, k, rb.data(), 1.0);
    } else {
      const double* both[2] = {fac.data(), fwd.data()};
      sorter.sort(both, k);
      assign_positions(sorter.order(0), sorter.keys(0), nullptr, k, ra.data(), 1.0, nullptr);
      assign_positions(sorter.order(1), sorter.keys(1), nullptr, k, rb.data(), 1.0, nullptr);
    }
    const Moments mo = rank_moments(ra.data(), rb.data(), k);
    if (mo.va <= 0.0 || mo.vb <= 0.0) continue;
    const double ic = mo.cov / std::sqrt(mo.va * mo.vb);
    out.daily_ic[t] = ic;
    ics.push_back(ic);
    names_total += k;
  }

  const std::size_t q = ics.size();
  out.n_dates_scored = q;
  out.n_independent = static_cast<double>(q) / static_cast<double>(horizon);
  if (q == 0) {
    out.mean_ic = out.stdev_ic = out.t_stat = out.t_stat_deflated = out.mean_names = kNaN;
    return out;
  }
  const double dq = static_cast<double>(q);
  double sum = 0.0;
  for (const double ic : ics) sum += ic;
  out.mean_ic = sum / dq;
  if (q == 1) {
    out.stdev_ic = kNaN;
  } else {
    double ss = 0.0;
    for (const double ic : ics) {
      const double d = ic - out.mean_ic;
      ss += d * d;
    }
    out.stdev_ic = std::sqrt(ss / (dq - 1.0));
  }
  const bool usable_sd = std::isnormal(out.stdev_ic) && out.stdev_ic > 0.0;
  out.t_stat = usable_sd ? out.mean_ic / (out.stdev_ic / std::sqrt(dq)) : kNaN;
  out.t_stat_deflated = out.t_stat / std::sqrt(static_cast<double>(horizon));
  out.mean_names = static_cast<double>(names_total) / dq;
  return out;
}

}  // namespace quillon::analytics
