// The interior-point iteration, read top-down from run(): every step it takes is a method
// below, in the order an iteration calls them.
#include "solver/ipm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace quillon::solver {

Solution Ipm::run() {
  x_.assign(n_, 0.0);
  certificate_norms();
  EqualityPairs pairs = find_equality_pairs(sc_.A, sc_.b, set_.parallel_row_tol, set_.pinned_range_tol);
  kind_ = std::move(pairs.kind);
  eq_rows_ = std::move(pairs.rows);
  eq_partner_ = std::move(pairs.partners);
  m_in_ = m_ - 2 * eq_rows_.size();
  if (!kkt_.analyze(sc_.P, sc_.A, set_.exploit_structure)) return finish(Status::NumericalError, 0);
  s_.assign(m_, 1.0);
  z_.assign(m_, 1.0);
  w_.assign(m_, 1.0);
  set_equality_weights();
  if (m_ == 0) return solve_unconstrained();
  if (!initial_point()) return finish(Status::NumericalError, 0);

  rc_.assign(m_, 0.0);
  best_merit_ = best_seen_ = std::numeric_limits<double>::infinity();
  stalled_ = 0;
  Status failure = Status::InsufficientProgress;
  std::uint32_t iter = 0;
  for (;; ++iter) {
    const Measures me = measure();
    if (auto done = check_termination(me, iter)) return std::move(*done);
    if (!progressed(me)) break;
    if (iter >= set_.max_iter) return finish(Status::MaxIterations, iter);

    for (std::size_t i = 0; i < m_; ++i) {
      if (kind_[i] == kInequality) w_[i] = z_[i] / s_[i];
    }
    set_equality_weights();
    if (!factor()) {
      failure = Status::NumericalError;
      break;
    }
    // s = 0 on the equality rows: the sum runs over the inequality rows alone.
    const double mu = dot(s_, z_) / static_cast<double>(std::max<std::size_t>(m_in_, 1));
    const double sigma = predictor(mu);
    double alpha = corrector(sigma, mu);
    alpha = centrality_correctors(alpha, sigma, mu);
    alpha = m_in_ == 0 ? 1.0 : std::min(1.0, set_.max_step_fraction * alpha);
    if (!step_is_finite()) {
      failure = Status::NumericalError;
      break;
    }
    if (set_.verbose) {
      std::fprintf(stderr, "    mu %.2e sigma %.2e alpha %.3f delta %.0e\n", mu, sigma, alpha, delta_);
    }
    if (alpha < set_.min_step) break;
    take_step(alpha);
  }
  return finish_stalled(failure, iter);
}

// Unconstrained: one Newton step solves it when q lies in P's range; otherwise the
// objective is unbounded below.
Solution Ipm::solve_unconstrained() {
  if (!factor()) return finish(Status::NumericalError, 0);
  Direction d;
  Vec none;
  newton(none, sc_.q, none, d);
  x_ = d.dx;
  Measures me = measure();
  if (converged(me, 1.0)) return finish(Status::Solved, 1);
  if (dual_infeasible(d.dx, set_.unconstrained_infeasible_tol)) {
    return finish_with_x(Status::DualInfeasible, 1, unscaled(d.dx));
  }
  return finish(Status::NumericalError, 1);
}

// Both rows of an equality pair share rho, so that whichever way the reduced system groups
// them their weight is positive.
void Ipm::set_equality_weights() {
  for (std::size_t e = 0; e < eq_rows_.size(); ++e) {
    w_[eq_rows_[e]] = w_[eq_partner_[e]] = 0.5 * set_.equality_rho;
  }
}

// The least-squares point of  min 1/2 x'Px + q'x + 1/2 |Ax - b|^2, with s and z shifted
// into the interior. With s = z = 1 the condensed matrix is P + A'A and the point solves
// (P + A'A) x = -q + A'b. (The equality rows enter H with weight rho, so their b enters the
// right side once.)
bool Ipm::initial_point() {
  if (!factor()) return false;
  Vec rhs(n_), bw(sc_.b);
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] != kInequality) bw[i] *= 0.5 * set_.equality_rho;
  }
  sc_.A.multiply_t(bw.data(), rhs.data());
  for (std::size_t j = 0; j < n_; ++j) rhs[j] -= sc_.q[j];
  x_ = rhs;
  kkt_.solve(x_);
  Vec ax(m_);
  sc_.A.multiply(x_.data(), ax.data());
  double smin = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m_; ++i) {
    s_[i] = sc_.b[i] - ax[i];
    if (kind_[i] == kInequality) smin = std::min(smin, s_[i]);
  }
  // z = -s at the least-squares point; both are shifted alike.
  double zmin = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m_; ++i) {
    z_[i] = -s_[i];
    if (kind_[i] == kInequality) zmin = std::min(zmin, z_[i]);
  }
  if (m_in_ == 0) smin = zmin = 1.0;
  bool finite = std::isfinite(smin) && std::isfinite(zmin);
  for (std::size_t i = 0; i < m_; ++i) finite &= std::isfinite(s_[i]);
  if (!finite) return false;
  const double sshift = smin <= 0.0 ? 1.0 - smin : 0.0;
  const double zshift = zmin <= 0.0 ? 1.0 - zmin : 0.0;
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] == kInequality) {
      s_[i] += sshift;
      z_[i] += zshift;
    } else {
      s_[i] = z_[i] = 0.0;
    }
  }
  return true;
}

// Residuals (kept scaled in rp_ and rd_ for the Newton systems), objectives and gap, and
// the sizes the residuals are judged against, all in the caller's units.
Ipm::Measures Ipm::measure() {
  Measures me;
  const Scaled& s = sc_;
  rp_.assign(m_, 0.0);
  rd_.assign(n_, 0.0);
  Vec px(n_), atz(n_), ax(m_);
  s.P.multiply(x_.data(), px.data());
  s.A.multiply_t(z_.data(), atz.data());
  s.A.multiply(x_.data(), ax.data());
  double ax_n = 0, s_n = 0, b_n = 0, px_n = 0, atz_n = 0, q_n = 0;
  double xpx = 0.0, qx = 0.0, bz = 0.0, sz = 0.0;
  for (std::size_t i = 0; i < m_; ++i) {
    rp_[i] = ax[i] + s_[i] - s.b[i];
    const double e = s.E[i];
    me.pres = std::max(me.pres, std::fabs(rp_[i] / e));
    ax_n = std::max(ax_n, std::fabs(ax[i] / e));
    s_n = std::max(s_n, std::fabs(s_[i] / e));
    b_n = std::max(b_n, std::fabs(s.b[i] / e));
    bz += s.b[i] * z_[i];
    sz += s_[i] * z_[i];
  }
  for (std::size_t j = 0; j < n_; ++j) {
    rd_[j] = px[j] + s.q[j] + atz[j];
    const double f = 1.0 / (s.c * s.D[j]);
    me.dres = std::max(me.dres, std::fabs(rd_[j] * f));
    px_n = std::max(px_n, std::fabs(px[j] * f));
    atz_n = std::max(atz_n, std::fabs(atz[j] * f));
    q_n = std::max(q_n, std::fabs(s.q[j] * f));
    xpx += x_[j] * px[j];
    qx += s.q[j] * x_[j];
  }
  me.pres_tol = 1.0 + std::max({b_n, ax_n, s_n});
  me.dres_tol = 1.0 + std::max({q_n, px_n, atz_n});
  me.pobj = (0.5 * xpx + qx) / s.c;
  me.dobj = (-0.5 * xpx - bz) / s.c;
  me.gap = std::fabs(me.pobj - me.dobj);
  me.compl_ = sz / s.c;
  return me;
}

bool Ipm::converged(const Measures& me, double relax) const {
  const double feas = set_.tol_feas * relax;
  if (!(me.pres <= feas * me.pres_tol) || !(me.dres <= feas * me.dres_tol)) return false;
  const double scale = std::min(std::fabs(me.pobj), std::fabs(me.dobj));
  // The absolute test is in the cost-scaled units (gradient of order one): a problem whose
  // objective is small because its data are (per-period returns and covariances) would
  // otherwise stop with the gap a sizeable fraction of the objective and the variables
  // far from settled.
  const double c = std::max(sc_.c, 1.0);
  auto small = [&](double g) {
    return g * c <= set_.tol_gap_abs * relax || g <= set_.tol_gap_rel * relax * scale;
  };
  return small(me.gap) && small(me.compl_);
}

// The outcome when this iterate ends the solve: converged, a certificate of infeasibility,
// or arithmetic that went non-finite.
std::optional<Solution> Ipm::check_termination(const Measures& me, std::uint32_t iter) {
  if (!std::isfinite(me.pres) || !std::isfinite(me.dres) || !std::isfinite(me.gap)) {
    if (!conv_x_.empty()) return finish_converged();
    return finish(Status::NumericalError, iter);
  }
  if (set_.verbose) {
    std::fprintf(stderr, "%3u pobj %+.6e dobj %+.6e pres %.2e dres %.2e gap %.2e\n", iter,
                 me.pobj, me.dobj, me.pres / me.pres_tol, me.dres / me.dres_tol, me.gap);
  }
  // One iteration past the tolerance: near the solution an iteration cuts the gap by one
  // to two orders, which is what brings variables that sit at a kink (two tight rows, as
  // at a turnover row pair) to well within the tolerance's scale. It is kept only if it
  // still passes.
  if (converged(me, 1.0)) {
    if (!conv_x_.empty() || iter >= set_.max_iter) return finish(Status::Solved, iter);
    conv_x_ = x_;
    conv_s_ = s_;
    conv_z_ = z_;
    conv_iter_ = iter;
  } else if (!conv_x_.empty()) {
    return finish_converged();
  }
  if (primal_infeasible(set_.tol_feas)) return finish(Status::PrimalInfeasible, iter);
  // The last step's direction, then the iterate itself, as an unbounded direction.
  if (!cor_.dx.empty() && dual_infeasible(cor_.dx, set_.tol_feas)) {
    return finish_with_x(Status::DualInfeasible, iter, unscaled(cor_.dx));
  }
  if (!x_.empty() && dual_infeasible(x_, set_.tol_feas)) return finish(Status::DualInfeasible, iter);
  return std::nullopt;
}

// Progress: the worst of the relative residuals and the gap must halve every so many
// iterations. False once it has stalled. Keeps the best iterate for the report.
bool Ipm::progressed(const Measures& me) {
  const double merit = std::max({me.pres / me.pres_tol, me.dres / me.dres_tol,
                                 me.compl_ / std::max(1.0, std::fabs(me.pobj))});
  if (merit < best_seen_) {
    best_seen_ = merit;
    best_x_ = x_;
    best_s_ = s_;
    best_z_ = z_;
  }
  if (merit < set_.stall_progress * best_merit_) {
    best_merit_ = merit;
    stalled_ = 0;
  } else if (++stalled_ >= set_.stall_iterations) {
    return false;
  }
  return true;
}

// The pure Newton (affine-scaling) direction, and from how far it cuts the complementarity
// Mehrotra's centring parameter sigma = (mu_aff / mu)^3.
double Ipm::predictor(double mu) {
  for (std::size_t i = 0; i < m_; ++i) rc_[i] = s_[i] * z_[i];
  newton(rp_, rd_, rc_, aff_);
  const double a_aff = std::min(step_to_boundary(s_, aff_.ds), step_to_boundary(z_, aff_.dz));
  double mu_aff = 0.0;
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] != kInequality) continue;
    mu_aff += (s_[i] + a_aff * aff_.ds[i]) * (z_[i] + a_aff * aff_.dz[i]);
  }
  mu_aff /= static_cast<double>(std::max<std::size_t>(m_in_, 1));
  const double ratio = mu > 0.0 ? std::clamp(mu_aff / mu, 0.0, 1.0) : 0.0;
  return ratio * ratio * ratio;
}

// Centring towards sigma mu plus the predictor's second-order term; the step to the
// boundary along it.
double Ipm::corrector(double sigma, double mu) {
  for (std::size_t i = 0; i < m_; ++i) {
    rc_[i] = s_[i] * z_[i] + aff_.ds[i] * aff_.dz[i] - sigma * mu;
  }
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] != kInequality) rc_[i] = 0.0;
  }
  newton(rp_, rd_, rc_, cor_);
  return std::min(step_to_boundary(s_, cor_.ds), step_to_boundary(z_, cor_.dz));
}

// Gondzio's centrality correctors: each aims at a longer step by pushing the products
// s_i z_i it would leave outside a band around the target back into it, and is kept
// while it lengthens the step. Returns the step to the boundary along the direction kept.
double Ipm::centrality_correctors(double alpha, double sigma, double mu) {
  const Vec zero_m(m_, 0.0), zero_n(n_, 0.0);
  for (int k = 0; k < set_.max_centrality_correctors && alpha < 1.0; ++k) {
    const double trial =
        std::min(1.0, set_.centrality_step_growth * alpha + set_.centrality_step_increment);
    const double target = sigma * mu, lo = set_.centrality_band_lo * target,
                 hi = set_.centrality_band_hi * target;
    for (std::size_t i = 0; i < m_; ++i) {
      const double v = (s_[i] + trial * cor_.ds[i]) * (z_[i] + trial * cor_.dz[i]);
      double t = 0.0;
      if (kind_[i] != kInequality) {
        rc_[i] = 0.0;
        continue;
      }
      if (v < lo) {
        t = lo - v;
      } else if (v > hi) {
        t = std::max(hi - v, -hi);
      }
      rc_[i] = -t;
    }
    newton(zero_m, zero_n, rc_, extra_);
    for (std::size_t j = 0; j < n_; ++j) extra_.dx[j] += cor_.dx[j];
    for (std::size_t i = 0; i < m_; ++i) {
      extra_.ds[i] += cor_.ds[i];
      extra_.dz[i] += cor_.dz[i];
    }
    const double a = std::min(step_to_boundary(s_, extra_.ds), step_to_boundary(z_, extra_.dz));
    if (!(a >= set_.centrality_min_gain * alpha)) break;
    std::swap(cor_, extra_);
    alpha = a;
  }
  return alpha;
}

// Step to the boundary of the orthant along d over the inequality rows.
double Ipm::step_to_boundary(const Vec& v, const Vec& d) const {
  double a = 1.0;
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] == kInequality && d[i] < 0.0) a = std::min(a, -v[i] / d[i]);
  }
  return a;
}

bool Ipm::step_is_finite() const {
  bool finite = true;
  for (std::size_t j = 0; j < n_; ++j) finite &= std::isfinite(cor_.dx[j]);
  for (std::size_t i = 0; i < m_; ++i) finite &= std::isfinite(cor_.ds[i]) && std::isfinite(cor_.dz[i]);
  return finite;
}

// s and z stay strictly positive (a floor at the smallest normal magnitude guards against
// a step that rounds one to zero); an equality's free dual moves freely.
void Ipm::take_step(double alpha) {
  for (std::size_t j = 0; j < n_; ++j) x_[j] += alpha * cor_.dx[j];
  for (std::size_t i = 0; i < m_; ++i) {
    if (kind_[i] == kInequality) {
      s_[i] = std::max(s_[i] + alpha * cor_.ds[i], 1e-300);
      z_[i] = std::max(z_[i] + alpha * cor_.dz[i], 1e-300);
    } else {
      z_[i] += alpha * cor_.dz[i];  // the free dual of an equality (0 on the partner)
    }
  }
}

// No more progress: accept what the reduced tolerances certify, on the best iterate.
Solution Ipm::finish_stalled(Status failure, std::uint32_t iter) {
  if (!conv_x_.empty()) return finish_converged();
  if (!best_x_.empty()) {
    x_ = best_x_;
    s_ = best_s_;
    z_ = best_z_;
  }
  const Measures me = measure();
  const double relax = set_.reduced_tol_factor;
  if (converged(me, relax)) return finish(Status::AlmostSolved, iter);
  if (primal_infeasible(set_.tol_feas * relax)) return finish(Status::AlmostPrimalInfeasible, iter);
  if (!cor_.dx.empty() && dual_infeasible(cor_.dx, set_.tol_feas * relax)) {
    return finish_with_x(Status::AlmostDualInfeasible, iter, unscaled(cor_.dx));
  }
  return finish(failure, iter);
}

Solution Ipm::finish_converged() {
  x_ = conv_x_;
  s_ = conv_s_;
  z_ = conv_z_;
  return finish(Status::Solved, conv_iter_);
}

Ipm::Vec Ipm::unscaled(const Vec& xs) const {
  Vec x(n_);
  for (std::size_t j = 0; j < n_; ++j) x[j] = sc_.x(j, xs[j]);
  return x;
}

Solution Ipm::finish(Status status, std::uint32_t iterations) {
  return finish_with_x(status, iterations, unscaled(x_));
}

Solution Ipm::finish_with_x(Status status, std::uint32_t iterations, Vec x) {
  Solution out;
  out.status = status;
  out.iterations = iterations;
  out.s.resize(m_);
  out.z.resize(m_);
  const Vec z = z_.empty() ? Vec(m_, 0.0) : split_z();
  for (std::size_t i = 0; i < m_; ++i) {
    out.s[i] = s_.empty() || kind_[i] != kInequality ? 0.0 : sc_.s(i, s_[i]);
    out.z[i] = sc_.z(i, z[i]);
  }
  out.objective = sc_.objective(x);
  out.x = std::move(x);
  return out;
}

}  // namespace quillon::solver
