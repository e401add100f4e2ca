/*
 * Presolve works on row structure before any iteration. A counting pass turns the column-stored
 * constraint matrix into a row view; parallel rows are grouped by sorting on a hash, compared
 * exactly within each group, and the looser of two rows pointing the same way is flagged. The
 * flags are used three times, in order: to build a reduced problem, to solve it, and to spread its
 * slacks and duals back over all rows. Equality pairs are found the same way on the scaled row
 * matrix, and b may be rewritten in place for a pair whose range is too narrow.
 */
#include "solver/presolve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace quillon::solver {

namespace {

struct RowView {
  std::vector<std::size_t> ptr, col;
  std::vector<double> val;
};

// A counting sort by row. Per-row counts are stored one slot ahead, and a prefix sum turns them
// into row starts; row counts 2 and 1 give ptr {0, 2, 3}. Columns are visited in increasing order,
// so each row's columns come out increasing, which ratio's entry-by-entry comparison relies on.
RowView rows_of(const CscMatrix& A) {
  RowView r;
  r.ptr.assign(A.rows + 1, 0);
  for (std::size_t i : A.row_idx) ++r.ptr[i + 1];
  for (std::size_t i = 0; i < A.rows; ++i) r.ptr[i + 1] += r.ptr[i];
  r.col.resize(A.row_idx.size());
  r.val.resize(A.row_idx.size());
  std::vector<std::size_t> next(r.ptr.begin(), r.ptr.end() - 1);
  for (std::size_t j = 0; j < A.cols; ++j) {
    for (std::size_t k = A.col_ptr[j]; k < A.col_ptr[j + 1]; ++k) {
      const std::size_t slot = next[A.row_idx[k]]++;
      r.col[slot] = j;
      r.val[slot] = A.values[k];
    }
  }
  return r;
}

}  // namespace

std::vector<char> implied_rows(const Problem& p, double parallel_tol) {
  const std::size_t m = p.b.size();
  const RowView R = rows_of(p.A);
  std::vector<char> implied(m, 0);
  bool any = false;
  // Parallel rows have the same columns and the same signs relative to their first entry;
  // a hash of both puts them side by side, and runs are compared exactly.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t lo = R.ptr[i], hi = R.ptr[i + 1];
    bool nonzero = false;
    // Explicitly stored zeros do not count, so a row holding only zeros is treated as empty.
    for (std::size_t t = lo; t < hi; ++t) nonzero |= R.val[t] != 0.0;
    if (!nonzero) {
      // An empty row with b < 0 can never hold; it is kept for the method to report.
      if (p.b[i] >= 0.0) implied[i] = any = true;
      continue;
    }
    std::uint64_t h = 1469598103934665603ull ^ (hi - lo);
    for (std::size_t t = lo; t < hi; ++t) {
      // Stored zeros get their own sign code, so two rows only share a hash if their zero entries
      // sit in the same places.
      const std::uint64_t sign = R.val[t] == 0.0 ? 0 : ((R.val[t] > 0.0) == (R.val[lo] > 0.0) ? 1 : 2);
      h = (h ^ (R.col[t] * 3 + sign)) * 1099511628211ull;
    }
    keys.emplace_back(h, i);
  }
  // Keys sort by hash and then by row index, so inside a run i < j. Together with the <= test
  // below, this drops the later of two equally tight rows.
  std::sort(keys.begin(), keys.end());
  // alpha > 0 with row j = alpha * row i to rounding, or 0.
  auto ratio = [&](std::size_t i, std::size_t j) {
    const std::size_t bi = R.ptr[i], bj = R.ptr[j], len = R.ptr[i + 1] - bi;
    if (R.ptr[j + 1] - bj != len || len == 0) return 0.0;
    const double alpha = R.val[bj] / R.val[bi];
    // A zero first entry in row i makes alpha infinite or NaN. That, or a negative ratio, means
    // the rows are not parallel.
    if (!(alpha > 0.0) || !std::isfinite(alpha)) return 0.0;
    for (std::size_t t = 0; t < len; ++t) {
      if (R.col[bi + t] != R.col[bj + t]) return 0.0;
      const double a = R.val[bi + t], c = R.val[bj + t];
      if (!(std::fabs(c - alpha * a) <= parallel_tol * std::fabs(c))) return 0.0;
    }
    return alpha;
  };
  for (std::size_t lo = 0; lo < keys.size();) {
    std::size_t hi = lo;
    while (hi < keys.size() && keys[hi].first == keys[lo].first) ++hi;
    for (std::size_t a = lo; a < hi; ++a) {
      const std::size_t i = keys[a].second;
      if (implied[i]) continue;
      for (std::size_t c = a + 1; c < hi; ++c) {
        const std::size_t j = keys[c].second;
        if (implied[j]) continue;
        const double alpha = ratio(i, j);
        if (alpha == 0.0) continue;
        // a_j x = alpha a_i x: the row with the smaller bound in a_i's units implies the
        // other; on a tie the later row goes.
        if (alpha * p.b[i] <= p.b[j]) {
          implied[j] = any = true;
        } else {
          implied[i] = any = true;
          // Row i is gone, so comparing it further would only flag rows against a dropped bound.
          break;
        }
      }
    }
    lo = hi;
  }
  if (!any) implied.clear();
  return implied;
}

// Because the index map is monotone, row indices stay strictly increasing within each column of
// the reduced matrix.
Problem without_rows(const Problem& p, const std::vector<char>& drop) {
  Problem r;
  r.P = p.P;
  r.q = p.q;
  std::vector<std::size_t> index(p.b.size(), 0);
  for (std::size_t i = 0; i < p.b.size(); ++i) {
    if (drop[i]) continue;
    index[i] = r.b.size();
    r.b.push_back(p.b[i]);
  }
  r.A.rows = r.b.size();
  r.A.cols = p.A.cols;
  r.A.col_ptr.assign(1, 0);
  for (std::size_t j = 0; j < p.A.cols; ++j) {
    for (std::size_t k = p.A.col_ptr[j]; k < p.A.col_ptr[j + 1]; ++k) {
      if (drop[p.A.row_idx[k]]) continue;
      r.A.row_idx.push_back(index[p.A.row_idx[k]]);
      r.A.values.push_back(p.A.values[k]);
    }
    r.A.col_ptr.push_back(r.A.row_idx.size());
  }
  return r;
}

// When x has the wrong size, ax stays zero and each dropped slack becomes max(b, 0). Entries
// missing from sol.s or sol.z stay zero.
Solution with_rows(const Problem& p, const std::vector<char>& dropped, Solution sol) {
  const std::size_t m = p.b.size();
  std::vector<double> s(m, 0.0), z(m, 0.0), ax(m, 0.0);
  if (sol.x.size() == p.q.size()) {
    for (std::size_t j = 0; j < p.A.cols; ++j) {
      for (std::size_t k = p.A.col_ptr[j]; k < p.A.col_ptr[j + 1]; ++k) {
        ax[p.A.row_idx[k]] += p.A.values[k] * sol.x[j];
      }
    }
  }
  for (std::size_t i = 0, r = 0; i < m; ++i) {
    if (dropped[i]) {
      // The slack is clipped at zero, so a point that violates the row reports s = 0, and the
      // row's z is 0.
      s[i] = std::max(p.b[i] - ax[i], 0.0);
    } else {
      if (r < sol.s.size()) s[i] = sol.s[r];
      if (r < sol.z.size()) z[i] = sol.z[r];
      ++r;
    }
  }
  sol.s = std::move(s);
  sol.z = std::move(z);
  return sol;
}

EqualityPairs find_equality_pairs(const RowMatrix& A, std::vector<double>& b,
                                  double parallel_tol, double pinned_range_tol) {
  const std::size_t m = b.size();
  EqualityPairs out;
  out.kind.assign(m, kInequality);
  // Rows with the same columns are candidates; sorting by a hash of the columns puts them
  // side by side, and runs are compared exactly.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    bool nonzero = false;
    // Only the columns enter the hash, not the signs, because a negated row flips every sign.
    std::uint64_t h = 1469598103934665603ull ^ (A.row_ptr[i + 1] - A.row_ptr[i]);
    for (std::size_t t = A.row_ptr[i]; t < A.row_ptr[i + 1]; ++t) {
      h = (h ^ A.col_idx[t]) * 1099511628211ull;
      nonzero |= A.row_val[t] != 0.0;
    }
    if (nonzero) keys.emplace_back(h, i);
  }
  std::sort(keys.begin(), keys.end());
  auto negated = [&](std::size_t i, std::size_t j) {
    const std::size_t bi = A.row_ptr[i], bj = A.row_ptr[j], len = A.row_ptr[i + 1] - bi;
    if (A.row_ptr[j + 1] - bj != len) return false;
    for (std::size_t t = 0; t < len; ++t) {
      if (A.col_idx[bi + t] != A.col_idx[bj + t]) return false;
      const double a = A.row_val[bi + t], c = A.row_val[bj + t];
      if (!(std::fabs(a + c) <= parallel_tol * std::fabs(a))) return false;
    }
    const double u = b[i], v = b[j];
    if (std::fabs(u + v) <= parallel_tol * (std::fabs(u) + std::fabs(v))) return true;
    // A range  -v <= a x <= u  too narrow to hold a point strictly inside (both slacks
    // would be within rounding of zero) is pinned at its midpoint, which satisfies both rows
    // exactly.
    if (u + v >= 0.0 && u + v <= pinned_range_tol * (std::fabs(u) + std::fabs(v))) {
      b[i] = 0.5 * (u - v);
      b[j] = -b[i];
      return true;
    }
    return false;
  };
  std::vector<char>& kind = out.kind;
  for (std::size_t lo = 0; lo < keys.size();) {
    std::size_t hi = lo;
    while (hi < keys.size() && keys[hi].first == keys[lo].first) ++hi;
    for (std::size_t a = lo; a < hi; ++a) {
      const std::size_t i = keys[a].second;
      if (kind[i] != kInequality) continue;
      for (std::size_t c = a + 1; c < hi; ++c) {
        const std::size_t j = keys[c].second;
        if (kind[j] != kInequality || !negated(i, j)) continue;
        kind[i] = kEquality;
        kind[j] = kPartner;
        out.rows.push_back(std::min(i, j));
        out.partners.push_back(std::max(i, j));
        // The lower index always gets kEquality and the higher one kPartner.
        if (i > j) std::swap(kind[i], kind[j]);
        break;
      }
    }
    lo = hi;
  }
  return out;
}

}  // namespace quillon::solver
