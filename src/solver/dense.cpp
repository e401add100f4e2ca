// The dense kernels at the instruction-set level of the build (any x86-64), plus the
// choice, once per process, of the widest copy the CPU runs. A wheel must run on every
// x86-64, yet the factorisation is most of an iteration's cost and doubles or triples in
// speed with AVX2 and FMA.
#include "solver/dense.hpp"

#include <cstddef>

#define QUILLON_DENSE_NS baseline
#include "solver/dense_kernels.hpp"

namespace quillon::solver::dense {

#if defined(QUILLON_DENSE_DISPATCH)
namespace avx2 {
bool cholesky(double* a, std::ptrdiff_t n);
void cholesky_solve(const double* l, std::ptrdiff_t n, double* b, std::ptrdiff_t nrhs);
void symmetric_multiply(const double* a, std::ptrdiff_t n, const double* x, double* y);
}  // namespace avx2
namespace avx512 {
bool cholesky(double* a, std::ptrdiff_t n);
void cholesky_solve(const double* l, std::ptrdiff_t n, double* b, std::ptrdiff_t nrhs);
void symmetric_multiply(const double* a, std::ptrdiff_t n, const double* x, double* y);
}  // namespace avx512
#endif

namespace {

struct Kernels {
  bool (*cholesky)(double*, std::ptrdiff_t);
  void (*cholesky_solve)(const double*, std::ptrdiff_t, double*, std::ptrdiff_t);
  void (*symmetric_multiply)(const double*, std::ptrdiff_t, const double*, double*);
};

Kernels select() {
#if defined(QUILLON_DENSE_DISPATCH)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma")) {
    return {avx512::cholesky, avx512::cholesky_solve, avx512::symmetric_multiply};
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return {avx2::cholesky, avx2::cholesky_solve, avx2::symmetric_multiply};
  }
#endif
  return {baseline::cholesky, baseline::cholesky_solve, baseline::symmetric_multiply};
}

const Kernels& kernels() {
  static const Kernels k = select();
  return k;
}

}  // namespace

bool cholesky(double* a, std::ptrdiff_t n) { return kernels().cholesky(a, n); }

void cholesky_solve(const double* l, std::ptrdiff_t n, double* b, std::ptrdiff_t nrhs) {
  kernels().cholesky_solve(l, n, b, nrhs);
}

void symmetric_multiply(const double* a, std::ptrdiff_t n, const double* x, double* y) {
  kernels().symmetric_multiply(a, n, x, y);
}

}  // namespace quillon::solver::dense
