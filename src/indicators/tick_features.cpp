#include "indicators/tick_features.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace quillon::indicators {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Wide = __int128;

// The partition point of `pred` over ts[0, hi): the first index where it fails, for a
// prefix on which it holds then fails (ascending timestamps). The windows of successive
// ticks start at non-decreasing points, so the search gallops from the previous answer
// (`hint`) and costs O(1) amortised on sorted input; when the hint is not consistent with
// the data (unsorted timestamps) it falls back to a plain binary search over the prefix.
// Either way the answer is in [0, hi].
template <class Pred>
std::size_t partition_point(const std::int64_t* ts, std::size_t hi, std::size_t hint, Pred pred) {
  std::size_t lo = 0;
  std::size_t top = hi;
  if (hint <= hi && (hint == 0 || pred(ts[hint - 1]))) {
    lo = hint;
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t probe = lo + step - 1;
      if (probe >= hi) break;
      if (!pred(ts[probe])) {
        top = probe;
        break;
      }
      lo = probe + 1;
    }
  }
  while (lo < top) {
    const std::size_t mid = lo + (top - lo) / 2;
    if (pred(ts[mid])) {
      lo = mid + 1;
    } else {
      top = mid;
    }
  }
  return lo;
}

common::LengthMismatch too_short(std::size_t len) { return common::index_out_of_bounds(len, len); }

}  // namespace

std::int64_t window_ns(double seconds) {
  const double ns = seconds * 1000000000.0;
  if (ns != ns) return 0;
  if (ns >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (ns <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);  // toward zero
}

std::vector<std::uint8_t> tick_entry_signals(std::span<const double> spread_pct,
                                             std::span<const double> bsi_delta,
                                             std::span<const double> return_1m,
                                             const TickEntryGates& g) {
  const std::size_t n = spread_pct.size();
  std::vector<std::uint8_t> out(n, 0);
  const bool bsi_gate = g.bsi_min > 0.0;
  const bool return_gate = g.return_1m_min_abs > 0.0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < next) continue;
    // Comparisons written so that a NaN feature passes the spread and bsi gates.
    if (spread_pct[i] > g.spread_pct_max) continue;
    if (bsi_gate && (i >= bsi_delta.size() || g.bsi_min > bsi_delta[i])) continue;
    if (return_gate) {
      if (i >= return_1m.size()) continue;
      const double r = return_1m[i];
      if (std::isnan(r) || !(std::fabs(r) >= g.return_1m_min_abs)) continue;
      if (g.return_direction >= 1 && !(r >= 0.0)) continue;
      if (g.return_direction < 0 && !(r <= 0.0)) continue;
    }
    out[i] = 1;
    const std::uint64_t step = g.cooldown_ticks;
    next = step >= SIZE_MAX - i ? SIZE_MAX : i + static_cast<std::size_t>(step) + 1;
  }
  return out;
}

std::vector<std::uint8_t> tick_exit_signals(std::span<const std::int64_t> ts,
                                            std::int64_t eod_exit_time_ns) {
  std::vector<std::uint8_t> out(ts.size(), 0);
  if (eod_exit_time_ns == 0) return out;
  for (std::size_t i = 0; i < ts.size(); ++i) out[i] = ts[i] >= eod_exit_time_ns ? 1 : 0;
  return out;
}

Series tick_spread_pct(std::span<const double> bid, std::span<const double> ask) {
  const std::size_t n = bid.size() < ask.size() ? bid.size() : ask.size();
  Series out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double mid = (bid[i] + ask[i]) * 0.5;
    out[i] = mid > 0.0 ? (ask[i] - bid[i]) / mid * 100.0 : 0.0;
  }
  return out;
}

common::Result<Series, common::LengthMismatch> buy_sell_imbalance_delta(
    std::span<const double> buy, std::span<const double> sell) {
  const std::size_t n = buy.size();
  if (sell.size() < n) return common::Err{too_short(sell.size())};
  Series out(n);
  if (n > 0) out[0] = 0.5;
  for (std::size_t i = 1; i < n; ++i) {
    // A NaN or negative step (a session reset) adds nothing.
    const double db = buy[i] - buy[i - 1];
    const double ds = sell[i] - sell[i - 1];
    const double b = db > 0.0 ? db : 0.0;
    const double s = ds > 0.0 ? ds : 0.0;
    const double total = b + s;
    out[i] = total > 0.0 ? b / total : 0.5;
  }
  return out;
}

common::Result<Series, common::LengthMismatch> return_window(
    std::span<const std::int64_t> timestamps, std::span<const double> ltp,
    double window_seconds) {
  const std::size_t n = timestamps.size();
  if (ltp.size() < n) return common::Err{too_short(ltp.size())};
  const Wide w = window_ns(window_seconds);
  const std::int64_t* ts = timestamps.data();
  Series out(n);
  if (n > 0) out[0] = kNaN;
  std::size_t hint = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const Wide start = static_cast<Wide>(ts[i]) - w;
    // Ticks at or before the window's start; the last of them is the base.
    const std::size_t p =
        partition_point(ts, i, hint, [start](std::int64_t t) { return t <= start; });
    hint = p;
    double v = kNaN;
    if (p > 0) {
      const double base = ltp[p - 1];
      if (base > 0.0) v = (ltp[i] - base) / base * 100.0;
    }
    out[i] = v;
  }
  return out;
}

common::Result<Series, common::LengthMismatch> realized_vol_rolling(
    std::span<const std::int64_t> timestamps, std::span<const double> ltp,
    double window_seconds) {
  const std::size_t n = timestamps.size();
  if (ltp.size() < n) return common::Err{too_short(ltp.size())};
  const Wide w = window_ns(window_seconds);
  const std::int64_t* ts = timestamps.data();
  Series out(n);
  if (n == 0) return out;
  out[0] = kNaN;

  // Each log-return ln(ltp[k]/ltp[k-1]) is the same in every window that holds tick k, so
  // the defined ones are computed once and packed; first[k] is the packed position of the
  // first one at a tick >= k, which makes a window's values one contiguous run.
  Series packed(n);
  std::vector<std::size_t> first(n + 1);
  std::size_t m = 0;
  first[0] = 0;
  first[1] = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (ltp[k - 1] > 0.0) packed[m++] = std::log(ltp[k] / ltp[k - 1]);
    first[k + 1] = m;
  }

  std::size_t hint = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const Wide start = static_cast<Wide>(ts[i]) - w;
    // The first tick at or after the window's start (inclusive).
    const std::size_t t =
        partition_point(ts, i, hint, [start](std::int64_t x) { return x < start; });
    hint = t;
    double v = kNaN;
    if (t < i) {
      const std::size_t a = first[t + 1];
      const std::size_t b = first[i + 1];
      const std::size_t count = b - a;
      if (count >= 2) {
        const double* r = packed.data() + a;
        double sum = 0.0;
        for (std::size_t k = 0; k < count; ++k) sum += r[k];
        const double c = static_cast<double>(count);
        const double mean = sum / c;
        double squares = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
          const double d = r[k] - mean;
          squares += d * d;
        }
        v = std::sqrt(squares / (c - 1.0)) * 100.0;
      }
    }
    out[i] = v;
  }
  return out;
}

Series oi_position_pct(std::span<const double> oi, double high, double low) {
  const double range = high - low;
  Series out(oi.size());
  for (std::size_t i = 0; i < oi.size(); ++i) {
    out[i] = range <= 0.0 ? kNaN : (oi[i] - low) / range * 100.0;
  }
  return out;
}

Series tick_velocity(std::span<const std::int64_t> timestamps, double window_seconds) {
  const std::size_t n = timestamps.size();
  Series out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
  const double minutes = window_seconds / 60.0;
  if (!(minutes > 0.0)) return out;
  const Wide w = window_ns(window_seconds);
  const std::int64_t* ts = timestamps.data();
  std::size_t hint = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const Wide start = static_cast<Wide>(ts[i]) - w;
    // Ticks up to i that are strictly after the window's start.
    const std::size_t p =
        partition_point(ts, i + 1, hint, [start](std::int64_t x) { return x <= start; });
    hint = p;
    out[i] = static_cast<double>(i + 1 - p) / minutes;
  }
  return out;
}

}  // namespace quillon::indicators
