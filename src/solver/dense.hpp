// Dense symmetric factorisations for the solver, behind plain pointers so that no Eigen
// type crosses a translation-unit boundary (the kernels may be built with other code
// generation flags than their callers).
#pragma once

#include <cstddef>

namespace quillon::solver::dense {

// Column-major n x n matrix `a` (leading dimension n); only its lower triangle is read.
// On success the lower triangle holds L with a = L L'. False when a pivot is not positive.
bool cholesky(double* a, std::ptrdiff_t n);

// Solves L L' X = B in place for the n x nrhs column-major B, with L from cholesky().
void cholesky_solve(const double* l, std::ptrdiff_t n, double* b, std::ptrdiff_t nrhs);

// y = A x for the n x n column-major matrix a, both triangles stored.
void symmetric_multiply(const double* a, std::ptrdiff_t n, const double* x, double* y);

}  // namespace quillon::solver::dense
