#include "solver/reduced_kkt.hpp"

#include <algorithm>
#include <cmath>

#include "solver/dense.hpp"

namespace quillon::solver {

namespace {

// Rows with more entries than this are "dense". The structured problems this solver meets
// have pair rows (two entries) and bound rows (one); budget-like rows run over many
// variables. A generous limit keeps short general rows in the eliminable class.
constexpr std::size_t kSparseRowMax = 8;

}  // namespace

bool ReducedKkt::analyze(const SymUpper& P, const RowMatrix& A, bool exploit_structure) {
  P_ = &P;
  A_ = &A;
  n_ = A.cols;
  const std::size_t n = n_, m = A.rows;
  std::vector<char> in_p(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = P.col_ptr[j]; k < P.col_ptr[j + 1]; ++k) {
      if (P.values[k] != 0.0) in_p[j] = in_p[P.row_idx[k]] = 1;
    }
  }
  auto row_len = [&](std::size_t r) { return A.row_ptr[r + 1] - A.row_ptr[r]; };
  auto is_dense = [&](std::size_t r) { return row_len(r) > kSparseRowMax; };

  std::vector<char> elim(n, 0);
  if (exploit_structure) {
    for (std::size_t j = 0; j < n; ++j) {
      if (in_p[j]) continue;
      bool has_sparse_row = false, conflict = false;
      for (std::size_t k = A.col_ptr[j]; k < A.col_ptr[j + 1] && !conflict; ++k) {
        const std::size_t r = A.row_idx[k];
        if (is_dense(r)) continue;
        has_sparse_row = true;
        for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) {
          if (A.col_idx[t] != j && elim[A.col_idx[t]]) conflict = true;
        }
      }
      // A variable seen only by dense rows would leave a zero pivot behind; one that shares
      // a sparse row with an eliminated variable would make the block non-diagonal.
      if (has_sparse_row && !conflict) elim[j] = 1;
    }
    std::size_t n_elim = 0, n_low_rank = 0;
    for (char e : elim) n_elim += e ? 1 : 0;
    for (std::size_t r = 0; r < m; ++r) {
      if (!is_dense(r)) continue;
      for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) {
        if (elim[A.col_idx[t]]) {
          ++n_low_rank;
          break;
        }
      }
    }
    // Each low-rank row costs a solve with the kept block per iteration; past a point the
    // plain condensed matrix is cheaper and better conditioned.
    if (n_elim == 0 || n_low_rank > std::max<std::size_t>(16, (n - n_elim) / 8)) {
      std::fill(elim.begin(), elim.end(), 0);
    }
  }

  kept_.clear();
  elim_.clear();
  kpos_.assign(n, -1);
  epos_.assign(n, -1);
  for (std::size_t j = 0; j < n; ++j) {
    if (elim[j]) {
      epos_[j] = static_cast<std::ptrdiff_t>(elim_.size());
      elim_.push_back(j);
    } else {
      kpos_[j] = static_cast<std::ptrdiff_t>(kept_.size());
      kept_.push_back(j);
    }
  }
  fold_rows_.clear();
  dense_fold_rows_.clear();
  wood_rows_.clear();
  for (std::size_t r = 0; r < m; ++r) {
    bool touches = false;
    for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) touches |= elim[A.col_idx[t]] != 0;
    if (touches) {
      if (is_dense(r)) wood_rows_.push_back(r);  // rows of eliminated variables: below
    } else if (is_dense(r)) {
      dense_fold_rows_.push_back(r);
    } else {
      fold_rows_.push_back(r);
    }
  }

  // Parallel dense rows (a row and its negation make an equality; duplicates happen) act
  // as one rank-one term with their weights summed: kept apart in the low-rank term their
  // capacitance block would be singular up to 1/w.
  auto group_rows = [&](const std::vector<std::size_t>& rows, std::vector<Group>& groups) {
    groups.clear();
    for (std::size_t r : rows) {
      const std::size_t rb = A.row_ptr[r], re = A.row_ptr[r + 1];
      bool placed = false;
      for (Group& g : groups) {
        const std::size_t gb = A.row_ptr[g.rep], ge = A.row_ptr[g.rep + 1];
        if (ge - gb != re - rb) continue;
        const double alpha = A.row_val[rb] / A.row_val[gb];
        bool same = true;
        for (std::size_t t = 0; t < re - rb && same; ++t) {
          same = A.col_idx[rb + t] == A.col_idx[gb + t] &&
                 std::fabs(A.row_val[rb + t] - alpha * A.row_val[gb + t]) <=
                     1e-14 * std::fabs(A.row_val[rb + t]);
        }
        if (same) {
          g.rows.push_back(r);
          g.alpha.push_back(alpha);
          placed = true;
          break;
        }
      }
      if (!placed) groups.push_back(Group{r, {r}, {1.0}});
    }
  };
  group_rows(dense_fold_rows_, fold_groups_);
  group_rows(wood_rows_, wood_groups_);

  const std::size_t ne = elim_.size();
  erow_ptr_.assign(ne + 1, 0);
  erow_.clear();
  ecoup_ptr_.assign(ne + 1, 0);
  ecoup_k_.clear();
  for (std::size_t e = 0; e < ne; ++e) {
    const std::size_t j = elim_[e];
    std::vector<std::size_t> coupled;
    for (std::size_t k = A.col_ptr[j]; k < A.col_ptr[j + 1]; ++k) {
      const std::size_t r = A.row_idx[k];
      if (is_dense(r)) continue;
      erow_.push_back(r);
      for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) {
        if (A.col_idx[t] != j) coupled.push_back(static_cast<std::size_t>(kpos_[A.col_idx[t]]));
      }
    }
    std::sort(coupled.begin(), coupled.end());
    coupled.erase(std::unique(coupled.begin(), coupled.end()), coupled.end());
    ecoup_k_.insert(ecoup_k_.end(), coupled.begin(), coupled.end());
    erow_ptr_[e + 1] = erow_.size();
    ecoup_ptr_[e + 1] = ecoup_k_.size();
  }
  ecoup_v_.assign(ecoup_k_.size(), 0.0);

  const std::size_t nk = kept_.size();
  if (nk > kMaxKept) return false;
  p_dense_.assign(nk * nk, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = P.col_ptr[j]; k < P.col_ptr[j + 1]; ++k) {
      const std::size_t i = P.row_idx[k];
      if (P.values[k] == 0.0) continue;
      const auto ki = static_cast<std::size_t>(kpos_[i]);
      const auto kj = static_cast<std::size_t>(kpos_[j]);
      p_dense_[ki * nk + kj] += P.values[k];  // row kj >= column ki: lower triangle
    }
  }
  return true;
}

namespace {

// Adds scale * v v' over the kept positions of the sparse vector (kpos, val) to the lower
// triangle of the nk x nk column-major s. Positions are increasing.
void add_outer(std::vector<double>& s, std::size_t nk, const std::size_t* pos, const double* val,
               std::size_t len, double scale) {
  for (std::size_t a = 0; a < len; ++a) {
    const double va = scale * val[a];
    for (std::size_t b = 0; b <= a; ++b) s[pos[b] * nk + pos[a]] += va * val[b];
  }
}

}  // namespace

bool ReducedKkt::factor(const std::vector<double>& w, double delta) {
  const RowMatrix& A = *A_;
  const std::size_t nk = kept_.size(), ne = elim_.size(), n = n_;
  s_ = p_dense_;
  for (std::size_t k = 0; k < nk; ++k) s_[k * nk + k] += delta;

  std::vector<std::size_t> pos;
  std::vector<double> val;
  auto kept_part = [&](std::size_t r) {
    pos.clear();
    val.clear();
    for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) {
      const std::ptrdiff_t k = kpos_[A.col_idx[t]];
      if (k < 0) continue;
      pos.push_back(static_cast<std::size_t>(k));
      val.push_back(A.row_val[t]);
    }
  };
  for (std::size_t r : fold_rows_) {
    kept_part(r);
    add_outer(s_, nk, pos.data(), val.data(), pos.size(), w[r]);
  }
  auto group_weight = [&](const Group& g) {
    double acc = 0.0;
    for (std::size_t i = 0; i < g.rows.size(); ++i) acc += w[g.rows[i]] * g.alpha[i] * g.alpha[i];
    return acc;
  };
  low_rank_.clear();
  low_rank_w_.clear();
  for (const Group& g : wood_groups_) {
    low_rank_.push_back(g.rep);
    low_rank_w_.push_back(group_weight(g));
  }
  // Dense rows of kept variables are folded in, parallel ones as one term. (Moved to the
  // low-rank term instead, a heavy row would make M^{-1} much larger than H^{-1} and the
  // Woodbury difference would cancel.)
  for (const Group& g : fold_groups_) {
    kept_part(g.rep);
    add_outer(s_, nk, pos.data(), val.data(), pos.size(), group_weight(g));
  }

  // Eliminated variables. Each has a few sparse rows R_e; its pivot is
  // d_e = delta + sum_r w_r a_re^2 and its coupling c_e = sum_r w_r a_re a_rK. The kept
  // block gets sum_r w_r a_rK a_rK' - c_e c_e' / d_e, written without cancellation (the
  // two terms are each of size w while their difference may be of size w/w'):
  //   [delta sum_r w_r a_rK a_rK' + sum_{r<r'} w_r w_r' v v'] / d_e,
  //   v = a_r'e a_rK - a_re a_r'K.
  ediag_.assign(ne, delta);
  std::fill(ecoup_v_.begin(), ecoup_v_.end(), 0.0);
  std::vector<double> val2, vv;
  std::vector<std::size_t> vpos;
  for (std::size_t e = 0; e < ne; ++e) {
    const std::size_t j = elim_[e];
    const std::size_t cb = ecoup_ptr_[e], ce = ecoup_ptr_[e + 1];
    auto coefficient = [&](std::size_t r) {
      for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) {
        if (A.col_idx[t] == j) return A.row_val[t];
      }
      return 0.0;
    };
    for (std::size_t ri = erow_ptr_[e]; ri < erow_ptr_[e + 1]; ++ri) {
      const std::size_t r = erow_[ri];
      const double ae = coefficient(r);
      ediag_[e] += w[r] * ae * ae;
      for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) {
        const std::ptrdiff_t ka = kpos_[A.col_idx[t]];
        if (ka < 0) continue;
        const auto it = std::lower_bound(ecoup_k_.begin() + static_cast<std::ptrdiff_t>(cb),
                                         ecoup_k_.begin() + static_cast<std::ptrdiff_t>(ce),
                                         static_cast<std::size_t>(ka));
        ecoup_v_[static_cast<std::size_t>(it - ecoup_k_.begin())] += w[r] * ae * A.row_val[t];
      }
    }
    const double d = ediag_[e];
    // Vectors over the coupling positions of e (dense, small).
    const std::size_t len = ce - cb;
    vpos.assign(ecoup_k_.begin() + static_cast<std::ptrdiff_t>(cb),
                ecoup_k_.begin() + static_cast<std::ptrdiff_t>(ce));
    auto dense_part = [&](std::size_t r, std::vector<double>& out) {
      out.assign(len, 0.0);
      for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) {
        const std::ptrdiff_t ka = kpos_[A.col_idx[t]];
        if (ka < 0) continue;
        const auto it = std::lower_bound(vpos.begin(), vpos.end(), static_cast<std::size_t>(ka));
        out[static_cast<std::size_t>(it - vpos.begin())] = A.row_val[t];
      }
    };
    for (std::size_t ri = erow_ptr_[e]; ri < erow_ptr_[e + 1]; ++ri) {
      const std::size_t r = erow_[ri];
      dense_part(r, val2);
      add_outer(s_, nk, vpos.data(), val2.data(), len, delta * w[r] / d);
      const double ae = coefficient(r);
      for (std::size_t rj = ri + 1; rj < erow_ptr_[e + 1]; ++rj) {
        const std::size_t r2 = erow_[rj];
        const double ae2 = coefficient(r2);
        dense_part(r2, vv);
        for (std::size_t a = 0; a < len; ++a) vv[a] = ae2 * val2[a] - ae * vv[a];
        add_outer(s_, nk, vpos.data(), vv.data(), len, w[r] * w[r2] / d);
      }
    }
  }
  if (!dense::cholesky(s_.data(), static_cast<std::ptrdiff_t>(nk))) return false;

  const std::size_t k = low_rank_.size();
  if (k == 0) return true;
  y_.assign(n * k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    const std::size_t r = low_rank_[c];
    double* col = y_.data() + c * n;
    for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) col[A.col_idx[t]] = A.row_val[t];
  }
  solve_m(y_.data(), k);
  cap_.assign(k * k, 0.0);
  for (std::size_t c2 = 0; c2 < k; ++c2) {
    const double* col = y_.data() + c2 * n;
    for (std::size_t c1 = c2; c1 < k; ++c1) {
      const std::size_t r = low_rank_[c1];
      double acc = 0.0;
      for (std::size_t t = A.row_ptr[r]; t < A.row_ptr[r + 1]; ++t) acc += A.row_val[t] * col[A.col_idx[t]];
      cap_[c2 * k + c1] = acc;
    }
    cap_[c2 * k + c2] += 1.0 / low_rank_w_[c2];
  }
  return dense::cholesky(cap_.data(), static_cast<std::ptrdiff_t>(k));
}

// M^{-1} applied to the nrhs columns of r (n x nrhs, column-major) in one pass over the
// factor: a blocked triangular solve costs about as much as a single-vector one.
void ReducedKkt::solve_m(double* r, std::size_t nrhs) const {
  const std::size_t nk = kept_.size(), ne = elim_.size(), n = n_;
  work_m_.resize(nk * nrhs);
  for (std::size_t c = 0; c < nrhs; ++c) {
    const double* rc = r + c * n;
    double* t = work_m_.data() + c * nk;
    for (std::size_t a = 0; a < nk; ++a) t[a] = rc[kept_[a]];
    for (std::size_t e = 0; e < ne; ++e) {
      const double re = rc[elim_[e]] / ediag_[e];
      for (std::size_t a = ecoup_ptr_[e]; a < ecoup_ptr_[e + 1]; ++a) t[ecoup_k_[a]] -= ecoup_v_[a] * re;
    }
  }
  dense::cholesky_solve(s_.data(), static_cast<std::ptrdiff_t>(nk), work_m_.data(),
                        static_cast<std::ptrdiff_t>(nrhs));
  for (std::size_t c = 0; c < nrhs; ++c) {
    double* rc = r + c * n;
    const double* t = work_m_.data() + c * nk;
    for (std::size_t a = 0; a < nk; ++a) rc[kept_[a]] = t[a];
    for (std::size_t e = 0; e < ne; ++e) {
      double acc = rc[elim_[e]];
      for (std::size_t a = ecoup_ptr_[e]; a < ecoup_ptr_[e + 1]; ++a) acc -= ecoup_v_[a] * t[ecoup_k_[a]];
      rc[elim_[e]] = acc / ediag_[e];
    }
  }
}

void ReducedKkt::solve(std::vector<double>& r) const {
  solve_m(r.data(), 1);
  const std::size_t k = low_rank_.size();
  if (k == 0) return;
  const RowMatrix& A = *A_;
  work_k_.assign(k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    const std::size_t row = low_rank_[c];
    double acc = 0.0;
    for (std::size_t t = A.row_ptr[row]; t < A.row_ptr[row + 1]; ++t) acc += A.row_val[t] * r[A.col_idx[t]];
    work_k_[c] = acc;
  }
  dense::cholesky_solve(cap_.data(), static_cast<std::ptrdiff_t>(k), work_k_.data(), 1);
  for (std::size_t c = 0; c < k; ++c) {
    const double* col = y_.data() + c * n_;
    for (std::size_t j = 0; j < n_; ++j) r[j] -= col[j] * work_k_[c];
  }
}

}  // namespace quillon::solver
