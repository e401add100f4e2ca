#include "solver/dense.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace quillon::solver::dense {

using MatrixMap = Eigen::Map<Eigen::MatrixXd>;
using ConstMatrixMap = Eigen::Map<const Eigen::MatrixXd>;

bool cholesky(double* a, std::ptrdiff_t n) {
  if (n == 0) return true;
  MatrixMap m(a, n, n);
  // In place: the factor overwrites the lower triangle of the caller's buffer, so the
  // largest matrix of an iteration is never copied.
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(m);
  return llt.info() == Eigen::Success;
}

void cholesky_solve(const double* l, std::ptrdiff_t n, double* b, std::ptrdiff_t nrhs) {
  if (n == 0 || nrhs == 0) return;
  ConstMatrixMap factor(l, n, n);
  MatrixMap rhs(b, n, nrhs);
  factor.triangularView<Eigen::Lower>().solveInPlace(rhs);
  factor.triangularView<Eigen::Lower>().adjoint().solveInPlace(rhs);
}

}  // namespace quillon::solver::dense
