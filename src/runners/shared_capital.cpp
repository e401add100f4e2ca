/*
 * Runs several instruments against one cash pool. The inputs are checked in a fixed order, and the
 * first failure is returned. Each instrument then gets its own cleaned signals, ATR series and
 * kernel, held in a Working record. The bar loop is this runner's own: instruments holding a
 * position step for exits first, then instruments with a clean entry signal are offered cash, then
 * the pool plus open value is marked. A kernel is handed cash just before its step, and whatever
 * cash it holds afterwards goes back to the pool. Positions still open at the end close at the
 * last bar, and the metrics cover the shared curve.
 */
#include "runners/shared_capital.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "indicators/indicators.hpp"
#include "signals/signals.hpp"

namespace quillon::runners {

PortfolioRunError PortfolioRunError::bar_count(std::size_t i, std::size_t has,
                                               std::size_t expected) {
  return {common::fill(
      "all instruments must have the same number of bars; instrument {} has {}, expected {}", i,
      has, expected)};
}
PortfolioRunError PortfolioRunError::unknown_allocation(std::string_view given) {
  return {common::fill("unknown allocation '{}'; expected 'equal_weight' or 'full'", given)};
}

namespace {

// The state of one instrument for the run: the input its bars are read from, its cleaned signals,
// its kernel (emplaced in the setup loop), and the tallies reported in per_instrument.
struct Working {
  const InstrumentInput* in = nullptr;
  signals::CleanSignals clean;
  indicators::Series atr;  // n values; empty (all 0) when no model needs it
  std::optional<core::Kernel> kernel;
  std::uint64_t trades = 0;
  double pnl = 0.0;
  std::uint64_t rejected = 0;
};

// Builds bar i from the instrument's arrays. short_array has already confirmed that every array
// covers each i below n.
core::Bar bar_at(const InstrumentInput& in, std::size_t i) {
  return {in.timestamps[i], in.open[i], in.high[i], in.low[i], in.close[i], in.volume[i]};
}

// The first array of the instrument that is shorter than its close array, as the loop
// would meet it reading bar i of each in this order: that is never read past its end.
std::optional<common::LengthMismatch> short_array(const InstrumentInput& in, std::size_t n) {
  const std::size_t lengths[] = {in.timestamps.size(), in.open.size(), in.high.size(),
                                 in.low.size(), in.volume.size()};
  std::size_t shortest = n;
  for (const std::size_t len : lengths) shortest = len < shortest ? len : shortest;
  if (shortest >= n) return std::nullopt;
  return common::index_out_of_bounds(shortest, shortest);
}

}  // namespace

common::Result<metrics::PortfolioOutcome, PortfolioRunFailure> run_portfolio_backtest(
    const std::vector<InstrumentInput>& instruments, const config::BacktestConfig& config,
    std::string_view allocation,
    const std::map<std::string, config::InstrumentConfig, std::less<>>& instrument_configs) {
  using Failure = PortfolioRunFailure;
  // 2-5. The checks, in their order.
  if (instruments.empty()) return common::Err{Failure{PortfolioRunError::no_instruments()}};
  // Every direction is checked before any length check, so the first bad instrument is the one
  // reported.
  for (const InstrumentInput& in : instruments) {
    if (in.direction != 1 && in.direction != -1) {
      return common::Err{Failure{core::Error::invalid_direction(in.direction)}};
    }
  }
  // Instrument 0's close length sets the bar count, and every other close must match it exactly.
  // With closes of 100, 100 and 99 bars, the error reports instrument 2 with 99 bars, expected
  // 100.
  const std::size_t n = instruments[0].close.size();
  for (std::size_t k = 1; k < instruments.size(); ++k) {
    if (instruments[k].close.size() != n) {
      return common::Err{
          Failure{PortfolioRunError::bar_count(k, instruments[k].close.size(), n)}};
    }
  }
  // With "full", each entry is offered the whole pool. With "equal_weight", the pool is divided by
  // the free slots.
  const bool full = allocation == "full";
  if (!full && allocation != "equal_weight") {
    return common::Err{Failure{PortfolioRunError::unknown_allocation(allocation)}};
  }
  // 6-10. Signals, ATR series and one kernel per instrument.
  const config::EngineSettings settings = config::engine_settings(config);
  for (const InstrumentInput& in : instruments) {
    if (auto broken = common::check_eq(n, in.entries.size(), "signals must match OHLCV length")) {
      return common::Err{Failure{std::move(*broken)}};
    }
  }
  for (const InstrumentInput& in : instruments) {
    if (auto broken = short_array(in, n)) return common::Err{Failure{std::move(*broken)}};
  }
  std::vector<Working> work(instruments.size());
  for (std::size_t k = 0; k < instruments.size(); ++k) {
    const InstrumentInput& in = instruments[k];
    Working& w = work[k];
    w.in = &in;
    // Clean intents allow at most one unit per instrument, with no accumulation.
    auto cleaned = signals::process(in.entries, in.exits, 1, false);
    if (!cleaned.ok()) return common::Err{Failure{std::move(cleaned).error()}};
    w.clean = std::move(cleaned).value();
    const auto found = instrument_configs.find(in.symbol);
    const config::InstrumentConfig* ic =
        found != instrument_configs.end() ? &found->second : nullptr;
    const config::ProtectiveModels models = config::resolve_protective_models(settings, ic);
    // Left empty when no model needs it: atr_at reads past the end as 0.
    if (const auto period = config::atr_period(models)) {
      auto computed = indicators::atr(in.high, in.low, in.close, *period);
      // If the ATR computation fails, the series stays empty, so atr_at reads 0 for every bar.
      if (computed.ok()) w.atr = std::move(computed).value();
    }
    core::KernelSetup setup;
    setup.settings = settings;
    setup.symbol = in.symbol;
    setup.direction = static_cast<std::int8_t>(in.direction);
    if (ic != nullptr) setup.instrument_config = *ic;
    setup.record_timestamps = false;
    w.kernel.emplace(std::move(setup));
    // The kernel starts with no cash of its own; cash only arrives through receive_handover.
    w.kernel->clear_handover();  // no kernel owns capital
  }

  // Slots and the gate.
  const std::optional<std::uint64_t> m = config.max_positions;
  // An unset or zero max_positions means there is no cap. In that case slots is the instrument
  // count, which is the equal_weight divisor.
  const bool limited = m && *m > 0;
  const std::uint64_t slots = limited ? *m : instruments.size();
  const std::optional<double> limit = config.max_drawdown_pct;

  double pool = config.initial_capital;
  metrics::Marker<metrics::marking::shared_capital> marker{.peak = pool};
  bool halted = false;
  std::optional<std::uint64_t> halted_at;
  std::uint64_t rejected_total = 0;
  metrics::BacktestResult result;
  result.equity.resize(n);
  result.drawdown.resize(n);
  result.returns.assign(n, 0.0);
  std::vector<metrics::Trade> trades;

  // Scans the events of the step just taken and tallies each Exited trade for the instrument and
  // the run.
  const auto record_exits = [&](Working& w) {
    const core::Kernel& k = *w.kernel;
    for (const core::Event& e : k.events()) {
      if (e.kind != core::EventKind::Exited) continue;
      const metrics::Trade& t = k.trades()[e.trade];
      ++w.trades;
      w.pnl += t.pnl;
      trades.push_back(t);
    }
  };
  const auto atr_at = [](const Working& w, std::size_t i) {
    return i < w.atr.size() ? w.atr[i] : 0.0;
  };

  // A bar costs the instruments in a position and those with an entry signal, not all of
  // them: the instruments in a position, ascending (kept as positions open and close), and
  // per bar the instruments whose clean entry signal is set, ascending (one pass over the
  // signals up front). The loops below visit exactly the instruments the plain loops over
  // every instrument would act on, in the same order, so every sum is taken as before.
  std::vector<std::size_t> holders;
  // These are prefix counts of entry signals per bar, so bar i's entrants are
  // entering[entry_from[i] .. entry_from[i+1]). Example: instruments 0 and 2 signal at bar 0 and
  // instrument 1 at bar 1. The counts [0,2,1] become [0,2,3], and entering becomes [0,2,1].
  std::vector<std::size_t> entry_from(n + 1, 0);
  for (const Working& w : work) {
    for (std::size_t i = 0; i < n; ++i) entry_from[i + 1] += w.clean.entries[i] != 0 ? 1 : 0;
  }
  for (std::size_t i = 0; i < n; ++i) entry_from[i + 1] += entry_from[i];
  std::vector<std::size_t> entering(entry_from[n]);
  {
    // Write cursor for each bar. Because instruments are filled in ascending j, each bar's
    // entrants stay in ascending order.
    std::vector<std::size_t> at(entry_from.begin(), entry_from.end() - 1);
    for (std::size_t j = 0; j < work.size(); ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        if (work[j].clean.entries[i] != 0) entering[at[i]++] = j;
      }
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    // Exits of the instruments in a position.
    for (std::size_t h = 0; h < holders.size();) {
      Working& w = work[holders[h]];
      core::Kernel& k = *w.kernel;
      // An exit step receives no new cash. Any cash the kernel has after the step, such as sale
      // proceeds, is added to the pool and then cleared.
      k.receive_handover(0.0, std::nullopt);
      core::Intents intents;
      intents.exit = w.clean.exits[i] != 0;
      intents.atr = atr_at(w, i);
      k.step(i, bar_at(*w.in, i), intents);
      record_exits(w);
      pool += k.cash();
      k.clear_handover();
      if (k.positions().empty()) {
        holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(h));
      } else {
        ++h;
      }
    }
    // Open positions.
    std::uint64_t open = holders.size();
    // Entries, gated.
    for (std::size_t e = entry_from[i]; e < entry_from[i + 1]; ++e) {
      const std::size_t j = entering[e];
      Working& w = work[j];
      core::Kernel& k = *w.kernel;
      // An instrument that still holds a position after the exit pass is skipped, and the skip is
      // not counted as a rejection.
      if (!k.positions().empty()) continue;
      // Once the run is halted or the cap is reached, the entry counts as rejected for the run and
      // for the instrument.
      if (halted || (limited && open >= *m)) {
        ++rejected_total;
        ++w.rejected;
        continue;
      }
      double a = pool;
      if (!full) {
        // With no free slot, the entry is skipped without counting as a rejection.
        if (slots <= open) continue;
        // Example: a pool of 9000 with 3 slots and 1 open position gives a = 4500.
        a = pool / static_cast<double>(slots - open);
      }
      // This also skips a NaN or negative amount.
      if (!(a > 0.0)) continue;
      k.receive_handover(a, std::nullopt);
      core::Intents intents;
      intents.entry = true;
      intents.atr = atr_at(w, i);
      k.step(i, bar_at(*w.in, i), intents);
      // The pool loses only what the kernel spent. If a = 4500 and the kernel keeps 100, the pool
      // drops by 4400.
      pool = pool - (a - k.cash());
      k.clear_handover();
      // The open count rises only when an Entered event occurred, so a step that did not enter
      // leaves room for later entrants on this bar.
      for (const core::Event& ev : k.events()) {
        if (ev.kind == core::EventKind::Entered) {
          ++open;
          break;
        }
      }
      if (!k.positions().empty()) {
        // lower_bound keeps holders in ascending order.
        holders.insert(std::lower_bound(holders.begin(), holders.end(), j), j);
      }
    }
    // Marking.
    double held = 0.0;
    for (const std::size_t j : holders) {
      const Working& w = work[j];
      // Each holder's open position is valued at this bar's close.
      held += w.kernel->open_value_at(w.in->close[i]);
    }
    const double e = pool + held;
    const metrics::Mark mark = marker.advance(e);
    result.equity[i] = e;
    result.drawdown[i] = mark.drawdown;
    result.returns[i] = mark.ret;
    // This kill switch fires once, at the first bar whose drawdown reaches the limit. It blocks
    // entries from the next bar on, but held positions still step for exits. A limit of zero or
    // below, or a non-positive peak, never halts the run.
    if (!halted && limit && *limit > 0.0 && marker.peak > 0.0 && mark.drawdown >= *limit) {
      halted = true;
      halted_at = i;
    }
  }

  // End of data: what is open closes at the last bar's close.
  if (n > 0) {
    for (Working& w : work) {
      core::Kernel& k = *w.kernel;
      if (k.positions().empty()) continue;
      k.receive_handover(0.0, std::nullopt);
      // Pending events are taken before the close, so the scan below only tallies the first Exited
      // event found.
      k.take_pending_events();
      k.close_all(n - 1, bar_at(*w.in, n - 1), metrics::ExitReason::EndOfData);
      const core::Event* first = nullptr;
      for (const core::Event& e : k.events()) {
        if (e.kind == core::EventKind::Exited) {
          first = &e;
          break;
        }
      }
      if (first != nullptr) {
        const metrics::Trade& t = k.trades()[first->trade];
        ++w.trades;
        w.pnl += t.pnl;
        trades.push_back(t);
      }
      pool += k.cash();
      k.clear_handover();
    }
    // The last equity point becomes the pool after every close. That bar's drawdown and return
    // keep their marked values.
    result.equity[n - 1] = pool;
  }

  // The result.
  result.metrics = metrics::compute(result.equity, result.drawdown, result.returns, trades,
                                    std::span<const std::int64_t>(instruments[0].timestamps.data(), n),
                                    metrics::settings_of(settings));
  // The trades are moved only after compute has read them.
  result.trades = std::move(trades);
  metrics::PortfolioOutcome out;
  out.result = std::move(result);
  // Results are reported in input order, one entry per instrument, including instruments that
  // never traded.
  for (const Working& w : work) {
    out.per_instrument.push_back({w.in->symbol, w.trades, w.pnl, w.rejected});
  }
  out.rejected_entries = rejected_total;
  out.halted = halted;
  out.halted_at = halted_at;
  return out;
}

}  // namespace quillon::runners
