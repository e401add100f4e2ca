// Front door of the quadratic-programming solver: callers include this (or qp.hpp).
//   qp.hpp           the problem, the solution, the statuses and solve(): validation, then
//                    presolve, the interior-point method and postsolve (qp.cpp)
//   settings.hpp     every tolerance and limit, each a named field with its default
//   presolve.hpp     rows found before iterating: implied rows set aside, equality pairs
//   scaling.hpp      Ruiz equilibration, cost scaling, and the map back to the caller's units
//   ipm.hpp          the interior-point iteration as named steps (ipm.cpp), its Newton
//                    systems (newton.cpp) and infeasibility certificates (certificates.cpp)
//   reduced_kkt.hpp  the condensed Newton matrix with pair-row variables eliminated and
//                    dense rows as a low-rank term
//   sparse.hpp       the sparse storage inside the solver and its products
//   dense.hpp        dense Cholesky kernels (dense_avx2.cpp, dense_avx512.cpp: the same code
//                    built for wider vectors, chosen at run time)
// Pure C++ over common/; no Python, no portfolio notions.
#pragma once

#include "solver/qp.hpp"
#include "solver/settings.hpp"
