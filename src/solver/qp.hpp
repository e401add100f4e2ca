// A convex quadratic-programming solver: a primal-dual interior-point method (Mehrotra
// predictor-corrector) for
//
//     minimize  1/2 x'Px + q'x   subject to  A x + s = b,  s >= 0 (the non-negative orthant)
//
// with P symmetric positive semidefinite given by its upper triangle and A in compressed
// sparse columns. It knows nothing of portfolios: callers build the problem, the solver
// returns a status, x, the objective and the iteration count.
//
// Interface contract shared by every caller (the optimizer builds against it):
//   - P: n x n, upper triangle only (row <= col), explicit zeros need not be stored.
//   - A: m x n; b: m entries; q: n entries.
//   - Settings (settings.hpp): the iteration limit and the three tolerances (absolute gap,
//     relative gap, feasibility); everything else at the solver's defaults.
//   - A malformed problem (sizes disagree, indices out of range or unsorted, an entry of P
//     below the diagonal, a non-finite coefficient) is refused before iterating with a
//     SetupError whose description says what is wrong.
//   - The status names (status_name) are the texts a caller reports to users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "solver/settings.hpp"

namespace quillon::solver {

// Compressed sparse columns: column j's entries are row_idx/values[col_ptr[j] .. col_ptr[j+1]),
// rows strictly increasing within a column.
struct CscMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::size_t> col_ptr;  // cols + 1 entries, col_ptr[0] == 0
  std::vector<std::size_t> row_idx;
  std::vector<double> values;
};

struct Problem {
  CscMatrix P;            // n x n, upper triangle
  std::vector<double> q;  // n
  CscMatrix A;            // m x n
  std::vector<double> b;  // m
};

enum class Status : std::uint8_t {
  Solved,
  AlmostSolved,
  PrimalInfeasible,
  AlmostPrimalInfeasible,
  DualInfeasible,
  AlmostDualInfeasible,
  MaxIterations,
  MaxTime,
  NumericalError,
  InsufficientProgress,
};

// "Solved", "AlmostSolved", "PrimalInfeasible", "AlmostPrimalInfeasible", "DualInfeasible",
// "AlmostDualInfeasible", "MaxIterations", "MaxTime", "NumericalError", "InsufficientProgress".
std::string_view status_name(Status status) noexcept;

struct Solution {
  Status status = Status::NumericalError;
  std::vector<double> x;  // n: the primal point the status refers to (best iterate otherwise)
  std::vector<double> s;  // m: slacks
  std::vector<double> z;  // m: duals of the cone constraint
  double objective = 0.0; // 1/2 x'Px + q'x at x
  std::uint32_t iterations = 0;
};

struct SetupError {
  std::string description;
};

common::Result<Solution, SetupError> solve(const Problem& problem, const Settings& settings);

}  // namespace quillon::solver
