// The pairs runner's core: the rolling hedge ratio and its fallbacks, the refusals in their
// order, and a round trip whose numbers are exact in binary.
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "runners/pairs.hpp"

using namespace quillon;

namespace {

// n evenly spaced values from start; integer steps keep every value exact.
std::vector<double> ramp(std::size_t n, double start, double step) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

// PairsError is a variant; the visit pulls the message from whichever kind it holds.
std::string message(const runners::PairsError& e) {
  return std::visit([](const auto& which) { return which.message; }, e);
}

// One set of bars for both legs: each leg's close array is also copied into its open, high, low
// and volume, and both legs share the timestamps, so every leg array has the same length.
struct Run {
  std::vector<std::int64_t> ts;
  std::vector<double> c1, c2;
  std::vector<std::uint8_t> entries, exits;

  runners::PairsInputs inputs() const {
    runners::PairsInputs in;
    in.leg1_timestamps = in.leg2_timestamps = ts;
    in.leg1_open = in.leg1_high = in.leg1_low = in.leg1_volume = c1;
    in.leg2_open = in.leg2_high = in.leg2_low = in.leg2_volume = c2;
    in.leg1_close = c1;
    in.leg2_close = c2;
    in.entries = entries;
    in.exits = exits;
    return in;
  }
};

}  // namespace

// The window reaches back 20 bars: index 19 still falls back and 20 gives the slope, and false
// disables rolling even at 29; slopes of 0.05 and -2 both come back as 0.1 and 25 as 10, so the
// ratio is held between 0.1 and 10.
TEST(pairs_hedge_ratio) {
  const auto x = ramp(30, 10.0, 1.0);  // integers: every sum below is exact
  std::vector<double> triple(30), flat(30, 40.0), gentle(30), steep(30), falling(30);
  for (std::size_t i = 0; i < 30; ++i) {
    triple[i] = 3.0 * x[i];
    gentle[i] = 100.0 + 0.05 * x[i];
    steep[i] = 25.0 * x[i];
    falling[i] = 200.0 - 2.0 * x[i];
  }
  static const double fallback = 1.5;
  CHECK_EQ(runners::pairs_hedge_ratio(triple, x, 19, fallback, true), fallback);
  CHECK_EQ(runners::pairs_hedge_ratio(triple, x, 20, fallback, true), 3.0);
  CHECK_EQ(runners::pairs_hedge_ratio(triple, x, 29, fallback, false), fallback);
  CHECK_EQ(runners::pairs_hedge_ratio(gentle, x, 25, fallback, true), 0.1);
  CHECK_EQ(runners::pairs_hedge_ratio(steep, x, 25, fallback, true), 10.0);
  CHECK_EQ(runners::pairs_hedge_ratio(falling, x, 25, fallback, true), 0.1);
  // A constant second leg has no variance to divide by, so the fallback is returned.
  CHECK_EQ(runners::pairs_hedge_ratio(triple, flat, 25, fallback, true), fallback);
  auto with_nan = x;
  with_nan[5] = std::nan("");
  // At index 25 the window still holds the NaN at index 5.
  CHECK_EQ(runners::pairs_hedge_ratio(triple, with_nan, 25, fallback, true), fallback);
  // Once the NaN has left the window the slope is back: the sums are not carried over.
  CHECK_EQ(runners::pairs_hedge_ratio(triple, with_nan, 26, fallback, true), 3.0);
}

// Each block breaks one more input, which shows the order: direction is refused before the short
// leg2_close, and the entries count before the timestamps.
TEST(pairs_refusals_in_order) {
  Run r{{1, 2, 3, 4, 5}, ramp(5, 10, 1), ramp(5, 5, 1), {1, 0, 0, 0, 0}, {0, 0, 0, 0, 1}};
  {
    auto in = r.inputs();
    in.direction = 0;
    const std::vector<double> short_close(4, 1.0);
    in.leg2_close = short_close;
    auto out = runners::run_pairs_backtest(in);
    // CHECK returns whether it passed, so error() is read only on a failed run.
    if (CHECK(!out.ok()))
      CHECK_EQ(message(out.error()), std::string("direction must be 1 (long) or -1 (short), got 0"));
  }
  {
    auto in = r.inputs();
    const std::vector<std::uint8_t> short_entries(3, 0);
    in.entries = short_entries;
    auto out = runners::run_pairs_backtest(in);
    if (CHECK(!out.ok()))
      CHECK_EQ(message(out.error()),
               std::string("assertion `left == right` failed\n  left: 5\n right: 3"));
  }
  {
    auto in = r.inputs();
    const std::vector<std::int64_t> short_ts(2, 0);
    in.leg2_timestamps = short_ts;
    auto out = runners::run_pairs_backtest(in);
    if (CHECK(!out.ok()))
      CHECK_EQ(message(out.error()),
               std::string("leg2_timestamps has 2 elements but leg1_close has 5; every leg "
                           "array must cover all bars"));
  }
}

// The two legs are two trades, but the metrics count the pair as one trade; the first leg's pnl of
// 7,500 is half the pair's 15,000 combined gain.
TEST(pairs_round_trip) {
  // Cash 100,000, ratio 2, no fees: s1 = 1,000 at 50, s2 = 5,000 at 20; leg 1 gains 5,000,
  // the short leg 2 gains 10,000.
  Run r{{10, 20, 30}, {50, 50, 55}, {20, 20, 18}, {1, 0, 0}, {0, 0, 1}};
  auto in = r.inputs();
  in.hedge_ratio = 2.0;
  in.config.fees = 0.0;
  auto out = runners::run_pairs_backtest(in);
  // Stops before value() when the run failed, and before indexing trades when the count is wrong.
  if (!CHECK(out.ok())) return;
  const auto& res = out.value();
  if (!CHECK_EQ(res.trades.size(), std::size_t{2})) return;
  CHECK_EQ(res.trades[0].size, 1000.0);
  CHECK_EQ(res.trades[1].size, 5000.0);
  CHECK_EQ(res.trades[0].pnl, 7500.0);
  CHECK_EQ(res.trades[1].direction, std::int8_t{-1});
  CHECK_EQ(res.trades[1].symbol, std::string("PAIR_LEG2"));
  CHECK_EQ(res.equity[2], 115000.0);
  CHECK_EQ(res.metrics.total_trades, std::uint64_t{1});
  CHECK_EQ(res.metrics.winning_trades, std::uint64_t{1});
  CHECK_EQ(res.metrics.end_value, 115000.0);
}
