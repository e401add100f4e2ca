// The interior-point iteration: an infeasible-start primal-dual method with Mehrotra's
// predictor-corrector and Gondzio's centrality correctors, on the scaled problem
// (scaling.hpp). One iteration:
//
//     measure residuals and gap -> check termination -> factor the Newton system ->
//     predictor (affine direction, centring parameter) -> corrector -> centrality
//     correctors -> step length -> step
//
// Equality pairs (presolve.hpp) are one equality row each with a free dual, kept in z_ at
// the pair's first row (0 at its partner, both slacks 0), bordered onto the condensed
// Newton system (newton.cpp). Infeasibility is reported only with a certificate, checked in
// scale-free terms (certificates.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "solver/presolve.hpp"
#include "solver/qp.hpp"
#include "solver/reduced_kkt.hpp"
#include "solver/scaling.hpp"
#include "solver/settings.hpp"

namespace quillon::solver {

inline double norm_inf(const std::vector<double>& v) {
  double r = 0.0;
  for (double x : v) r = std::max(r, std::fabs(x));
  return r;
}

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double r = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) r += a[i] * b[i];
  return r;
}

class Ipm {
 public:
  Ipm(const Problem& problem, const Settings& settings)
      : set_(settings), sc_(equilibrate(problem, settings)),
        n_(problem.q.size()), m_(problem.b.size()) {}

  Solution run();

 private:
  using Vec = std::vector<double>;
  struct Direction {
    Vec dx, ds, dz;
  };
  // Unscaled quantities of the current iterate.
  struct Measures {
    double pres = 0, dres = 0, pres_tol = 0, dres_tol = 0;
    double pobj = 0, dobj = 0, gap = 0, compl_ = 0;
  };

  // ---- the iteration's steps (ipm.cpp) ----
  Solution solve_unconstrained();
  bool initial_point();
  Measures measure();
  bool converged(const Measures& me, double relax) const;
  std::optional<Solution> check_termination(const Measures& me, std::uint32_t iter);
  bool progressed(const Measures& me);
  double predictor(double mu);
  double corrector(double sigma, double mu);
  double centrality_correctors(double alpha, double sigma, double mu);
  bool step_is_finite() const;
  void take_step(double alpha);
  Solution finish_stalled(Status failure, std::uint32_t iter);
  double step_to_boundary(const Vec& v, const Vec& d) const;
  void set_equality_weights();
  Solution finish(Status status, std::uint32_t iterations);
  Solution finish_with_x(Status status, std::uint32_t iterations, Vec x_unscaled);
  Solution finish_converged();
  Vec unscaled(const Vec& xs) const;

  // ---- Newton systems (newton.cpp) ----
  bool factor();
  bool factor_equalities();
  void bordered_solve(Vec& r1, const Vec& r2, Vec& dy) const;
  void newton(const Vec& rp, const Vec& rd, const Vec& rc, Direction& d);
  void apply_h(const Vec& v, Vec& out);

  // ---- infeasibility certificates (certificates.cpp) ----
  void certificate_norms();
  Vec split_z() const;
  bool primal_infeasible(double tol) const;
  bool dual_infeasible(const Vec& dir, double tol) const;

  Settings set_;
  Scaled sc_;
  std::size_t n_, m_;
  ReducedKkt kkt_;
  Vec x_, s_, z_, w_;
  Vec rp_, rd_;  // scaled residuals of the current iterate
  Direction aff_, cor_, extra_;  // predictor, corrector (the step), a centrality trial
  Vec rc_;       // the complementarity right side
  Vec best_x_, best_s_, best_z_;  // the iterate reported if the method stalls
  double best_merit_ = 0.0, best_seen_ = 0.0;
  int stalled_ = 0;
  Vec conv_x_, conv_s_, conv_z_;  // the first iterate that passed the tolerance
  std::uint32_t conv_iter_ = 0;
  double delta_ = 0.0;            // the regularisation of the last factorisation
  // Norms of the scaled data the infeasibility certificates are measured against.
  Vec a_row_norm_, a_col_norm_, p_col_norm_;
  double q_norm_ = 0.0, b_norm_ = 0.0;
  // Equality pairs: the kind of each row, the first row and the partner of each pair.
  std::vector<char> kind_;
  std::vector<std::size_t> eq_rows_, eq_partner_;
  std::size_t m_in_ = 0;  // inequality rows
  Vec eq_y_;              // H^{-1} a_e for each equality row, n x k
  Vec eq_s_;              // Cholesky factor of A_e H^{-1} A_e', k x k
};

}  // namespace quillon::solver
