// Why a solver of our own: no conic interior-point solver with a C or C++ interface
// installs from PyPI or Debian's packages on the machines we build for, and the problems
// we solve have a shape a general solver cannot see: after the variables that appear only
// in pair rows are eliminated in closed form and the few dense rows are handled as a
// low-rank term, each iteration factors one dense symmetric matrix over the remaining
// variables (see reduced_kkt.hpp). The method is the textbook infeasible-start primal-dual
// interior-point method with Mehrotra's predictor-corrector, on a Ruiz-equilibrated copy of
// the problem, with regularised Newton systems refined against the unregularised ones.
// Infeasibility is reported only with a certificate, checked in scale-free terms.
// Deterministic: no threads, no randomness, so results never depend on scheduling.
#include "solver/qp.hpp"

#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "solver/ipm.hpp"
#include "solver/presolve.hpp"

namespace quillon::solver {

std::string_view status_name(Status status) noexcept {
  switch (status) {
    case Status::Solved: return "Solved";
    case Status::AlmostSolved: return "AlmostSolved";
    case Status::PrimalInfeasible: return "PrimalInfeasible";
    case Status::AlmostPrimalInfeasible: return "AlmostPrimalInfeasible";
    case Status::DualInfeasible: return "DualInfeasible";
    case Status::AlmostDualInfeasible: return "AlmostDualInfeasible";
    case Status::MaxIterations: return "MaxIterations";
    case Status::MaxTime: return "MaxTime";
    case Status::NumericalError: return "NumericalError";
    case Status::InsufficientProgress: return "InsufficientProgress";
  }
  return "NumericalError";
}

namespace {

std::optional<std::string> check_csc(const CscMatrix& M, const char* name, std::size_t rows,
                                     std::size_t cols, bool upper) {
  const std::string n = name;
  if (M.rows != rows || M.cols != cols) {
    return n + " is " + std::to_string(M.rows) + " x " + std::to_string(M.cols) + ", expected " +
           std::to_string(rows) + " x " + std::to_string(cols);
  }
  if (M.col_ptr.size() != cols + 1) {
    return n + ": col_ptr has " + std::to_string(M.col_ptr.size()) + " entries, expected " +
           std::to_string(cols + 1);
  }
  if (M.col_ptr[0] != 0) return n + ": col_ptr[0] must be 0";
  for (std::size_t j = 0; j < cols; ++j) {
    if (M.col_ptr[j + 1] < M.col_ptr[j]) return n + ": col_ptr decreases at column " + std::to_string(j);
  }
  const std::size_t nnz = M.col_ptr[cols];
  if (M.row_idx.size() != nnz || M.values.size() != nnz) {
    return n + ": col_ptr announces " + std::to_string(nnz) + " entries, row_idx has " +
           std::to_string(M.row_idx.size()) + " and values " + std::to_string(M.values.size());
  }
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t k = M.col_ptr[j]; k < M.col_ptr[j + 1]; ++k) {
      const std::size_t i = M.row_idx[k];
      const std::string at = "row " + std::to_string(i) + ", column " + std::to_string(j);
      if (i >= rows) return n + ": row index out of range at " + at;
      if (k > M.col_ptr[j] && i <= M.row_idx[k - 1]) {
        return n + ": row indices not strictly increasing in column " + std::to_string(j);
      }
      if (upper && i > j) return n + ": entry below the diagonal at " + at;
      if (!std::isfinite(M.values[k])) return n + ": non-finite value at " + at;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_problem(const Problem& p) {
  const std::size_t n = p.q.size(), m = p.b.size();
  if (auto e = check_csc(p.P, "P", n, n, true)) return e;
  if (auto e = check_csc(p.A, "A", m, n, false)) return e;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(p.q[i])) return "q: non-finite value at " + std::to_string(i);
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (!std::isfinite(p.b[i])) return "b: non-finite value at " + std::to_string(i);
  }
  return std::nullopt;
}

}  // namespace

// Validation, then the implied rows set aside (presolve.hpp), the interior-point method on
// what remains (ipm.hpp), and the set-aside rows' slacks and duals restored.
common::Result<Solution, SetupError> solve(const Problem& problem, const Settings& settings) {
  if (auto error = check_problem(problem)) return common::Err{SetupError{std::move(*error)}};
  try {
    if (problem.q.empty()) {
      // No variables: the constraints read 0 + s = b.
      Solution out;
      out.s = problem.b;
      out.z.assign(problem.b.size(), 0.0);
      out.status = Status::Solved;
      for (std::size_t i = 0; i < problem.b.size(); ++i) {
        if (problem.b[i] < 0.0) {
          out.status = Status::PrimalInfeasible;
          out.z[i] = 1.0;
          out.s[i] = 0.0;
          break;
        }
      }
      return out;
    }
    const std::vector<char> implied = implied_rows(problem, settings.parallel_row_tol);
    if (implied.empty()) {
      Ipm ipm(problem, settings);
      return ipm.run();
    }
    const Problem reduced = without_rows(problem, implied);
    Ipm ipm(reduced, settings);
    return with_rows(problem, implied, ipm.run());
  } catch (const std::bad_alloc&) {
    Solution out;
    out.status = Status::NumericalError;
    return out;
  }
}

}  // namespace quillon::solver
