// The register widths the hand-vectorised kernels are built for (bollinger window sums,
// rolling extremes, the covariance's pair sums) and the widest this processor runs. Every
// width of such a kernel gives the same bits, each lane being one entry's sum in its defined
// order; the narrower widths stay reachable so tests can hold them to that. Pure C++.
#pragma once

namespace quillon::common {

enum class VectorWidth { sse2, avx2, avx512 };

// Asked of the processor once per process. Off x86-64 (or without GCC's builtins) the wide
// kernels are not built, so the answer is the baseline.
inline VectorWidth widest_vector_width() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const VectorWidth widest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return VectorWidth::avx512;
    if (__builtin_cpu_supports("avx2")) return VectorWidth::avx2;
    return VectorWidth::sse2;
  }();
  return widest;
#else
  return VectorWidth::sse2;
#endif
}

}  // namespace quillon::common
