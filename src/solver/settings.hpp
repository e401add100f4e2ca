// Every threshold, limit and constant the solver decides with, each a named field with its
// default and the reason it has that value. Callers normally set only the iteration limit
// and the three tolerances; the rest are for experiments and tests.
#pragma once

#include <cstdint>

namespace quillon::solver {

struct Settings {
  // ---- what a caller sets -----------------------------------------------------------------

  // Iterations before the solver gives up with MaxIterations.
  std::uint32_t max_iter = 200;
  // Duality gap (and complementarity) small enough in the cost-scaled units, where the
  // objective's gradient is of order one.
  double tol_gap_abs = 1e-8;
  // Duality gap small enough relative to the objective.
  double tol_gap_rel = 1e-8;
  // Primal and dual residuals small enough relative to the size of the terms they come from;
  // also the margin an infeasibility certificate must clear.
  double tol_feas = 1e-8;
  // Progress output on stderr (never on in the library).
  bool verbose = false;
  // Eliminate pair-row variables and treat dense rows as a low-rank term (reduced_kkt.hpp);
  // off, every iteration factors the whole condensed matrix. Same answers, other cost.
  bool exploit_structure = true;

  // ---- equilibration (scaling.hpp) --------------------------------------------------------

  // Ruiz passes at most; each one halves the distance of every row and column norm from 1
  // (in logarithms), so a handful suffices for the data we see.
  int equilibrate_max_iter = 15;
  // Passes stop once every row and column norm is within this of 1.
  double equilibrate_tol = 1e-3;
  // A row or column whose norm is at most this (empty, or all but empty) is left unscaled:
  // scaling it up would only amplify rounding.
  double equilibrate_min_norm = 1e-4;
  // Norms are clamped to this before they are scaled: one pass moves a norm by at most its
  // square root, so a huge entry cannot shrink the rest of its row to nothing.
  double equilibrate_max_norm = 1e8;
  // Cost scaling: an objective whose size (mean column norm of P, largest |q|) is at most
  // this is left unscaled (there is nothing to normalise).
  double cost_scaling_min = 1e-10;
  // Cost scaling divides by at most this, so huge linear terms are brought down only so far
  // and the curvature is not scaled into the rounding of the regularisation.
  double cost_scaling_max = 1e4;

  // ---- rows found before iterating (presolve.hpp, ipm.hpp) --------------------------------

  // Two rows are parallel (or one the negation of the other) when their entries agree to
  // this relative difference, and an equality pair's bounds when they cancel to it.
  double parallel_row_tol = 1e-14;
  // A row and its negation whose bounds leave a range narrower than this, relative to the
  // bounds (a budget with cash_max = 1e-12), are treated as an equality at the range's
  // midpoint: no point lies strictly inside by more than rounding, and the two slacks and
  // their weights behave as an equality's would. Far below any tolerance a caller sets.
  double pinned_range_tol = 1e-11;
  // Weight of an equality row inside the condensed matrix: an augmented-Lagrangian term
  // rho a_e a_e' that does not change the bordered system's solution but keeps it definite
  // when only the equality rows pin a direction P leaves free. Rows have unit size after
  // equilibration, so 1 is on their scale.
  double equality_rho = 1.0;
  // Shift of the equality rows' Schur complement, relative to its largest diagonal entry:
  // dependent equality rows make it singular, and a shift far below its scale keeps the
  // factor usable while refinement removes its effect.
  double equality_shift = 1e-13;

  // ---- Newton systems ---------------------------------------------------------------------

  // Static regularisation delta I added to the condensed matrix: keeps it definite when P is
  // singular on the null space of A; refinement removes its bias.
  double static_reg = 1e-9;
  // When a factorisation fails, delta grows by this factor per retry ...
  double static_reg_growth = 100.0;
  // ... and to at least this fraction of the largest row weight z/s (times the growth per
  // retry): rows close to equality carry weights of order 1/mu, and rounding in the
  // factorisation grows with them.
  double static_reg_weight_fraction = 1e-14;
  // Factorisations tried (with growing delta) before the iteration fails as NumericalError.
  int max_factor_attempts = 8;
  // Iterative-refinement rounds against the unregularised system at most.
  int refine_max_iter = 3;
  // Refinement stops once the residual is at most this, relative to 1 + the right side ...
  double refine_stop_abs = 1e-13;
  // ... or once a round no longer cuts the residual to this fraction of the previous one.
  double refine_stop_ratio = 0.25;

  // ---- steps ------------------------------------------------------------------------------

  // Fraction of the step to the boundary of the orthant that is taken, so that s and z stay
  // strictly positive.
  double max_step_fraction = 0.99;
  // A step shorter than this means the method is stuck: it stops and reports the best
  // iterate.
  double min_step = 1e-10;
  // Gondzio centrality correctors per iteration at most: a factorisation dominates an
  // iteration and a solve is cheap, so a few more solves that push outlying products s_i z_i
  // back into a band around the target let the step grow and save whole iterations.
  int max_centrality_correctors = 5;
  // The corrector aims at the step  min(1, growth * alpha + increment) ...
  double centrality_step_growth = 1.5;
  double centrality_step_increment = 0.1;
  // ... keeping every product s_i z_i within [lo, hi] times the centring target ...
  double centrality_band_lo = 0.1;
  double centrality_band_hi = 10.0;
  // ... and is kept only if it lengthens the step by at least this factor.
  double centrality_min_gain = 1.01;

  // ---- termination ------------------------------------------------------------------------

  // The progress measure (worst relative residual or gap) must halve within this many
  // iterations, or the method is taken to have stalled.
  int stall_iterations = 25;
  // The factor by which the progress measure must fall to count as progress.
  double stall_progress = 0.5;
  // Once stalled, the best iterate is reported AlmostSolved (or almost infeasible) when it
  // passes the tolerances multiplied by this.
  double reduced_tol_factor = 1e4;
  // Without constraints one Newton step solves a bounded problem; otherwise the step must
  // be an unbounded direction to this tolerance.
  double unconstrained_infeasible_tol = 1e-6;
};

}  // namespace quillon::solver
