// Scaling: the solver iterates on a Ruiz-equilibrated, cost-scaled copy of the problem, so
// that tolerances and regularisation mean the same for every row and variable, and maps
// its iterates back at the end.
#pragma once

#include <cstddef>
#include <vector>

#include "solver/qp.hpp"
#include "solver/settings.hpp"
#include "solver/sparse.hpp"

namespace quillon::solver {

// The problem in scaled form with the scalings that map it back:
//   x = D xs,  s = ss / E,  z = E zs / c,  objective = objective_s / c.
// Exact certificates map onto exact certificates (A_s = E A D, P_s = c D P D, q_s = c D q,
// b_s = E b with positive diagonals).
struct Scaled {
  SymUpper P;
  RowMatrix A;
  std::vector<double> q, b;
  std::vector<double> D, E;
  double c = 1.0;

  // Unscaling, one entry at a time.
  double x(std::size_t j, double xs) const { return D[j] * xs; }
  double s(std::size_t i, double ss) const { return ss / E[i]; }
  double z(std::size_t i, double zs) const { return E[i] * zs / c; }
  // 1/2 x'Px + q'x at the unscaled x, computed through the scaled data.
  double objective(const std::vector<double>& x) const;
};

// Ruiz equilibration of [P A'; A 0] (rows and columns brought to unit infinity norm), then
// cost scaling (the objective's gradient brought to order one).
Scaled equilibrate(const Problem& p, const Settings& settings);

}  // namespace quillon::solver
