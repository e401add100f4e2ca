// The recorder of a run: the marks of each bar, the figures kept as the series grow, the
// block path of the array loop and the trade-return statistics. Expected values come from
// plain loops over the formulas written here, never from the recorder itself.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/random.hpp"
#include "core/recorder.hpp"
#include "metrics/metrics.hpp"

using namespace quillon;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// What the three series must hold, from the formulas: the peak starts at the initial capital
// and only a larger equity raises it (a NaN compares false and leaves it); drawdown is
// (peak - equity) / peak * 100; the return is on the previous marked equity, 0 for the first
// mark and after a zero equity.
struct Series {
  std::vector<double> equity, drawdown, returns;
  double peak;
};

Series expected_series(double initial, const std::vector<double>& equity) {
  Series s{equity, {}, {}, initial};
  for (std::size_t i = 0; i < equity.size(); ++i) {
    const double e = equity[i];
    if (e > s.peak) s.peak = e;
    s.drawdown.push_back((s.peak - e) / s.peak * 100.0);
    if (i == 0 || equity[i - 1] == 0.0) {
      s.returns.push_back(0.0);
    } else {
      s.returns.push_back((e - equity[i - 1]) / equity[i - 1]);
    }
  }
  return s;
}

// The figures of the first n marks, from their definitions: the deepest drawdown (0 when
// none; NaN never counts), the longest and the current run of bars under water (drawdown
// above 0; a NaN ends a run), and over the non-NaN returns their count, sum, the sum of the
// squared negative ones, and the sums of the positive ones and of the negative ones' sizes.
metrics::SeriesFigures expected_figures(const Series& s, std::size_t n) {
  metrics::SeriesFigures f;
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dd = s.drawdown[i];
    if (dd > f.max_drawdown) f.max_drawdown = dd;
    run = dd > 0.0 ? run + 1 : 0;
    if (run > f.longest_under_water) f.longest_under_water = run;
    const double r = s.returns[i];
    if (std::isnan(r)) continue;
    ++f.returns;
    f.sum += r;
    if (r < 0.0) {
      f.downside += r * r;
      f.losses += -r;
    }
    if (r > 0.0) f.gains += r;
  }
  f.under_water = run;
  return f;
}

void check_figures(const metrics::SeriesFigures& got, const metrics::SeriesFigures& want) {
  CHECK_EQ(got.returns, want.returns);
  CHECK_EQ(got.sum, want.sum);
  CHECK_EQ(got.downside, want.downside);
  CHECK_EQ(got.gains, want.gains);
  CHECK_EQ(got.losses, want.losses);
  CHECK_EQ(got.max_drawdown, want.max_drawdown);
  CHECK_EQ(got.longest_under_water, want.longest_under_water);
  CHECK_EQ(got.under_water, want.under_water);
}

template <class Buf>
void check_series(const Buf& got, const std::vector<double>& want, const char* what) {
  CONTEXT(what);
  if (!CHECK_EQ(got.size(), want.size())) return;
  for (std::size_t i = 0; i < want.size(); ++i) {
    CONTEXT("bar ", i);
    CHECK_EQ(got[i], want[i]);
  }
}

common::Bar bar_at(std::size_t i, double close) {
  const double c = close;
  return {static_cast<std::int64_t>(1'000 + 60 * i), c, c, c, c, 1.0};
}

struct Path {
  const char* why;
  double initial;
  std::vector<double> equity;
};

const std::vector<Path>& paths() {
  static const std::vector<Path> all = {
      {"a new peak, a fall under water, a recovery past the old peak", 100000.0,
       {100000.0, 101000.0, 99000.0, 98000.0, 101000.0, 102000.0, 90000.0, 90000.0}},
      {"the first mark already below the initial capital: under water from bar 0", 1000.0,
       {990.0, 995.0, 1000.0, 1000.5}},
      {"a zero equity: no return on it, the next one is 0 too", 100.0,
       {100.0, 0.0, 50.0, 0.0, 0.0, 25.0}},
      {"a negative zero counts as zero", 100.0, {-0.0, 10.0, -0.0, -0.0}},
      {"a NaN equity: NaN drawdown and returns, the peak stays", 100.0,
       {100.0, NaN, 110.0, 90.0, NaN, NaN, 120.0}},
      {"negative and infinite equity", 50.0, {50.0, -10.0, 20.0, inf, 10.0}},
      {"binary fractions that do not divide evenly", 0.1, {0.3, 0.1, 0.7, 0.2, 0.30000000000000004}},
      {"no marks at all", 100.0, {}},
  };
  return all;
}

// A random walk of `n` equities from `initial` with occasional zeros and NaNs.
std::vector<double> walk(std::uint64_t seed, std::size_t n, double initial) {
  common::SplitMix64 g{seed};
  std::vector<double> out;
  double e = initial;
  for (std::size_t i = 0; i < n; ++i) {
    e *= 1.0 + (g.uniform() - 0.5) * 0.04;
    const double u = g.uniform();
    out.push_back(u < 0.01 ? 0.0 : u < 0.02 ? NaN : e);
  }
  return out;
}

}  // namespace

TEST(equity_before_the_first_mark_is_the_initial_capital) {
  core::Recorder rec(12345.5, true, 4);
  CHECK(!rec.marked());
  CHECK_EQ(rec.equity(), 12345.5);
  CHECK_EQ(rec.peak(), 12345.5);
  check_figures(rec.figures(), metrics::SeriesFigures{});
  CHECK_EQ(rec.equity_series().size(), std::size_t{0});
  // The first mark replaces it even when that mark is 0 or NaN.
  rec.mark(0, bar_at(0, 1.0), 0.0);
  CHECK(rec.marked());
  CHECK_EQ(rec.equity(), 0.0);
  rec.mark(1, bar_at(1, 1.0), NaN);
  CHECK_EQ(rec.equity(), NaN);
}

TEST(marks_bar_by_bar) {
  for (const Path& path : paths()) {
    CONTEXT(path.why);
    const Series want = expected_series(path.initial, path.equity);
    core::Recorder rec(path.initial, true, 0);
    for (std::size_t i = 0; i < path.equity.size(); ++i) {
      CONTEXT("bar ", i);
      const common::Bar bar = bar_at(i, 7.0 + static_cast<double>(i));
      const core::Mark m = rec.mark(i, bar, path.equity[i]);
      CHECK_EQ(m.drawdown, want.drawdown[i]);
      CHECK_EQ(m.ret, want.returns[i]);
      CHECK_EQ(rec.equity(), path.equity[i]);
      CHECK_EQ(rec.last_idx(), std::uint64_t{i});
      CHECK_EQ(rec.last_bar().timestamp, bar.timestamp);
      CHECK_EQ(rec.last_bar().close, bar.close);
      // Kept as the series grow: after every mark, the figures of the marks so far.
      check_figures(rec.figures(), expected_figures(want, i + 1));
    }
    CHECK_EQ(rec.peak(), want.peak);
    check_series(rec.equity_series(), want.equity, "equity");
    check_series(rec.drawdown_series(), want.drawdown, "drawdown");
    check_series(rec.return_series(), want.returns, "returns");
    // The running figures are the ones the metrics would compute from the whole series.
    check_figures(rec.figures(), metrics::summarize(rec.drawdown_series(), rec.return_series()));
    const auto ts = rec.take_timestamps();
    if (CHECK_EQ(ts.size(), path.equity.size())) {
      for (std::size_t i = 0; i < ts.size(); ++i) CHECK_EQ(ts[i], bar_at(i, 0.0).timestamp);
    }
  }
}

TEST(timestamps_are_kept_only_when_asked_for) {
  core::Recorder rec(100.0, false, 3);
  rec.mark(0, bar_at(0, 1.0), 100.0);
  const std::int64_t ts[] = {5, 6};
  double* eq = rec.append_block(2, ts);
  eq[0] = 101.0;
  eq[1] = 102.0;
  rec.mark_block(0, 2);
  CHECK_EQ(rec.take_timestamps().size(), std::size_t{0});
  CHECK_EQ(rec.take_equity().size(), std::size_t{3});
}

// One way of cutting a run into blocks: the size of each block and, inside each, the points
// at which mark_block is called again (the loop may mark a block in several stretches).
struct Cut {
  const char* why;
  std::vector<std::size_t> blocks;  // clipped to what is left; one block takes the rest
  std::vector<std::size_t> stretch;  // mark_block boundaries inside each block, clipped
  bool single_marks_between = false;  // mark() one bar between blocks
};

TEST(block_path_is_bit_identical_to_marking_bar_by_bar) {
  std::vector<Path> all = paths();
  all.push_back({"a long random walk with zeros and NaNs", 100000.0, walk(7, 1000, 100000.0)});
  all.push_back({"a random walk from a small capital", 3.0, walk(99, 257, 3.0)});
  const Cut cuts[] = {
      {"one block, one stretch", {0}, {}},
      {"blocks of one bar", std::vector<std::size_t>(1000, 1), {}},
      {"uneven blocks, empty ones among them", {3, 0, 7, 64, 0, 1, 200}, {}},
      {"blocks marked in stretches", {10, 100, 33}, {1, 4, 5}},
      {"blocks with single marks between them", {5, 17, 64}, {2}, true},
  };
  for (const Path& path : all) {
    CONTEXT(path.why);
    const std::size_t n = path.equity.size();
    core::Recorder by_bar(path.initial, true, n);
    for (std::size_t i = 0; i < n; ++i) by_bar.mark(i, bar_at(i, 1.0 + 0.5 * double(i)), path.equity[i]);
    for (const Cut& cut : cuts) {
      CONTEXT(cut.why);
      core::Recorder rec(path.initial, true, 0);
      std::size_t i = 0;
      for (std::size_t b = 0; i < n || b < cut.blocks.size(); ++b) {
        const std::size_t size = b < cut.blocks.size() ? std::min(cut.blocks[b], n - i) : n - i;
        std::vector<std::int64_t> ts;
        for (std::size_t k = 0; k < size; ++k) ts.push_back(bar_at(i + k, 0.0).timestamp);
        double* eq = rec.append_block(size, ts.data());
        for (std::size_t k = 0; k < size; ++k) eq[k] = path.equity[i + k];
        std::size_t lo = 0;
        for (std::size_t at : cut.stretch) {
          if (at <= lo || at >= size) continue;
          rec.mark_block(lo, at);
          lo = at;
        }
        rec.mark_block(lo, size);
        i += size;
        if (size > 0) rec.set_last_bar(i - 1, bar_at(i - 1, 1.0 + 0.5 * double(i - 1)));
        if (cut.single_marks_between && i < n) {
          rec.mark(i, bar_at(i, 1.0 + 0.5 * double(i)), path.equity[i]);
          ++i;
        }
      }
      if (!CHECK_EQ(i, n)) continue;
      check_series(rec.equity_series(), std::vector<double>(by_bar.equity_series().begin(), by_bar.equity_series().end()), "equity");
      check_series(rec.drawdown_series(), std::vector<double>(by_bar.drawdown_series().begin(), by_bar.drawdown_series().end()), "drawdown");
      check_series(rec.return_series(), std::vector<double>(by_bar.return_series().begin(), by_bar.return_series().end()), "returns");
      check_figures(rec.figures(), by_bar.figures());
      CHECK_EQ(rec.marked(), by_bar.marked());
      CHECK_EQ(rec.peak(), by_bar.peak());
      CHECK_EQ(rec.equity(), by_bar.equity());
      CHECK_EQ(rec.last_idx(), by_bar.last_idx());
      CHECK_EQ(rec.last_bar().timestamp, by_bar.last_bar().timestamp);
      CHECK_EQ(rec.last_bar().close, by_bar.last_bar().close);
      const auto ts = rec.take_timestamps();
      const auto want_ts = core::Recorder(by_bar).take_timestamps();
      if (CHECK_EQ(ts.size(), want_ts.size())) {
        for (std::size_t k = 0; k < ts.size(); ++k) CHECK_EQ(ts[k], want_ts[k]);
      }
    }
    // And both are the formulas' series, so neither path can drift with the other.
    const Series want = expected_series(path.initial, path.equity);
    check_series(by_bar.drawdown_series(), want.drawdown, "drawdown by bar");
    check_series(by_bar.return_series(), want.returns, "returns by bar");
    check_figures(by_bar.figures(), expected_figures(want, n));
  }
}

TEST(drawdown_after_raises_the_peak_first) {
  static const struct {
    double peak, equity, new_peak, drawdown;
  } cases[] = {
      {100.0, 90.0, 100.0, (100.0 - 90.0) / 100.0 * 100.0},
      {100.0, 120.0, 120.0, 0.0},
      {100.0, 100.0, 100.0, 0.0},
      {100.0, NaN, 100.0, NaN},
      {0.3, 0.1, 0.3, (0.3 - 0.1) / 0.3 * 100.0},
      {100.0, -50.0, 100.0, (100.0 - -50.0) / 100.0 * 100.0},
  };
  for (const auto& c : cases) {
    CONTEXT("peak ", c.peak, " equity ", c.equity);
    double peak = c.peak;
    CHECK_EQ(core::drawdown_after(peak, c.equity), c.drawdown);
    CHECK_EQ(peak, c.new_peak);
  }
}

TEST(mark_state_returns) {
  // The state alone, as the kernel's drawdown latch and the session's portfolio marks use it.
  core::MarkState s;
  s.peak = 10.0;
  const double eq[] = {8.0, 0.0, 4.0, 6.0, NaN, 6.0};
  const double ret[] = {0.0, (0.0 - 8.0) / 8.0, 0.0, (6.0 - 4.0) / 4.0, NaN, NaN};
  const double dd[] = {(10.0 - 8.0) / 10.0 * 100.0, 100.0, (10.0 - 4.0) / 10.0 * 100.0,
                       (10.0 - 6.0) / 10.0 * 100.0, NaN, (10.0 - 6.0) / 10.0 * 100.0};
  for (std::size_t i = 0; i < std::size(eq); ++i) {
    CONTEXT("mark ", i);
    const core::Mark m = s.advance(eq[i]);
    CHECK_EQ(m.ret, ret[i]);
    CHECK_EQ(m.drawdown, dd[i]);
    CHECK(s.marked);
    CHECK_EQ(s.last, eq[i]);
  }
}

// Each runner's row of the marking rule, on paths through every guard: a peak starting at 0
// with a zero and a negative equity to return on, and a NaN starting peak (a NaN capital).
// The expected marks are worked by hand from each runner's documented rule.
template <metrics::MarkingRule R>
std::vector<metrics::Mark> marks_of(double start_peak, const std::vector<double>& equity) {
  metrics::Marker<R> marker{.peak = start_peak};
  std::vector<metrics::Mark> out;
  for (const double e : equity) out.push_back(marker.advance(e));
  return out;
}

TEST(marking_rows_guard_as_documented) {
  const std::vector<double> through_zero = {0.0, -4.0, 0.0, 2.0, 1.0};  // peaks 0 0 0 2 2
  const std::vector<double> after_nan = {5.0, 3.0};
  // Unguarded: 0/0 and 4/0 as drawdowns, -4/0, 4/-4 and 2/0 as returns.
  const std::vector<double> dd_divided = {NaN, inf, NaN, 0.0, 50.0};
  const std::vector<double> dd_guarded = {0.0, 0.0, 0.0, 0.0, 50.0};
  const std::vector<double> ret_divided = {0.0, -inf, -1.0, inf, -0.5};
  const std::vector<double> ret_unless_zero = {0.0, 0.0, -1.0, 0.0, -0.5};
  const std::vector<double> ret_unless_not_positive = {0.0, 0.0, 0.0, 0.0, -0.5};
  // After a NaN start: a peak raised only by a larger equity stays NaN; a NaN-ignoring max
  // takes the first equity.
  const std::vector<double> nan_stays_divided = {NaN, NaN};
  const std::vector<double> nan_stays_guarded = {0.0, 0.0};
  const std::vector<double> nan_gives_way = {0.0, 40.0};
  using Marks = std::vector<metrics::Mark> (*)(double, const std::vector<double>&);
  const struct {
    const char* row;
    Marks marks;
    const std::vector<double>& drawdown;
    const std::vector<double>& returns;
    const std::vector<double>& nan_start_drawdown;
  } rows[] = {
      {"recorder", marks_of<metrics::marking::recorder>, dd_divided, ret_unless_zero,
       nan_stays_divided},
      {"shared capital", marks_of<metrics::marking::shared_capital>, dd_guarded,
       ret_unless_zero, nan_stays_guarded},
      {"basket", marks_of<metrics::marking::basket>, dd_divided, ret_divided, nan_gives_way},
      {"multi", marks_of<metrics::marking::multi>, dd_divided, ret_divided, nan_stays_divided},
      {"spreads", marks_of<metrics::marking::spreads>, dd_guarded, ret_unless_not_positive,
       nan_gives_way},
      {"tick", marks_of<metrics::marking::tick>, dd_guarded, ret_unless_not_positive,
       nan_stays_guarded},
  };
  for (const auto& r : rows) {
    CONTEXT(r.row);
    const std::vector<metrics::Mark> got = r.marks(0.0, through_zero);
    for (std::size_t i = 0; i < got.size(); ++i) {
      CONTEXT("mark ", i);
      CHECK_EQ(got[i].drawdown, r.drawdown[i]);
      CHECK_EQ(got[i].ret, r.returns[i]);
    }
    const std::vector<metrics::Mark> after = r.marks(NaN, after_nan);
    for (std::size_t i = 0; i < after.size(); ++i) {
      CONTEXT("after a NaN start, mark ", i);
      CHECK_EQ(after[i].drawdown, r.nan_start_drawdown[i]);
    }
  }
}

TEST(trade_return_statistics) {
  static const struct {
    const char* why;
    std::vector<double> returns;
  } cases[] = {
      {"none", {}},
      {"wins, losses and a flat trade", {0.05, -0.02, 0.0, 0.1, -0.07, 0.013}},
      {"all losses", {-0.01, -0.3, -0.0001}},
      {"one trade", {0.25}},
      {"a negative zero counts as neither", {-0.0, 0.5}},
  };
  for (const auto& c : cases) {
    CONTEXT(c.why);
    core::Recorder rec(100.0, false, 0);
    for (double r : c.returns) rec.add_trade_return(r);
    const core::TradeStats& st = rec.trade_stats();
    std::uint64_t wins = 0, losses = 0;
    double win_sum = 0.0, loss_sum = 0.0, down_sq = 0.0, sum = 0.0;
    for (double r : c.returns) {
      sum += r;
      if (r > 0.0) {
        ++wins;
        win_sum += r;
      }
      if (r < 0.0) {
        ++losses;
        loss_sum += r;
        down_sq += r * r;
      }
    }
    const std::size_t n = c.returns.size();
    CHECK_EQ(st.count, std::uint64_t{n});
    CHECK_EQ(st.win_count, wins);
    CHECK_EQ(st.win_sum, win_sum);
    CHECK_EQ(st.loss_count, losses);
    CHECK_EQ(st.loss_sum, loss_sum);
    CHECK_EQ(st.downside_sq_sum, down_sq);
    // Mean and squared deviations are kept by a running update, so they agree with the
    // two-pass figures to rounding only.
    const double mean = n ? sum / static_cast<double>(n) : 0.0;
    double m2 = 0.0;
    for (double r : c.returns) m2 += (r - mean) * (r - mean);
    CHECK_NEAR(st.mean, mean, 1e-15);
    CHECK_NEAR(st.m2, m2, 1e-15);
  }
}
