// Bar aggregation: finer records (bars or trade prints) into coarser bars through one of
// five builders (time, calendar, count, signed flow, Renko) behind one interface. Pure C++
// (no Python); failures are values of the indicator error family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bar.hpp"
#include "common/buffer.hpp"
#include "common/extrema.hpp"
#include "indicators/errors.hpp"

namespace quillon::data {

using indicators::Error;
template <class T>
using Result = indicators::Result<T>;

enum class BarUnit : std::uint8_t {
  Millisecond,
  Second,
  Minute,
  Hour,
  Day,
  Week,
  Month,
  Year,
  Tick,
  Volume,
  Value,
  Renko,
  TickImbalance,
  TickRuns,
  VolumeImbalance,
  VolumeRuns,
  ValueImbalance,
  ValueRuns,
};

// Exact, case-sensitive spellings ("m", "min", "minute", ...); nullopt for anything else.
std::optional<BarUnit> parse_bar_unit(std::string_view text);

struct BarSpec {
  std::uint32_t step;
  BarUnit unit;
};

// What every builder consumes. A finer bar has signed_volume 0; a trade has all four
// prices equal to its price, volume = size and signed_volume = buy minus sell volume.
struct SourceRecord {
  std::int64_t timestamp;  // ns since the Unix epoch, UTC
  double open, high, low, close, volume, signed_volume;
};

// What every builder emits.
using Bar = common::Bar;

namespace detail {

// The bar under construction.
struct PartialBar {
  double open, high, low, close, volume;

  static PartialBar start(const SourceRecord& r) {
    return {r.open, r.high, r.low, r.close, r.volume};
  }
  // Open is kept; high/low ignore NaN, and between equal values (0.0, -0.0) the bar's own
  // is kept, as the earliest of a window is in rolling_max / rolling_min; close is the
  // record's; volumes add.
  void merge(const SourceRecord& r) {
    high = common::max_ignoring_nan(high, r.high);
    low = common::min_ignoring_nan(low, r.low);
    close = r.close;
    volume = volume + r.volume;
  }
  Bar stamped(std::int64_t ts) const { return {ts, open, high, low, close, volume}; }
};

// The rows of aggregate_bars, which are all records: builders that can tell in advance
// how many consecutive rows go into one bar merge them column by column (merge_rows).
struct ColumnRows {
  const std::int64_t* timestamp;
  const double *open, *high, *low, *close, *volume;

  bool operator()(std::size_t i, SourceRecord& r) const {
    r = SourceRecord{timestamp[i], open[i], high[i], low[i], close[i], volume[i], 0.0};
    return true;
  }
};

// merge() of rows [i, j) in order, i < j: the high and low folded with max/min ignoring
// NaN, the last close, the volume summed left to right.
//
// When neither the bar so far nor any of the rows holds a NaN or a zero high or low, the
// fold's result does not depend on the order: without NaN the largest value wins, and two
// equal values other than +0.0 and -0.0 have the same bits. Then both columns are reduced
// two rows at a time in SSE2 registers, and the check for NaN and zeros rides along (|x| > 0
// is false exactly for those). Otherwise the rows are folded one at a time, as merge() does.
[[gnu::always_inline]] inline void fold_extremes_in_order(PartialBar& p, const ColumnRows& c,
                                                          std::size_t i, std::size_t j) {
  double hi = p.high, lo = p.low;
  for (std::size_t k = i; k < j; ++k) {
    hi = common::max_ignoring_nan(hi, c.high[k]);
    lo = common::min_ignoring_nan(lo, c.low[k]);
  }
  p.high = hi;
  p.low = lo;
}

[[gnu::always_inline]] inline void merge_rows(PartialBar& p, const ColumnRows& c, std::size_t i,
                                              std::size_t j) {
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d zero = _mm_setzero_pd();
  __m128d hi = _mm_set1_pd(p.high);
  __m128d lo = _mm_set1_pd(p.low);
  // All ones in a lane while every value seen there is neither NaN nor zero.
  __m128d fine = _mm_and_pd(_mm_cmplt_pd(zero, _mm_andnot_pd(sign, hi)),
                            _mm_cmplt_pd(zero, _mm_andnot_pd(sign, lo)));
  std::size_t k = i;
  for (; k + 2 <= j; k += 2) {
    const __m128d h = _mm_loadu_pd(c.high + k);
    const __m128d l = _mm_loadu_pd(c.low + k);
    hi = _mm_max_pd(hi, h);
    lo = _mm_min_pd(lo, l);
    fine = _mm_and_pd(fine, _mm_and_pd(_mm_cmplt_pd(zero, _mm_andnot_pd(sign, h)),
                                       _mm_cmplt_pd(zero, _mm_andnot_pd(sign, l))));
  }
  if (k < j) {  // the odd row in both lanes
    const __m128d h = _mm_load1_pd(c.high + k);
    const __m128d l = _mm_load1_pd(c.low + k);
    hi = _mm_max_pd(hi, h);
    lo = _mm_min_pd(lo, l);
    fine = _mm_and_pd(fine, _mm_and_pd(_mm_cmplt_pd(zero, _mm_andnot_pd(sign, h)),
                                       _mm_cmplt_pd(zero, _mm_andnot_pd(sign, l))));
  }
  if (_mm_movemask_pd(fine) == 3) {
    p.high = _mm_cvtsd_f64(_mm_max_sd(hi, _mm_unpackhi_pd(hi, hi)));
    p.low = _mm_cvtsd_f64(_mm_min_sd(lo, _mm_unpackhi_pd(lo, lo)));
  } else {
    fold_extremes_in_order(p, c, i, j);
  }
#else
  fold_extremes_in_order(p, c, i, j);
#endif
  p.close = c.close[j - 1];
  double v = p.volume;
  for (std::size_t k = i; k < j; ++k) v = v + c.volume[k];
  p.volume = v;
}

// One record through a builder's batch path (push_rows), so the streaming and array entry
// points share the same loop.
template <class Builder>
std::optional<Bar> push_one(Builder& builder, const SourceRecord& record) {
  std::optional<Bar> out;
  builder.push_rows(
      1,
      [&](std::size_t, SourceRecord& r) {
        r = record;
        return true;
      },
      [&](const Bar& b) { out = b; });
  return out;
}

// Fixed-width windows of width_ns, aligned at multiples of the width in local time
// (UTC + align_offset_ns) and stamped with the window end as a UTC instant. Any change of
// window closes the bar, an earlier one included: out-of-order records are not refused,
// they just cut the bar short.
class TimeBarBuilder {
 public:
  TimeBarBuilder(std::int64_t width_ns, std::int64_t align_offset_ns)
      : width_ns_(width_ns), align_offset_ns_(align_offset_ns) {}

  std::optional<Bar> push(const SourceRecord& record) { return push_one(*this, record); }
  std::optional<Bar> flush();
  std::optional<Bar> next_pending() { return std::nullopt; }

  std::int64_t width_ns() const { return width_ns_; }

  // push() for rows 0..n-1 in order: row(i, r) fills r and returns false for a row to
  // skip; emit(bar) receives each completed bar. The bar under construction lives in
  // locals, and a record inside the current window costs two comparisons on its local
  // time; window arithmetic (a division, 128-bit products) runs only when the window
  // changes, and not even the division when it moves to the adjacent one.
  template <class Row, class Emit>
  void push_rows(std::size_t n, Row&& row, Emit&& emit) {
    bool open = partial_.has_value();
    PartialBar p = open ? *partial_ : PartialBar{};
    std::int64_t w = open ? *window_ : 0;
    std::int64_t lo = local_lo_, hi = local_hi_;
    const std::int64_t offset = align_offset_ns_, width = width_ns_;
    SourceRecord r{};
    std::size_t i = 0;
    while (i < n) {
      if (open && lo != hi) {
        i = merge_window(row, i, n, lo, hi, offset, p, r);
        if (i == n) break;
      } else if (!row(i, r)) {
        ++i;
        continue;
      }
      ++i;
      // r left the current window (or no window is open, or its bounds do not fit).
      std::int64_t local;
      const bool fits = !__builtin_add_overflow(r.timestamp, offset, &local);
      std::int64_t next;
      // The adjacent window: hi <= local < hi + width, tested as local - width < hi, which
      // cannot overflow once local >= hi (local - width >= hi - width = lo).
      if (open && fits && lo != hi && local >= hi && local - width < hi) {
        next = w + 1;
      } else {
        next = window_of(r.timestamp);
        if (open && next == w) {  // the current window, beyond 64-bit local bounds
          p.merge(r);
          continue;
        }
      }
      if (open) emit(p.stamped(window_end(w)));
      p = PartialBar::start(r);
      open = true;
      w = next;
      local_bounds(w, lo, hi);
    }
    if (open) {
      partial_ = p;
      window_ = w;
    }
    local_lo_ = lo;
    local_hi_ = hi;
  }

 private:
  // The hot loop: merges rows from i on while they fall in [lo, hi) of local time and
  // returns the index of the first row that does not (r then holds it), or n. A function
  // of its own, without calls inside, so the bar stays in registers instead of being
  // spilled around the window arithmetic of the caller.
  template <class Row>
  [[gnu::noinline]] static std::size_t merge_window(Row& row, std::size_t i, std::size_t n,
                                                    std::int64_t lo, std::int64_t hi,
                                                    std::int64_t offset, PartialBar& bar,
                                                    SourceRecord& r) {
    if constexpr (std::is_same_v<std::remove_cvref_t<Row>, ColumnRows>) {
      const std::size_t j = window_run(row.timestamp, i, n, lo, hi, offset);
      if (j > i) merge_rows(bar, row, i, j);
      if (j < n) row(j, r);
      return j;
    }
    PartialBar p = bar;
    for (; i < n; ++i) {
      if (!row(i, r)) continue;
      std::int64_t local;
      if (__builtin_add_overflow(r.timestamp, offset, &local) || local < lo || local >= hi) {
        break;
      }
      p.merge(r);
    }
    bar = p;
    return i;
  }

  // The end of the run of rows from i whose local time (timestamp + offset, without
  // wrapping) lies in [lo, hi): the row where merge_window's row loop stops. The bounds
  // are moved to UTC once, so each row costs a subtraction and one unsigned comparison.
  static std::size_t window_run(const std::int64_t* ts, std::size_t i, std::size_t n,
                                std::int64_t lo, std::int64_t hi, std::int64_t offset) {
    __extension__ typedef __int128 wide;
    constexpr wide min64 = std::numeric_limits<std::int64_t>::min();
    constexpr wide max64 = std::numeric_limits<std::int64_t>::max();
    wide first = static_cast<wide>(lo) - offset;
    wide last = static_cast<wide>(hi) - 1 - offset;
    if (first < min64) first = min64;
    if (last > max64) last = max64;
    if (first > last) return i;
    const auto base = static_cast<std::uint64_t>(static_cast<std::int64_t>(first));
    const std::uint64_t span =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(last)) - base;
    auto inside = [&](std::size_t k) {
      return static_cast<std::uint64_t>(ts[k]) - base <= span;
    };
    std::size_t j = i;
    for (; j + 4 <= n; j += 4) {
      if (!(inside(j) & inside(j + 1) & inside(j + 2) & inside(j + 3))) break;
    }
    while (j < n && inside(j)) ++j;
    return j;
  }

  // floor((timestamp + offset) / width), exact for every 64-bit input.
  std::int64_t window_of(std::int64_t timestamp) const;
  // The window's end as a UTC instant, clamped to the 64-bit range.
  std::int64_t window_end(std::int64_t window) const;
  // [lo, hi) of the window in local time; lo == hi when that does not fit 64 bits, which
  // sends every record through the exact path.
  void local_bounds(std::int64_t window, std::int64_t& lo, std::int64_t& hi) const;

  std::int64_t width_ns_;
  std::int64_t align_offset_ns_;
  std::optional<std::int64_t> window_;
  std::optional<PartialBar> partial_;
  std::int64_t local_lo_ = 0;
  std::int64_t local_hi_ = 0;
};

// Month or year buckets of `step` units counted from January of year 0 (step 3 months
// gives calendar quarters), in local time, stamped with the next bucket's first instant.
class CalendarBarBuilder {
 public:
  CalendarBarBuilder(BarSpec spec, std::int64_t align_offset_ns)
      : spec_(spec), align_offset_ns_(align_offset_ns) {}
  std::optional<Bar> push(const SourceRecord& r);
  std::optional<Bar> flush();
  std::optional<Bar> next_pending() { return std::nullopt; }

 private:
  std::int64_t bucket_end(std::int64_t bucket) const;

  BarSpec spec_;
  std::int64_t align_offset_ns_;
  std::optional<std::int64_t> window_;
  std::optional<PartialBar> partial_;
};

// A bar per `step` records, or once accumulated volume / value reaches the threshold.
class CountBarBuilder {
 public:
  enum class Threshold : std::uint8_t { Ticks, Volume, Value };
  CountBarBuilder(Threshold kind, std::uint64_t count, double amount)
      : kind_(kind), count_(count), amount_(amount) {}

  std::optional<Bar> push(const SourceRecord& record) { return push_one(*this, record); }
  std::optional<Bar> flush();
  std::optional<Bar> next_pending() { return std::nullopt; }

  // push() for rows 0..n-1 in order (row and emit as for the time builder).
  template <class Row, class Emit>
  void push_rows(std::size_t n, Row&& row, Emit&& emit) {
    State st{partial_.has_value(), partial_ ? *partial_ : PartialBar{}, ticks_, accumulated_,
             last_ts_};
    std::size_t i = 0;
    while (i < n) {
      i = fill_bar(row, i, n, st);
      if (i == n && !st.complete) break;
      // The excess beyond the threshold is not carried into the next bar.
      st.complete = false;
      st.ticks = 0;
      st.accumulated = 0.0;
      st.open = false;
      emit(st.bar.stamped(st.last_ts));
    }
    partial_.reset();
    if (st.open) partial_ = st.bar;
    ticks_ = st.ticks;
    accumulated_ = st.accumulated;
    last_ts_ = st.last_ts;
  }

 private:
  struct State {
    bool open;
    PartialBar bar;
    std::uint64_t ticks;
    double accumulated;
    std::int64_t last_ts;
    bool complete = false;
  };

  // Merges rows from i on until one completes the bar (complete set, returns the index
  // after it) or the rows run out (returns n). Kept free of calls so the bar stays in
  // registers.
  template <class Row>
  [[gnu::noinline]] std::size_t fill_bar(Row& row, std::size_t i, std::size_t n,
                                         State& state) const {
    State st = state;
    if constexpr (std::is_same_v<std::remove_cvref_t<Row>, ColumnRows>) {
      // A tick count says where the bar ends before any row is read.
      if (kind_ == Threshold::Ticks && i < n) {
        const std::uint64_t room = st.ticks < count_ ? count_ - st.ticks : 1;
        const std::size_t j = n - i < room ? n : i + static_cast<std::size_t>(room);
        std::size_t k = i;
        if (!st.open) {
          SourceRecord r{};
          row(k++, r);
          st.bar = PartialBar::start(r);
          st.open = true;
        }
        if (k < j) merge_rows(st.bar, row, k, j);
        st.ticks += j - i;
        st.last_ts = row.timestamp[j - 1];
        st.complete = st.ticks >= count_;
        state = st;
        return j;
      }
    }
    SourceRecord r{};
    while (i < n) {
      if (!row(i++, r)) continue;
      if (st.open) {
        st.bar.merge(r);
      } else {
        st.bar = PartialBar::start(r);
        st.open = true;
      }
      ++st.ticks;
      st.last_ts = r.timestamp;
      if (kind_ == Threshold::Ticks) {
        st.complete = st.ticks >= count_;
      } else {
        st.accumulated =
            st.accumulated + (kind_ == Threshold::Volume ? r.volume : r.volume * r.close);
        st.complete = st.accumulated >= amount_;  // a NaN accumulation never completes
      }
      if (st.complete) break;
    }
    state = st;
    return i;
  }

  Threshold kind_;
  std::uint64_t count_;  // Ticks
  double amount_;        // Volume, Value
  std::uint64_t ticks_ = 0;
  double accumulated_ = 0.0;
  std::int64_t last_ts_ = 0;
  std::optional<PartialBar> partial_;
};

// Signed-flow bars: buy and sell magnitude (ticks, volume or value) accumulate per bar;
// a bar closes once the imbalance |buy - sell| or the longer run max(buy, sell) reaches
// the threshold. Direction comes from the signed volume, or the tick rule when unknown.
class FlowBarBuilder {
 public:
  enum class Magnitude : std::uint8_t { Tick, Volume, Value };
  enum class Rule : std::uint8_t { Imbalance, Runs };
  FlowBarBuilder(Magnitude magnitude, Rule rule, double threshold)
      : magnitude_(magnitude), rule_(rule), threshold_(threshold) {}
  std::optional<Bar> push(const SourceRecord& r);
  std::optional<Bar> flush();
  std::optional<Bar> next_pending() { return std::nullopt; }

 private:
  Magnitude magnitude_;
  Rule rule_;
  double threshold_;
  std::optional<PartialBar> partial_;
  double buy_ = 0.0;
  double sell_ = 0.0;
  std::optional<double> prev_close_;  // kept across bars and flushes
  double prev_sign_ = 1.0;
  std::int64_t last_ts_ = 0;
};

// Renko bricks of a fixed size from the close. One record can complete many bricks; they
// queue up and leave one per push / next_pending / flush call.
class RenkoBarBuilder {
 public:
  // Bricks built by one push; a larger move re-anchors instead of building the rest.
  static constexpr std::uint64_t max_bricks_per_push = 10'000;

  explicit RenkoBarBuilder(double brick) : brick_(brick) {}
  std::optional<Bar> push(const SourceRecord& r);
  std::optional<Bar> flush() { return pop(); }
  std::optional<Bar> next_pending() { return pop(); }

 private:
  std::optional<Bar> pop();

  double brick_;
  std::optional<double> anchor_;
  std::deque<Bar> pending_;
};

}  // namespace detail

// One builder of any kind, chosen once from (step, unit).
class BarBuilder {
 public:
  using Any = std::variant<detail::TimeBarBuilder, detail::CalendarBarBuilder,
                           detail::CountBarBuilder, detail::FlowBarBuilder,
                           detail::RenkoBarBuilder>;

  // Checks, in this order: the unit string, step >= 1, then the builder's own parameters
  // (a time width that fits signed 64-bit nanoseconds, a finite Renko brick).
  static Result<BarBuilder> make(std::uint32_t step, std::string_view unit,
                                 std::int64_t tz_offset_ns, double brick_size);

  std::optional<Bar> push(const SourceRecord& r) {
    return std::visit([&](auto& b) { return b.push(r); }, any_);
  }
  std::optional<Bar> flush() {
    return std::visit([](auto& b) { return b.flush(); }, any_);
  }
  std::optional<Bar> next_pending() {
    return std::visit([](auto& b) { return b.next_pending(); }, any_);
  }
  // Runs f on the concrete builder, so a loop over many records dispatches once.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), any_);
  }

 private:
  explicit BarBuilder(Any any) : any_(std::move(any)) {}
  Any any_;
};

// The streaming aggregator: one builder, fed a record at a time. Usable again after flush.
class BarAggregator {
 public:
  static Result<BarAggregator> make(std::uint32_t step, std::string_view unit,
                                    std::int64_t tz_offset_ns, double brick_size);

  std::optional<Bar> push_bar(std::int64_t timestamp, double open, double high, double low,
                              double close, double volume) {
    return builder_.push({timestamp, open, high, low, close, volume, 0.0});
  }
  std::optional<Bar> push_trade(std::int64_t timestamp, double price, double size,
                                double signed_size) {
    return builder_.push({timestamp, price, price, price, price, size, signed_size});
  }
  std::optional<Bar> next_pending() { return builder_.next_pending(); }
  std::optional<Bar> flush() { return builder_.flush(); }

 private:
  explicit BarAggregator(BarBuilder b) : builder_(std::move(b)) {}
  BarBuilder builder_;
};

// Emitted bars as columns, in emission order.
struct BarColumns {
  common::Buffer<std::int64_t> timestamps;
  common::Buffer<double> open, high, low, close, volume;
};

// Every row pushed in order (draining held-back bars after each), then one flush.
Result<BarColumns> aggregate_bars(std::span<const std::int64_t> timestamps,
                                  std::span<const double> open, std::span<const double> high,
                                  std::span<const double> low, std::span<const double> close,
                                  std::span<const double> volume, std::uint32_t step,
                                  std::string_view unit, std::int64_t tz_offset_ns,
                                  double brick_size);

// Rows with ltp > 0 become trade prints of size |buy| + |sell| and signed size
// |buy| - |sell| (the tick feed's rule); all others are skipped.
Result<BarColumns> bars_from_ticks(std::span<const std::int64_t> timestamps,
                                   std::span<const double> ltp,
                                   std::span<const double> buy_qty_delta,
                                   std::span<const double> sell_qty_delta, std::uint32_t step,
                                   std::string_view unit, std::int64_t tz_offset_ns,
                                   double brick_size);

}  // namespace quillon::data
