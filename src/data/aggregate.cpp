// The five bar builders and the two array entry points. Window arithmetic is done in
// 128 bits where a timestamp plus an offset, or a window end, can leave the signed 64-bit
// nanosecond range; stamps that cannot be represented are clamped to it.
#include "data/aggregate.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/extrema.hpp"
#include "common/time.hpp"

namespace quillon::data {
namespace {

__extension__ typedef __int128 i128;

constexpr std::int64_t ns_per_day = common::kNsPerDay;
using common::floor_div;
// (timestamp + offset) / width, floored, exact for every 64-bit input.
constexpr auto local_index = common::floor_div_offset;

// Narrows a 128-bit stamp to the signed 64-bit range, saturating rather than wrapping; for
// example, a window end of 2^63 comes back as INT64_MAX, and anything below INT64_MIN comes back
// as INT64_MIN.
std::int64_t clamp_ns(i128 v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<std::int64_t>(v);
}

// Proleptic Gregorian calendar <-> days since 1970-01-01, by 400-year eras (146,097 days)
// with years starting in March so the leap day falls at the end.
struct YearMonth {
  std::int64_t year;
  std::int64_t month;  // 1..12
};

// Traced for days = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, so month
// = 1 and year = 369 + 1600 + 1 = 1970. The divisions by 1460, 36524 and 146096 take the era's
// leap days out before dividing by 365. The final +1 moves January and February into the next
// civil year, because the computed year starts in March.
YearMonth year_month_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;  // days since 0000-03-01
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                  // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // March = 0
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month};
}

// The inverse of year_month_from_days for day 1 of a month. January and February count as months
// 10 and 11 of the previous March-based year. For example, (1970, 1) gives y = 1969, era = 4, yoe
// = 369, doy = 306, doe = 135080, and the result is 584388 + 135080 - 719468 = 0.
std::int64_t days_from_first_of_month(std::int64_t year, std::int64_t month) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

// Gives fixed lengths only for the time units. Every other unit falls to 0, and make() asks only
// for the six fixed units.
std::int64_t unit_length_ns(BarUnit u) {
  switch (u) {
    case BarUnit::Millisecond: return 1'000'000;
    case BarUnit::Second: return 1'000'000'000;
    case BarUnit::Minute: return 60'000'000'000;
    case BarUnit::Hour: return 3'600'000'000'000;
    case BarUnit::Day: return ns_per_day;
    case BarUnit::Week: return 604'800'000'000'000;
    default: return 0;
  }
}

}  // namespace

// Exact, case-sensitive match by linear scan over the table, so "Min" or " min" gives nullopt. The
// first matching entry wins.
std::optional<BarUnit> parse_bar_unit(std::string_view t) {
  struct Entry {
    std::string_view text;
    BarUnit unit;
  };
  static constexpr Entry table[] = {
      {"ms", BarUnit::Millisecond},
      {"millisecond", BarUnit::Millisecond},
      {"s", BarUnit::Second},
      {"sec", BarUnit::Second},
      {"second", BarUnit::Second},
      {"m", BarUnit::Minute},
      {"min", BarUnit::Minute},
      {"minute", BarUnit::Minute},
      {"h", BarUnit::Hour},
      {"hour", BarUnit::Hour},
      {"d", BarUnit::Day},
      {"day", BarUnit::Day},
      {"w", BarUnit::Week},
      {"week", BarUnit::Week},
      {"month", BarUnit::Month},
      {"y", BarUnit::Year},
      {"year", BarUnit::Year},
      {"tick", BarUnit::Tick},
      {"volume", BarUnit::Volume},
      {"value", BarUnit::Value},
      {"renko", BarUnit::Renko},
      {"tick_imbalance", BarUnit::TickImbalance},
      {"tick_runs", BarUnit::TickRuns},
      {"volume_imbalance", BarUnit::VolumeImbalance},
      {"volume_runs", BarUnit::VolumeRuns},
      {"value_imbalance", BarUnit::ValueImbalance},
      {"value_runs", BarUnit::ValueRuns},
  };
  for (const Entry& e : table) {
    if (e.text == t) return e.unit;
  }
  return std::nullopt;
}

namespace detail {

// ---- time -------------------------------------------------------------------------------

std::int64_t TimeBarBuilder::window_of(std::int64_t timestamp) const {
  // Windows are numbered on the local clock. For example, with a 60 s width and no offset, a
  // timestamp of 90 s falls in window 1, and one of -30 s falls in window -1 because the division
  // is floored.
  return local_index(timestamp, align_offset_ns_, width_ns_);
}

std::int64_t TimeBarBuilder::window_end(std::int64_t window) const {
  // The UTC instant where the local window ends, which is where the next window starts. Window 1
  // at a 60 s width with no offset ends at 120 s. The 128-bit product keeps a window near the
  // range's edge from wrapping before clamp_ns saturates it.
  return clamp_ns((static_cast<i128>(window) + 1) * width_ns_ - align_offset_ns_);
}

void TimeBarBuilder::local_bounds(std::int64_t window, std::int64_t& lo,
                                  std::int64_t& hi) const {
  // Local bounds of a window, computed in 128 bits. When either bound would leave the 64-bit
  // range, both are set to 0 rather than clamped.
  const i128 l = static_cast<i128>(window) * width_ns_;
  const i128 h = l + width_ns_;
  if (l >= std::numeric_limits<std::int64_t>::min() &&
      h <= std::numeric_limits<std::int64_t>::max()) {
    lo = static_cast<std::int64_t>(l);
    hi = static_cast<std::int64_t>(h);
  } else {
    lo = hi = 0;
  }
}

// Emits the open bar, stamped with its window's end, and resets every piece of window state, so
// the next push starts a fresh window.
std::optional<Bar> TimeBarBuilder::flush() {
  std::optional<Bar> out;
  if (partial_ && window_) out = partial_->stamped(window_end(*window_));
  partial_.reset();
  window_.reset();
  local_lo_ = local_hi_ = 0;
  return out;
}

// ---- calendar ---------------------------------------------------------------------------

// The first local instant of bucket + 1 (day 1 of month (bucket + 1) * step, or 1 January
// of year (bucket + 1) * step), as UTC. A large step can put it past 2262; it is clamped.
std::int64_t CalendarBarBuilder::bucket_end(std::int64_t bucket) const {
  // Month buckets count months from year 0, so next / 12 (floored) is the year and the remainder +
  // 1 is the month. For example, bucket 24240 with step 1 (January 2020) gives next = 24241, which
  // means 1 February 2020. Subtracting the offset turns that local midnight into UTC, as
  // window_end does.
  const std::int64_t next = (bucket + 1) * static_cast<std::int64_t>(spec_.step);
  std::int64_t days;
  if (spec_.unit == BarUnit::Month) {
    days = days_from_first_of_month(floor_div(next, std::int64_t{12}),
                                    next - floor_div(next, std::int64_t{12}) * 12 + 1);
  } else {
    days = days_from_first_of_month(next, 1);
  }
  return clamp_ns(static_cast<i128>(days) * ns_per_day - align_offset_ns_);
}

std::optional<Bar> CalendarBarBuilder::push(const SourceRecord& r) {
  // The local calendar day of the record is turned into a year and month. Month buckets index
  // months as year * 12 + month - 1, and year buckets index by the year alone.
  const YearMonth ym = year_month_from_days(common::local_day(r.timestamp, align_offset_ns_));
  const std::int64_t index = spec_.unit == BarUnit::Month ? ym.year * 12 + (ym.month - 1) : ym.year;
  // Timestamps span years 1385..2554 even with an offset, so the index is never negative;
  // floor division keeps the alignment right regardless.
  const std::int64_t bucket = floor_div(index, static_cast<std::int64_t>(spec_.step));
  // A record in the current bucket only extends the open bar. Any other bucket, including an
  // earlier one from out-of-order data, closes the open bar at its bucket's end and starts a new
  // bar from this record.
  if (window_ && partial_ && bucket == *window_) {
    partial_->merge(r);
    return std::nullopt;
  }
  std::optional<Bar> out;
  if (window_ && partial_) out = partial_->stamped(bucket_end(*window_));
  partial_ = PartialBar::start(r);
  window_ = bucket;
  return out;
}

std::optional<Bar> CalendarBarBuilder::flush() {
  std::optional<Bar> out;
  if (partial_ && window_) out = partial_->stamped(bucket_end(*window_));
  partial_.reset();
  window_.reset();
  return out;
}

// ---- count ------------------------------------------------------------------------------

std::optional<Bar> CountBarBuilder::flush() {
  // The tick and accumulation counters reset even when no bar is open. The leftover bar is stamped
  // with the last record's time, since a count bar has no window end.
  ticks_ = 0;
  accumulated_ = 0.0;
  std::optional<Bar> out;
  if (partial_) out = partial_->stamped(last_ts_);
  partial_.reset();
  return out;
}

// ---- signed flow ------------------------------------------------------------------------

std::optional<Bar> FlowBarBuilder::push(const SourceRecord& r) {
  const double s = r.signed_volume;
  double d;
  // A nonzero signed volume sets the direction directly. When it is zero, the tick rule compares
  // closes, and the first record counts as a buy. prev_sign_ changes only on the tick-rule path,
  // so an explicit sign does not carry into a later unchanged price.
  if (s != 0.0) {  // known direction (NaN is "known" and counts as a sell)
    d = std::isnan(s) ? s : (s > 0.0 ? 1.0 : -1.0);
  } else {  // tick rule: an unchanged (or incomparable) price repeats the last direction
    if (!prev_close_) {
      d = 1.0;
    } else if (r.close > *prev_close_) {
      d = 1.0;
    } else if (r.close < *prev_close_) {
      d = -1.0;
    } else {
      d = prev_sign_;
    }
    prev_sign_ = d;
  }
  prev_close_ = r.close;
  last_ts_ = r.timestamp;

  // Ticks weigh 1, volume bars weigh the record's volume, and value bars weigh volume times close.
  // The direction d decides which side collects the weight.
  double m = 1.0;
  if (magnitude_ == Magnitude::Volume) m = r.volume;
  if (magnitude_ == Magnitude::Value) m = r.volume * r.close;
  if (d >= 0.0) {
    buy_ = buy_ + m;
  } else {
    sell_ = sell_ + m;
  }

  if (partial_) {
    partial_->merge(r);
  } else {
    partial_ = PartialBar::start(r);
  }

  // Runs bars close when the larger side reaches the threshold, and imbalance bars close when the
  // gap between the sides does. For example, tick imbalance with threshold 3 closes on the third
  // straight buy. Written as !(threshold <= stat), a NaN statistic never closes a bar.
  const double stat =
      rule_ == Rule::Runs ? common::max_ignoring_nan(buy_, sell_) : std::fabs(buy_ - sell_);
  if (!(threshold_ <= stat)) return std::nullopt;
  // Both sides restart with each bar. The closed bar carries the time of the record that crossed
  // the threshold.
  buy_ = 0.0;
  sell_ = 0.0;
  const Bar done = partial_->stamped(r.timestamp);
  partial_.reset();
  return done;
}

std::optional<Bar> FlowBarBuilder::flush() {
  // Clears the flow sums so that a following push starts counting from zero. A leftover bar is
  // stamped with the last record's time.
  buy_ = 0.0;
  sell_ = 0.0;
  std::optional<Bar> out;
  if (partial_) out = partial_->stamped(last_ts_);
  partial_.reset();
  return out;
}

// ---- Renko ------------------------------------------------------------------------------

std::optional<Bar> RenkoBarBuilder::push(const SourceRecord& r) {
  // The anchor snaps down to the brick grid. For example, brick 10 with a first close of 103
  // anchors at 100, and that first close yields no brick.
  const double close = r.close;
  if (!anchor_) {
    // A NaN close cannot anchor: a NaN anchor would never move again and every later
    // record would be silently dropped. Wait for the first comparable close instead.
    if (!std::isnan(close)) anchor_ = std::floor(close / brick_) * brick_;
    return std::nullopt;
  }
  // Whole bricks between the close and the anchor. A count of 2^64 or more saturates, and NaN
  // gives zero bricks.
  const double moves = std::floor(std::fabs(close - *anchor_) / brick_);
  std::uint64_t k;
  if (!(moves >= 1.0)) {
    k = 0;  // NaN included
  } else if (moves >= 18446744073709551616.0) {
    k = std::numeric_limits<std::uint64_t>::max();
  } else {
    k = static_cast<std::uint64_t>(moves);
  }
  if (k == 0) return std::nullopt;  // bricks still queued stay queued

  // Worked case: anchor 100, brick 10, close 127 gives k = 2, so the bricks 100→110 and 110→120
  // are queued with time 127's stamp. Only the last brick carries the record's volume, and the
  // anchor becomes 120. A later close of 95 gives k = 2 and down bricks to 100.
  const std::uint64_t m = k < max_bricks_per_push ? k : max_bricks_per_push;
  const bool up = close > *anchor_;
  double open = *anchor_;
  for (std::uint64_t j = 0; j < m; ++j) {
    const double shut = up ? open + brick_ : open - brick_;
    // High and low ignore NaN, so a NaN brick edge leaves the other edge as the extreme.
    pending_.push_back(Bar{r.timestamp, open, common::max_ignoring_nan(open, shut),
                           common::min_ignoring_nan(open, shut), shut,
                           j + 1 == m ? r.volume : 0.0});
    open = shut;
  }
  // Past the per-push cap, the skipped bricks are dropped and the anchor re-snaps to the grid
  // under the close. At or under the cap, the anchor is where the last brick ended.
  anchor_ = k > max_bricks_per_push ? std::floor(close / brick_) * brick_ : open;
  return pop();
}

// Hands out queued bricks oldest first. push returns the first one, and the rest wait in the queue
// for later calls.
std::optional<Bar> RenkoBarBuilder::pop() {
  if (pending_.empty()) return std::nullopt;
  const Bar b = pending_.front();
  pending_.pop_front();
  return b;
}

}  // namespace detail

// ---- construction and entry points ------------------------------------------------------

Result<BarBuilder> BarBuilder::make(std::uint32_t step, std::string_view unit_text,
                                    std::int64_t tz_offset_ns, double brick_size) {
  // An unknown unit is reported before a zero step. Both are checked before any builder is built.
  const std::optional<BarUnit> unit = parse_bar_unit(unit_text);
  if (!unit) return common::Err{Error::unknown_aggregation_unit(unit_text)};
  if (step == 0) return common::Err{Error::aggregation_step_zero()};
  using detail::CountBarBuilder;
  using detail::FlowBarBuilder;
  // Volume, value, flow and Renko builders take the step as a floating threshold, while tick bars
  // take it as a count.
  const double amount = static_cast<double>(step);
  switch (*unit) {
    case BarUnit::Millisecond:
    case BarUnit::Second:
    case BarUnit::Minute:
    case BarUnit::Hour:
    case BarUnit::Day:
    case BarUnit::Week: {
      // Week is the unit that can overflow. 15250 weeks still fit in signed 64-bit nanoseconds,
      // but 15251 weeks do not.
      std::int64_t width;
      // A wrapped width would silently give nonsense windows; refuse it instead.
      if (__builtin_mul_overflow(static_cast<std::int64_t>(step), unit_length_ns(*unit), &width)) {
        return common::Err{Error::invalid_builder_parameter(
            "step * unit length must fit in signed 64-bit nanoseconds")};
      }
      return BarBuilder(detail::TimeBarBuilder(width, tz_offset_ns));
    }
    case BarUnit::Month:
    case BarUnit::Year:
      return BarBuilder(detail::CalendarBarBuilder(BarSpec{step, *unit}, tz_offset_ns));
    case BarUnit::Tick:
      return BarBuilder(CountBarBuilder(CountBarBuilder::Threshold::Ticks, step, 0.0));
    case BarUnit::Volume:
      return BarBuilder(CountBarBuilder(CountBarBuilder::Threshold::Volume, 0, amount));
    case BarUnit::Value:
      return BarBuilder(CountBarBuilder(CountBarBuilder::Threshold::Value, 0, amount));
    case BarUnit::Renko: {
      // Zero, negative and NaN sizes fall back to the step.
      const double brick = brick_size > 0.0 ? brick_size : amount;
      if (brick == std::numeric_limits<double>::infinity()) {
        return common::Err{Error::invalid_builder_parameter("brick_size must be finite and > 0")};
      }
      return BarBuilder(detail::RenkoBarBuilder(brick));
    }
    case BarUnit::TickImbalance:
      return BarBuilder(FlowBarBuilder(FlowBarBuilder::Magnitude::Tick,
                                       FlowBarBuilder::Rule::Imbalance, amount));
    case BarUnit::TickRuns:
      return BarBuilder(
          FlowBarBuilder(FlowBarBuilder::Magnitude::Tick, FlowBarBuilder::Rule::Runs, amount));
    case BarUnit::VolumeImbalance:
      return BarBuilder(FlowBarBuilder(FlowBarBuilder::Magnitude::Volume,
                                       FlowBarBuilder::Rule::Imbalance, amount));
    case BarUnit::VolumeRuns:
      return BarBuilder(FlowBarBuilder(FlowBarBuilder::Magnitude::Volume,
                                       FlowBarBuilder::Rule::Runs, amount));
    case BarUnit::ValueImbalance:
      return BarBuilder(FlowBarBuilder(FlowBarBuilder::Magnitude::Value,
                                       FlowBarBuilder::Rule::Imbalance, amount));
    case BarUnit::ValueRuns:
      return BarBuilder(FlowBarBuilder(FlowBarBuilder::Magnitude::Value,
                                       FlowBarBuilder::Rule::Runs, amount));
  }
  return common::Err{Error::unknown_aggregation_unit(unit_text)};  // unreachable
}

Result<BarAggregator> BarAggregator::make(std::uint32_t step, std::string_view unit,
                                          std::int64_t tz_offset_ns, double brick_size) {
  // Builds through BarBuilder::make, so the aggregator gets the same validation, and an error is
  // passed on unchanged.
  auto b = BarBuilder::make(step, unit, tz_offset_ns, brick_size);
  if (!b.ok()) return common::Err{std::move(b).error()};
  return BarAggregator(std::move(b).value());
}

namespace {

// Reserves the same capacity in all six columns, so the columns stay equal in length as bars are
// appended.
void reserve(BarColumns& out, std::size_t n) {
  out.timestamps.reserve(n);
  out.open.reserve(n);
  out.high.reserve(n);
  out.low.reserve(n);
  out.close.reserve(n);
  out.volume.reserve(n);
}

void append(BarColumns& out, const Bar& b) {
  out.timestamps.push_back(b.timestamp);
  out.open.push_back(b.open);
  out.high.push_back(b.high);
  out.low.push_back(b.low);
  out.close.push_back(b.close);
  out.volume.push_back(b.volume);
}

std::uint64_t span_of(std::span<const std::int64_t> ts) {
  if (ts.empty()) return 0;
  // The 128-bit difference lets a span from INT64_MIN to INT64_MAX fit unsigned as 2^64 - 1. Its
  // absolute value is taken, so descending input still gives a size.
  const i128 d = static_cast<i128>(ts.back()) - ts.front();
  return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

// Pushes each record in order, draining held-back bars after every push, then flushes
// once. Dispatches on the builder once, outside the loop; time and count bars (the common
// cases over large arrays) take their dedicated loops.
// `span_ns` is the distance from the first to the last timestamp: with the time builder
// it bounds the number of bars of ascending data, so the columns are sized once instead
// of growing (a hint only: descending records may need more, and growth covers that).
template <class Row>
BarColumns run(BarBuilder& builder, std::size_t n, std::uint64_t span_ns, Row&& row) {
  // Bars are appended to the columns in the order the builder emits them.
  BarColumns out;
  builder.visit([&](auto& b) {
    auto emit = [&](const Bar& bar) { append(out, bar); };
    using B = std::decay_t<decltype(b)>;
    if constexpr (std::is_same_v<B, detail::TimeBarBuilder>) {
      // For ascending data, a span of s covers at most s / width + 1 windows, and one more is
      // added as margin. The reservation is capped at n + 1, so a wide span over few records does
      // not reserve far more rows than there are records.
      const std::uint64_t windows = span_ns / static_cast<std::uint64_t>(b.width_ns()) + 2;
      reserve(out, windows < n + 1 ? static_cast<std::size_t>(windows) : n + 1);
      b.push_rows(n, row, emit);
    } else if constexpr (std::is_same_v<B, detail::CountBarBuilder>) {
      b.push_rows(n, row, emit);
    } else {
      // Builders without a dedicated loop are pushed one record at a time. A row that returns
      // false is skipped entirely. After each push, queued bars such as Renko bricks are drained
      // before the next record.
      SourceRecord r{};
      for (std::size_t i = 0; i < n; ++i) {
        if (!row(i, r)) continue;
        if (auto bar = b.push(r)) emit(*bar);
        while (auto more = b.next_pending()) emit(*more);
      }
    }
    // A single flush after the last record emits any bar still open.
    if (auto last = b.flush()) emit(*last);
  });
  return out;
}

}  // namespace

Result<BarColumns> aggregate_bars(std::span<const std::int64_t> timestamps,
                                  std::span<const double> open, std::span<const double> high,
                                  std::span<const double> low, std::span<const double> close,
                                  std::span<const double> volume, std::uint32_t step,
                                  std::string_view unit, std::int64_t tz_offset_ns,
                                  double brick_size) {
  const std::size_t n = timestamps.size();
  // All six columns must share the timestamps' length. This is checked before the builder is made,
  // so a length mismatch is reported even when the unit is unknown.
  if (open.size() != n || high.size() != n || low.size() != n || close.size() != n ||
      volume.size() != n) {
    return common::Err{Error::aggregation_lengths_differ()};
  }
  auto made = BarBuilder::make(step, unit, tz_offset_ns, brick_size);
  if (!made.ok()) return common::Err{std::move(made).error()};
  detail::ColumnRows rows{timestamps.data(), open.data(), high.data(),
                          low.data(),        close.data(), volume.data()};
  // Rows read straight from the input columns by index. The span comes from the first and last
  // timestamps only.
  return run(made.value(), n, span_of(timestamps), rows);
}

Result<BarColumns> bars_from_ticks(std::span<const std::int64_t> timestamps,
                                   std::span<const double> ltp,
                                   std::span<const double> buy_qty_delta,
                                   std::span<const double> sell_qty_delta, std::uint32_t step,
                                   std::string_view unit, std::int64_t tz_offset_ns,
                                   double brick_size) {
  const std::size_t n = timestamps.size();
  // The three tick columns must match the timestamps' length.
  if (ltp.size() != n || buy_qty_delta.size() != n || sell_qty_delta.size() != n) {
    return common::Err{Error::aggregation_lengths_differ()};
  }
  auto made = BarBuilder::make(step, unit, tz_offset_ns, brick_size);
  if (!made.ok()) return common::Err{std::move(made).error()};
  return run(made.value(), n, span_of(timestamps), [&](std::size_t i, SourceRecord& r) {
    const double price = ltp[i];
    // Skipped records still count toward the span, because span_of looks at the first and last
    // timestamps whether or not those records print.
    if (!(price > 0.0)) return false;  // zero, negative and NaN: no print
    const double buy = std::fabs(buy_qty_delta[i]);
    const double sell = std::fabs(sell_qty_delta[i]);
    // Each print becomes a flat bar at its price. Volume is the sum of the absolute deltas, and
    // signed volume is their difference, which the flow builders use as the direction. For
    // example, buy delta -5 and sell delta 2 give volume 7 and signed volume 3.
    r = SourceRecord{timestamps[i], price, price, price, price, buy + sell, buy - sell};
    return true;
  });
}

}  // namespace quillon::data
