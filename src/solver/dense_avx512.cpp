// The dense kernels built for CPUs with AVX512 (see dense.cpp for the choice at run time).
#include <cstddef>

#define QUILLON_DENSE_NS avx512
#include "solver/dense_kernels.hpp"
