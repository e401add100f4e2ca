// The Newton systems of the interior-point method, condensed onto the variables:
//
//     H dx = r,   H = P + A' W A + delta I,   W = diag(z / s)
//
// H is assembled and factored once per iteration and then solved for several right-hand
// sides. Structure is found in the sparsity pattern alone, so it serves any problem:
//   - a row with few entries is "sparse"; a variable with no entry in P whose sparse rows
//     share no other eliminated variable has a diagonal block in P + A_sparse' W A_sparse,
//     so it is eliminated in closed form (a Schur complement onto the kept variables);
//   - a row with many entries that touches no eliminated variable is added to the kept
//     block directly (a rank-one update per row);
//   - the few rows with many entries that do touch eliminated variables form a low-rank
//     term handled with the Sherman-Morrison-Woodbury identity.
// What remains is one dense symmetric positive-definite matrix over the kept variables,
// factored by Cholesky. Without usable structure every variable is kept and the same code
// factors the whole condensed matrix.
#pragma once

#include <cstddef>
#include <vector>

#include "solver/sparse.hpp"

namespace quillon::solver {

class ReducedKkt {
 public:
  // `exploit_structure` false keeps every variable (the plain condensed system). False
  // when the kept block would be too large to hold densely (kMaxKept variables).
  bool analyze(const SymUpper& P, const RowMatrix& A, bool exploit_structure);

  // 16,384^2 doubles are 2 GiB; past that the dense kept block is refused rather than
  // allocated (the system may grant the memory and kill the process when it is touched).
  static constexpr std::size_t kMaxKept = 16384;

  // Assembles and factors H for the weights w (m entries, positive) and the diagonal
  // regularisation delta. False when the factorisation fails.
  bool factor(const std::vector<double>& w, double delta);

  // Solves the factored system in place: r (n entries) becomes H^{-1} r.
  void solve(std::vector<double>& r) const;

  std::size_t kept() const { return kept_.size(); }
  std::size_t eliminated() const { return elim_.size(); }
  std::size_t low_rank_rows() const { return low_rank_.size(); }

 private:
  void solve_m(double* r, std::size_t nrhs) const;  // without the low-rank rows

  const SymUpper* P_ = nullptr;
  const RowMatrix* A_ = nullptr;
  std::size_t n_ = 0;

  std::vector<std::size_t> kept_;       // variable of each kept position
  std::vector<std::size_t> elim_;       // variable of each eliminated position
  std::vector<std::ptrdiff_t> kpos_;    // kept position of each variable, or -1
  std::vector<std::ptrdiff_t> epos_;    // eliminated position of each variable, or -1
  std::vector<std::size_t> fold_rows_;        // sparse rows added into the kept block
  std::vector<std::size_t> dense_fold_rows_;  // dense rows of kept variables only
  std::vector<std::size_t> wood_rows_;        // dense rows of eliminated variables
  struct Group {  // parallel dense rows: row = alpha * (representative row)
    std::size_t rep;
    std::vector<std::size_t> rows;
    std::vector<double> alpha;
  };
  std::vector<Group> fold_groups_, wood_groups_;
  std::vector<std::size_t> low_rank_;         // this iteration's low-rank rows
  std::vector<double> low_rank_w_;            // and their (summed) weights
  // Rows that touch an eliminated variable, by eliminated position (CSR).
  std::vector<std::size_t> erow_ptr_, erow_;
  // Coupling of each eliminated variable to the kept ones: kept positions (CSR by
  // eliminated position) and, per iteration, the values.
  std::vector<std::size_t> ecoup_ptr_, ecoup_k_;
  std::vector<double> ecoup_v_;
  std::vector<double> ediag_;           // diagonal of the eliminated block

  std::vector<double> p_dense_;         // P on the kept block, column-major lower
  std::vector<double> s_;               // Schur complement, then its Cholesky factor
  std::vector<double> y_;               // M^{-1} V, n x k column-major
  std::vector<double> cap_;             // capacitance matrix and its factor, k x k
  mutable std::vector<double> work_k_, work_m_;
};

}  // namespace quillon::solver
