// The dense kernels, compiled once per instruction-set level: each including translation
// unit defines QUILLON_DENSE_NS (the namespace of its copy) and gets its own code
// generation flags from the build. Eigen's namespace is renamed per copy as well, so the
// linker never merges an AVX instantiation of an Eigen template into the baseline one.
#pragma once

#ifndef QUILLON_DENSE_NS
#error "define QUILLON_DENSE_NS before including dense_kernels.hpp"
#endif

#define QUILLON_DENSE_CAT2(a, b) a##b
#define QUILLON_DENSE_CAT(a, b) QUILLON_DENSE_CAT2(a, b)
#define Eigen QUILLON_DENSE_CAT(QUILLON_DENSE_NS, _eigen)
#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace quillon::solver::dense::QUILLON_DENSE_NS {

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

void symmetric_multiply(const double* a, std::ptrdiff_t n, const double* x, double* y) {
  if (n == 0) return;
  ConstMatrixMap m(a, n, n);
  Eigen::Map<const Eigen::VectorXd> xv(x, n);
  Eigen::Map<Eigen::VectorXd> yv(y, n);
  yv.noalias() = m * xv;
}

}  // namespace quillon::solver::dense::QUILLON_DENSE_NS

#undef Eigen
#undef QUILLON_DENSE_CAT
#undef QUILLON_DENSE_CAT2
