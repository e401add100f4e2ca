/*
 * Validates spread legs and expiry counts, copies what a spread run needs from the configuration,
 * and simulates option spreads bar by bar. run_spread first checks the premium and signal lengths.
 * Then, on each bar in order, it marks the open legs, settles the legs whose expiry has come,
 * tests the exit reasons and then the entry, and records equity, return and drawdown. The lambdas
 * unrealised and close share the realised capital R and the per-leg arrays by reference, and close
 * feeds TradeStats, from which metric_block builds the result once the loop ends. run_spread_batch
 * runs the same simulation once per item on the worker pool.
 */
#include "runners/spreads.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quillon::runners {

using metrics::ExitReason;

// Upper-cases the ASCII letters first, so "ce", "Ce" and "CE" all give Call; any other text,
// including padded text such as " C", gives no right.
std::optional<OptionRight> parse_option_right(std::string_view text) {
  const std::string upper = common::ascii_upper(text);
  if (upper == "C" || upper == "CE" || upper == "CALL") return OptionRight::Call;
  if (upper == "P" || upper == "PE" || upper == "PUT") return OptionRight::Put;
  return std::nullopt;
}

// Builds the legs in spec order and stops at the first unknown type; the wording only chooses the
// message text. Quantity and lot size are copied as given, unchecked.
common::Result<std::vector<SpreadLeg>, SpreadError> resolve_spread_legs(
    std::span<const SpreadLegSpec> specs, LegTypeWording wording) {
  std::vector<SpreadLeg> legs;
  legs.reserve(specs.size());
  for (const SpreadLegSpec& s : specs) {
    const std::optional<OptionRight> right = parse_option_right(s.option_type);
    if (!right) {
      const char* pattern =
          wording == LegTypeWording::Single
              ? "unknown option type {} for the leg at strike {}; expected one of CE/CALL/C "
                "or PE/PUT/P (case-insensitive). Defaulting would price a put as a call."
              : "unknown option type {} for the leg at strike {}; expected CE/CALL/C or "
                "PE/PUT/P (case-insensitive).";
      return common::Err{SpreadError{common::fill(pattern, s.option_type, s.strike)}};
    }
    legs.push_back(SpreadLeg{*right, s.strike, s.quantity, s.lot_size});
  }
  return legs;
}

// Refuses too many expiries as well as too few: 3 expiries for 2 legs is an error, the same as 1
// for 2.
std::optional<SpreadError> check_leg_expiry_count(std::size_t expiries, std::size_t legs) {
  if (expiries == legs) return std::nullopt;
  return SpreadError{common::fill(
      "leg_expiry_timestamps has {} entries but there are {} legs; each leg needs its own "
      "expiry, matched by position. Guessing would settle the wrong leg.",
      expiries, legs)};
}

// The fee model is resolved here once, so every run given these settings, including each item of a
// batch, prices fees the same way.
SpreadSettings spread_settings(const config::BacktestConfig& config) {
  SpreadSettings s;
  s.initial_capital = config.initial_capital;
  s.fee_model = config::resolve_fee_model(config);
  s.session_tz_offset_ns = config.session_tz_offset_ns;
  s.squareoff_time_minutes = config.squareoff_time_minutes;
  return s;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// The first bar of each local day at or after the squareoff minute, bar by bar in index
// order (timestamps ascend, so "first of the day" is the first one met).
class SquareoffClock {
 public:
  SquareoffClock(std::optional<std::uint32_t> minute, std::int64_t offset_ns)
      : minute_(minute), offset_(offset_ns) {}

  // Must be called once per bar in timestamp order, because it keeps state. Example: minute 555
  // with local bars at 09:20 and 09:21 gives 560 and 561 as the minutes of the day; the 09:20 bar
  // returns true and the 09:21 bar false, since its day is already marked. A day with no bar at or
  // after the minute has no squareoff. floor_div keeps instants before the epoch on the right day.
  bool is_squareoff_bar(std::int64_t timestamp) {
    if (!minute_) return false;
    const std::int64_t seconds = common::floor_div_offset(timestamp, offset_, kNsPerSecond);
    const std::int64_t day = common::floor_div(seconds, kSecondsPerDay);
    const std::int64_t minute_of_day = (seconds - day * kSecondsPerDay) / 60;
    if (minute_of_day < static_cast<std::int64_t>(*minute_)) return false;
    if (marked_ && last_day_ == day) return false;
    marked_ = true;
    last_day_ = day;
    return true;
  }

 private:
  std::optional<std::uint32_t> minute_;
  std::int64_t offset_;
  bool marked_ = false;  // a squareoff bar has been seen; last_day_ is its day
  std::int64_t last_day_ = 0;
};

struct Fees {
  double total = 0.0;
  config::CostBreakdown breakdown;
};

// fee(legs, opening or closing): legs with lots, and when closing only those not settled,
// each a fill of lot size × |quantity| units at its premium. A long leg buys to open and
// sells to close; a short leg the reverse.
Fees leg_fees(const config::FeeModel& model, std::span<const SpreadLeg> legs,
              std::span<const double> premium, std::span<const std::uint8_t> settled,
              bool closing) {
  // The buy side flips when closing. Quantity 2 opens with a buy and closes with a sell, and
  // quantity -2 the reverse. With lot size 50, quantity -2 is a fill of 100 units.
  Fees f;
  for (std::size_t j = 0; j < legs.size(); ++j) {
    const SpreadLeg& leg = legs[j];
    // Settled legs were settled at expiry without a fill, so they pay no closing fee; inactive
    // legs pay none at all.
    if (leg.quantity == 0 || (closing && settled[j] != 0)) continue;
    const bool buy = (leg.quantity > 0) != closing;
    const double units =
        static_cast<double>(leg.lot_size) * std::fabs(static_cast<double>(leg.quantity));
    const config::LegCost c = config::leg_cost(
        model, buy ? config::LegSide::Buy : config::LegSide::Sell, premium[j], units);
    f.total += c.total;
    f.breakdown += c.breakdown;
  }
  return f;
}

// The figures of the metric block that accumulate trade by trade.
struct TradeStats {
  std::uint64_t m = 0;
  double sum_r = 0.0, sum_r2 = 0.0, best = 0.0, worst = 0.0;
  std::uint64_t wins = 0, losses = 0;
  double gross_profit = 0.0, gross_loss = 0.0;
  double win_hold = 0.0, loss_hold = 0.0, hold = 0.0;
  std::uint64_t win_run = 0, loss_run = 0, longest_win_run = 0, longest_loss_run = 0;

  // Uses m before it is incremented, so the first trade sets both best and worst. A trade with
  // zero pnl counts as neither a win nor a loss and leaves both runs as they were. Holding is
  // measured in bars.
  void add(const metrics::Trade& t) {
    const double r = t.return_pct;
    const double held = static_cast<double>(t.exit_idx - t.entry_idx);
    // fmax/fmin: a NaN return is passed over, as by a max that prefers the number.
    best = m == 0 ? r : std::fmax(best, r);
    worst = m == 0 ? r : std::fmin(worst, r);
    ++m;
    sum_r += r;
    sum_r2 += r * r;
    hold += held;
    if (t.pnl > 0.0) {
      ++wins;
      gross_profit += t.pnl;
      win_hold += held;
      ++win_run;
      loss_run = 0;
      if (win_run > longest_win_run) longest_win_run = win_run;
    } else if (t.pnl < 0.0) {
      ++losses;
      gross_loss += std::fabs(t.pnl);
      loss_hold += held;
      ++loss_run;
      win_run = 0;
      if (loss_run > longest_loss_run) longest_loss_run = loss_run;
    }
  }
};

// Example: I 100000 and Fv 110000 give a total return of 10%. With max_dd 5, the recovery factor
// is 10000 / 5000 = 2. Exposure and turnover are fixed at 0.
metrics::BacktestMetrics metric_block(double initial, double final_value,
                                      std::span<const double> returns, double max_dd,
                                      std::uint64_t max_dd_duration, const TradeStats& ts,
                                      double fees_paid) {
  const metrics::BlockRule& rule = metrics::blocks::spreads;
  metrics::BacktestMetrics b;
  const double I = initial;
  const double Fv = final_value;
  b.total_return_pct = I > 0.0 ? (Fv - I) / I * 100.0 : 0.0;

  // The per-bar returns with the 252-day constants; nothing here reads the configuration.
  const metrics::SharpeSortino ratios =
      metrics::block_ratios(rule, returns, {}, {}, metrics::MetricsSettings{});
  b.sharpe_ratio = ratios.sharpe;
  b.sortino_ratio = ratios.sortino;
  // Omega at threshold 0 over the non-NaN returns; with no loss +inf on a gain, else 0.
  double gains = 0.0, losses = 0.0;
  for (const double x : returns) {
    if (x > 0.0) gains += x;
    if (x < 0.0) losses += x;
  }
  if (losses != 0.0) {
    b.omega_ratio = gains / std::fabs(losses);
  } else {
    b.omega_ratio = gains > 0.0 ? kInf : 0.0;
  }

  b.max_drawdown_pct = max_dd;
  b.max_drawdown_duration = max_dd_duration;
  b.calmar_ratio = metrics::calmar_ratio(rule, b.total_return_pct, max_dd, 0.0);

  const std::uint64_t m = ts.m;
  const double md = static_cast<double>(m);
  b.total_trades = m;
  b.total_closed_trades = m;
  b.total_open_trades = 0;
  b.open_trade_pnl = 0.0;
  b.winning_trades = ts.wins;
  b.losing_trades = ts.losses;
  b.win_rate_pct = m > 0 ? static_cast<double>(ts.wins) / md * 100.0 : 0.0;
  b.profit_factor = metrics::profit_factor(ts.gross_profit, ts.gross_loss);
  b.expectancy = m > 0 ? (ts.gross_profit - ts.gross_loss) / md : 0.0;
  // Population variance of the trade returns. With one trade, or with zero variance, sqn keeps its
  // default.
  if (m > 1) {
    const double mean = ts.sum_r / md;
    const double var = ts.sum_r2 / md - mean * mean;
    if (var > 0.0) b.sqn = std::sqrt(md) * mean / std::sqrt(var);
  }
  b.start_value = I;
  b.end_value = Fv;
  b.total_fees_paid = fees_paid;
  b.best_trade_pct = m > 0 ? ts.best : 0.0;
  b.worst_trade_pct = m > 0 ? ts.worst : 0.0;
  b.avg_trade_return_pct = m > 0 ? ts.sum_r / md : 0.0;
  if (ts.wins > 0) {
    // Average win and loss are percentages of the initial capital, not of each trade's net entry.
    b.avg_win_pct = ts.gross_profit / static_cast<double>(ts.wins) / I * 100.0;
    b.avg_winning_duration = ts.win_hold / static_cast<double>(ts.wins);
  }
  if (ts.losses > 0) {
    b.avg_loss_pct = -(ts.gross_loss / static_cast<double>(ts.losses)) / I * 100.0;
    b.avg_losing_duration = ts.loss_hold / static_cast<double>(ts.losses);
  }
  b.avg_holding_period = m > 0 ? ts.hold / md : 0.0;
  b.max_consecutive_wins = ts.longest_win_run;
  b.max_consecutive_losses = ts.longest_loss_run;
  b.payoff_ratio = metrics::payoff_ratio(b.avg_win_pct, b.avg_loss_pct);
  if (I > 0.0 && max_dd > 0.0) {
    b.recovery_factor = (Fv - I) / (max_dd / 100.0 * I);
  } else {
    b.recovery_factor = Fv - I > 0.0 ? kInf : 0.0;
  }
  b.exposure_pct = 0.0;
  b.total_turnover = 0.0;
  return b;
}

// Every metric is left at its default, start and end value included.
metrics::BacktestResult flat_result(std::size_t n, double initial) {
  metrics::BacktestResult r;
  r.equity.assign(n, initial);
  r.drawdown.assign(n, 0.0);
  r.returns.assign(n, 0.0);
  return r;  // every metric 0, start and end value included
}

// Only shorter signals are refused; entries beyond the n-th are never read.
std::optional<common::LengthMismatch> check_signal(std::size_t len, std::size_t n,
                                                   const char* name) {
  if (len >= n) return std::nullopt;
  return common::LengthMismatch{common::fill(
      "{} has {} elements but there are {} timestamps; the spread reads one signal per bar",
      name, len, n)};
}

}  // namespace

common::Result<metrics::BacktestResult, common::LengthMismatch> run_spread(
    const SpreadInputs& in, const SpreadSettings& settings) {
  const std::size_t n = in.timestamps.size();
  const std::size_t L = in.legs.size();
  const double I = settings.initial_capital;

  // The premium check comes before the signal checks, so misaligned premiums give the flat result
  // even when the signals are also too short.
  bool aligned = in.premiums.size() == L;
  for (std::size_t j = 0; aligned && j < L; ++j) aligned = in.premiums[j].size() == n;
  if (!aligned) return flat_result(n, I);
  if (auto e = check_signal(in.entries.size(), n, "entries")) return common::Err{std::move(*e)};
  if (auto e = check_signal(in.exits.size(), n, "exits")) return common::Err{std::move(*e)};

  const bool itemised = settings.fee_model.kind == config::FeeKind::Itemised;
  const std::span<const std::int64_t> ts = in.timestamps;
  const bool has_expiries = in.leg_expiries.has_value();
  // No entry once any leg's expiry is at or before the bar.
  std::optional<std::int64_t> first_expiry;
  // The earliest expiry of all the legs; an empty expiry list leaves it unset, so that no entry is
  // blocked.
  if (has_expiries) {
    for (const std::int64_t e : *in.leg_expiries) {
      if (!first_expiry || e < *first_expiry) first_expiry = e;
    }
  }

  // factor is signed. Lot size 50 and quantity -2 give -100, so a rise in that leg's premium
  // lowers unrealised profit.
  std::vector<double> factor(L), entry_p(L, 0.0), cur_p(L, 0.0);
  std::vector<std::uint8_t> settled(L, 0);
  for (std::size_t j = 0; j < L; ++j) {
    factor[j] = static_cast<double>(in.legs[j].lot_size) * static_cast<double>(in.legs[j].quantity);
  }

  metrics::BacktestResult out;
  out.equity.resize(n);
  out.drawdown.resize(n);
  out.returns.resize(n);

  // Position state.
  bool open = false;
  std::size_t entry_bar = 0;
  std::int64_t entry_time = 0;
  double net_entry = 0.0;
  Fees entry_fees;
  double settled_pnl = 0.0;

  // R is realised capital: it drops by the entry fees at entry, takes each leg's result at
  // settlement and takes X - F at close. Equity is R plus unrealised().
  double R = I;
  std::uint64_t counter = 0;
  double fees_paid = 0.0;
  TradeStats stats;

  // Skips settled legs because their results are already in R.
  const auto unrealised = [&]() {
    double x = 0.0;
    for (std::size_t j = 0; j < L; ++j) {
      if (settled[j] == 0) x += factor[j] * (cur_p[j] - entry_p[j]);
    }
    return x;
  };

  // pnl counts settled_pnl and the entry fees, but R only gains X - F, since both were booked
  // earlier. Example: settled 200, X 300, entry fees 20 and exit fees 15 give a pnl of 465, while
  // R rises by 285. A trade with a zero net entry is recorded but left out of the statistics.
  const auto close = [&](std::size_t k, ExitReason reason, double X) {
    const Fees exit_fees = leg_fees(settings.fee_model, in.legs, cur_p, settled, true);
    const double F = exit_fees.total;
    double exit_value = 0.0;
    for (std::size_t j = 0; j < L; ++j) exit_value += factor[j] * cur_p[j];
    metrics::Trade t;
    t.id = ++counter;
    t.symbol = "SPREAD";
    t.entry_idx = entry_bar;
    t.exit_idx = k;
    t.entry_price = net_entry;
    t.exit_price = exit_value;
    t.size = 1.0;
    t.direction = 1;
    t.pnl = settled_pnl + X - (entry_fees.total + F);
    t.return_pct = net_entry != 0.0 ? t.pnl / std::fabs(net_entry) * 100.0 : 0.0;
    t.entry_time = entry_time;
    t.exit_time = ts[k];
    t.entry_fees = entry_fees.total;
    t.exit_fees = F;
    t.fees = entry_fees.total + F;
    t.exit_reason = reason;
    if (itemised) t.fee_breakdown = entry_fees.breakdown + exit_fees.breakdown;
    fees_paid += t.fees;
    if (net_entry != 0.0) stats.add(t);
    out.trades.push_back(std::move(t));
    R += X - F;
    open = false;
  };

  // The clock runs on every bar, flat or not, so a day's squareoff bar is used up even with no
  // position.
  SquareoffClock clock(settings.squareoff_time_minutes, settings.session_tz_offset_ns);
  // The first bar's return is on the initial capital.
  metrics::Marker<metrics::marking::spreads> marker{.peak = I, .last = I, .marked = true};
  std::uint64_t under_water = 0, longest_under_water = 0;
  double max_dd = 0.0;

  for (std::size_t k = 0; k < n; ++k) {
    const bool squareoff = clock.is_squareoff_bar(ts[k]);

    // Marking the open legs and settling those whose expiry has come.
    if (open) {
      for (std::size_t j = 0; j < L; ++j) {
        // Settled legs keep the premium they settled at, which exit_value later uses.
        if (settled[j] == 0) cur_p[j] = in.premiums[j][k];
      }
      if (has_expiries) {
        for (std::size_t j = 0; j < L; ++j) {
          // A leg settles on the first bar at or after its expiry, at that bar's premium.
          if (settled[j] == 0 && (*in.leg_expiries)[j] <= ts[k]) {
            const double result = factor[j] * (cur_p[j] - entry_p[j]);
            R += result;
            settled_pnl += result;
            settled[j] = 1;
          }
        }
      }
      const double X = unrealised();

      // The exit test, reasons in order of precedence.
      bool all_settled = true;
      for (std::size_t j = 0; j < L; ++j) all_settled = all_settled && settled[j] != 0;
      std::optional<ExitReason> reason;
      // Settlement comes first: with every leg settled, X is 0 and the close books only
      // settled_pnl less fees.
      if (all_settled) {
        reason = ExitReason::Settlement;
      } else if (in.exits[k] != 0) {
        reason = ExitReason::Signal;
      } else if (squareoff) {
        reason = ExitReason::Squareoff;
      } else if (in.max_loss && X < -*in.max_loss) {
        reason = ExitReason::StopLoss;
      } else if (in.target_profit && X > *in.target_profit) {
        reason = ExitReason::TakeProfit;
      }
      if (reason) close(k, *reason, X);
    }

    // The entry test.
    if (!open && in.entries[k] != 0 && !(first_expiry && *first_expiry <= ts[k]) && !squareoff) {
      for (std::size_t j = 0; j < L; ++j) {
        entry_p[j] = in.premiums[j][k];
        cur_p[j] = entry_p[j];
        settled[j] = 0;
      }
      // Every leg is reset to unsettled before the fees, so each active leg pays an opening fee.
      entry_fees = leg_fees(settings.fee_model, in.legs, entry_p, settled, false);
      R -= entry_fees.total;
      entry_bar = k;
      entry_time = ts[k];
      net_entry = 0.0;
      // Net entry is signed: long legs add and short legs subtract, so a net credit is negative;
      // return_pct divides by its absolute value.
      for (std::size_t j = 0; j < L; ++j) net_entry += factor[j] * entry_p[j];
      settled_pnl = 0.0;
      open = true;
    }

    // The curves.
    const double equity = R + (open ? unrealised() : 0.0);
    // Under water: every bar whose equity does not exceed the running peak, a tie included.
    under_water = equity > marker.peak ? 0 : under_water + 1;
    if (under_water > longest_under_water) longest_under_water = under_water;
    const metrics::Mark mark = marker.advance(equity);
    out.equity[k] = equity;
    out.returns[k] = mark.ret;
    out.drawdown[k] = mark.drawdown;
    max_dd = std::fmax(max_dd, mark.drawdown);
  }

  // Closes after the last curve point was recorded, so out.equity[n-1] still includes the exit
  // fees while the end value R does not: the two differ by F.
  if (open) close(n - 1, ExitReason::EndOfData, unrealised());

  out.metrics = metric_block(I, R, out.returns, max_dd, longest_under_water, stats, fees_paid);
  return out;
}

common::Result<std::vector<metrics::BacktestResult>, common::ItemError<common::LengthMismatch>>
run_spread_batch(std::span<const std::int64_t> timestamps,
                 std::span<const SpreadBatchItem> items, const SpreadSettings& settings,
                 common::WorkerPool& pool, common::Cancellation* cancel) {
  // Each item borrows its own vectors and leaves leg_expiries unset, so batch spreads never settle
  // and never have an entry blocked by an expiry.
  return pool.try_map(items.size(), [&](std::size_t i) {
    const SpreadBatchItem& item = items[i];
    SpreadInputs in;
    in.timestamps = timestamps;
    in.premiums = item.premiums;
    in.legs = item.legs;
    in.entries = item.entries;
    in.exits = item.exits;
    in.max_loss = item.max_loss;
    in.target_profit = item.target_profit;
    return run_spread(in, settings);
  }, cancel);
}

}  // namespace quillon::runners
