// The Monte Carlo's branch-free log, cos and exp against the C library on millions of
// inputs and on the hard cases (arguments next to 1, next to odd multiples of pi/2, the
// edges of the fast exp range), and the chunking of paths on pools of more workers than
// paths need.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/random.hpp"
#include "common/vector_math.hpp"
#include "common/worker_pool.hpp"
#include "analytics/monte_carlo.hpp"

namespace vm = quillon::common::vmath;
using quillon::common::Buffer;
using quillon::common::WorkerPool;
using quillon::common::Xoshiro256StarStar;
namespace pf = quillon::analytics;

namespace {

constexpr double kTolerance = 1e-14;

double relative_gap(double ours, double libm) {
  if (ours == libm) return 0.0;
  return std::fabs(ours - libm) / std::fabs(libm);
}

}  // namespace

TEST(log_matches_the_c_library_on_uniform_draws_and_edges) {
  Xoshiro256StarStar g = Xoshiro256StarStar::seeded(1);
  double worst = 0.0;
  for (int i = 0; i < 2'000'000; ++i) {
    const double u = std::max(g.uniform(), 1e-15);
    worst = std::max(worst, relative_gap(vm::log_positive(u), std::log(u)));
  }
  std::vector<double> edges = {1e-15, 0.5, 1.0 - 0x1.0p-53, 1.0 - 0x1.0p-52, 0.7071067811865475,
                               0.7071067811865476, 1.4142135623730951, 1.4142135623730950,
                               2.0, 1e300, std::numeric_limits<double>::min(), 3.0, 0.25};
  for (const double x : edges) worst = std::max(worst, relative_gap(vm::log_positive(x), std::log(x)));
  CHECK(worst < kTolerance);
  CHECK_EQ(vm::log_positive(1.0), 0.0);
}

TEST(cos_matches_the_c_library_including_next_to_its_zeros) {
  Xoshiro256StarStar g = Xoshiro256StarStar::seeded(2);
  double worst = 0.0;
  for (int i = 0; i < 2'000'000; ++i) {
    const double x = 6.283185307179586 * g.uniform();
    worst = std::max(worst, relative_gap(vm::cos_turn(x), std::cos(x)));
  }
  // Around pi/2 and 3pi/2 cos is tiny, so only an exact reduction keeps its relative error.
  for (const double centre : {1.5707963267948966, 4.71238898038469, 3.141592653589793,
                              6.283185307179586, 0.7853981633974483, 2.356194490192345}) {
    double x = centre;
    for (int k = 0; k < 200; ++k) x = std::nextafter(x, 0.0);
    for (int k = 0; k < 400; ++k, x = std::nextafter(x, 10.0)) {
      worst = std::max(worst, relative_gap(vm::cos_turn(x), std::cos(x)));
    }
  }
  worst = std::max(worst, relative_gap(vm::cos_turn(0.0), 1.0));
  CHECK(worst < kTolerance);
}

TEST(exp_batch_matches_the_c_library_inside_and_outside_the_fast_range) {
  Xoshiro256StarStar g = Xoshiro256StarStar::seeded(3);
  std::vector<double> x;
  for (int i = 0; i < 1'000'000; ++i) x.push_back(-2.0 + 4.0 * g.uniform());
  for (int i = 0; i < 200'000; ++i) x.push_back(-1400.0 + 2800.0 * g.uniform());
  for (const double e : {0.0, -0.0, 700.0, -700.0, std::nextafter(700.0, 800.0), 709.7, 710.0,
                         -745.0, -746.0, -720.0, 1e-300, -1e-300,
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    x.push_back(e);
  }
  std::vector<double> out(x.size());
  vm::exp_batch(x.data(), out.data(), x.size());
  double worst = 0.0;
  bool specials_exact = true;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = std::exp(x[i]);
    if (want == 0.0 || std::isinf(want) || want < std::numeric_limits<double>::min()) {
      specials_exact = specials_exact && out[i] == want;  // outside the range: libm itself
    } else {
      worst = std::max(worst, relative_gap(out[i], want));
    }
  }
  CHECK(worst < kTolerance);
  CHECK(specials_exact);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double r = 0.0;
  vm::exp_batch(&nan, &r, 1);
  CHECK(std::isnan(r));
}

namespace {

pf::MonteCarloInputs small_inputs(std::uint64_t paths) {
  pf::MonteCarloInputs in;
  in.returns = {Buffer<double>{0.01, -0.02, 0.03}, Buffer<double>{0.002, 0.0, -0.001}};
  in.weights = Buffer<double>{0.5, 0.5};
  in.correlation = {Buffer<double>{1.0, 0.0}, Buffer<double>{0.4, 1.0}};
  in.initial_value = 100.0;
  in.n_simulations = paths;
  in.horizon_days = 4;
  in.seed = 5;
  return in;
}

bool contains(const Buffer<double>& values, double v) {
  for (const double x : values) {
    if (x == v) return true;
  }
  return false;
}

}  // namespace

TEST(five_paths_on_four_workers_leave_the_last_chunk_empty) {
  // G = 2: chunks hold paths 0-1, 2-3, 4 and none.
  WorkerPool four(4);
  auto r = pf::simulate_portfolio_mc(small_inputs(5), four);
  CHECK(r.ok());
  if (!r.ok()) return;
  CHECK_EQ(r.value().final_values.size(), std::size_t{5});
  // Chunk 0 runs the unjumped stream, as a one-worker pool's only chunk does: its two paths
  // are the first two paths of a one-worker run.
  WorkerPool one(1);
  auto first_two = pf::simulate_portfolio_mc(small_inputs(2), one);
  CHECK(first_two.ok());
  if (!first_two.ok()) return;
  for (const double f : first_two.value().final_values) CHECK(contains(r.value().final_values, f));
  // And the same pool size repeats itself bit for bit.
  auto again = pf::simulate_portfolio_mc(small_inputs(5), four);
  CHECK(again.ok());
  if (again.ok()) {
    for (std::size_t i = 0; i < 5; ++i) {
      CHECK_EQ(again.value().final_values[i], r.value().final_values[i]);
    }
  }
}

TEST(more_workers_than_paths) {
  WorkerPool eight(8);
  auto r = pf::simulate_portfolio_mc(small_inputs(3), eight);
  CHECK(r.ok());
  if (r.ok()) {
    CHECK_EQ(r.value().final_values.size(), std::size_t{3});
    CHECK_EQ(r.value().percentile_paths[0].size(), std::size_t{5});
  }
}

TEST(jumped_stream_differs_and_seeding_is_the_mixed_chain) {
  // The words follow the description of the mixer literally; the first is SplitMix64's
  // first output, the later ones are not (the mixed value is carried on).
  const Xoshiro256StarStar g = Xoshiro256StarStar::seeded(0);
  quillon::common::SplitMix64 sm{0};
  CHECK_EQ(g.s[0], sm.next());
  CHECK(g.s[1] != sm.next());
  Xoshiro256StarStar a = g, b = g;
  b.jump();
  CHECK(a.next() != b.next());
}

TEST(cholesky_reports_a_zero_pivot_as_singular) {
  // Unreachable through the checked entry (a unit diagonal keeps every accepted pivot at
  // least an ulp of 1 above zero) but the factor keeps its own guard.
  auto r = pf::cholesky_lower({Buffer<double>{1e-32, 0.0}, Buffer<double>{0.0, 1.0}});
  CHECK(!r.ok());
  if (!r.ok()) {
    CHECK_EQ(r.error().message,
             std::string("correlation matrix is singular (zero pivot at asset 0); assets 1 and 0 "
                         "are perfectly collinear or a row is all zeros"));
  }
  pf::MonteCarloInputs in = small_inputs(3);
  in.correlation = {Buffer<double>{1e-32, 0.0}, Buffer<double>{0.0, 1.0}};
  CHECK(pf::check_monte_carlo_inputs(in).has_value());
}
