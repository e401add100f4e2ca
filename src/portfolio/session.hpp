// The multi-instrument session: one kernel per registered instrument, one deterministic
// event schedule, one shared ledger. No kernel owns money: before an event is applied its
// instrument's kernel is handed the cash it may use, afterwards the changes are written back
// (portfolio/ledger.hpp). Portfolio-wide rules sit on top: max_positions counts open positions
// across instruments, and margin calls and the drawdown kill-switch are judged on the
// portfolio's equity, which the session's own recorder marks after every bar or trade.
// Pure C++; no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/core.hpp"
#include "portfolio/schedule.hpp"
#include "portfolio/ledger.hpp"
#include "metrics/metrics.hpp"
#include "metrics/portfolio_result.hpp"

namespace quillon::portfolio {

using metrics::InstrumentSummary;
using metrics::PortfolioOutcome;

// A sum over instruments, left to right in index order, of one term per instrument, kept
// so that a change of one term costs the part of the sum after it, not the whole of it.
// Only non-zero terms are held: a sum that starts at +0 is never -0, and adding +0 or -0
// to any other value leaves every bit as it was, so leaving zero terms out changes nothing.
// The running sum after each held term is kept; a change invalidates those from its place
// on, and total() folds again from there, with the same additions in the same order as a
// plain loop over all instruments. (No structure that regroups the additions could do
// better and stay exact: floating-point addition is not associative.)
class OrderedSum {
 public:
  // Instrument `key`'s term becomes `term` (a zero of either sign removes it).
  void set(std::uint32_t key, double term);
  // ((0 + t_a) + t_b) + ... over the held terms in ascending key order.
  double total();

 private:
  std::vector<std::uint32_t> keys_;  // ascending
  std::vector<double> terms_;
  std::vector<double> sums_;  // sums_[k]: the sum through terms_[k]; valid below valid_
  std::size_t valid_ = 0;
};

// An event of one applied schedule event, with the instrument whose kernel holds what it
// refers to (its trade, its order).
struct SessionEvent {
  std::uint32_t instrument = 0;
  core::Event event;
};

class PortfolioSession {
 public:
  PortfolioSession(config::BacktestConfig config, core::AccountType account);

  bool finished() const { return finished_; }

  core::Result<std::uint32_t> add_instrument(std::string symbol, long long direction,
                                             std::optional<config::InstrumentConfig> config,
                                             const config::InstrumentSpec* spec,
                                             std::string_view oms_type);
  std::size_t instruments() const { return instruments_.size(); }
  // The instrument's kernel, or "unknown instrument index {}".
  core::Result<core::Kernel*> kernel(std::uint64_t instrument);
  core::Result<const core::Kernel*> kernel(std::uint64_t instrument) const;
  const core::Kernel& kernel_at(std::uint32_t instrument) const {
    return instruments_[instrument].kernel;
  }

  portfolio::Schedule& schedule() { return schedule_; }
  const portfolio::Schedule& schedule() const { return schedule_; }

  // Applies the pending event and advances; the events it produced, in order (empty when
  // nothing was pending).
  std::vector<SessionEvent> apply_current(const core::Intents& intents);

  core::Result<std::uint64_t> adopt_position(std::uint64_t instrument, std::int64_t timestamp,
                                             double price, double size);

  double equity() const;
  double cash() const { return ledger_.pool_cash; }
  double free_capital() const { return ledger_.pool_cash - ledger_.locked_total; }
  bool is_halted() const;

  // Closes every instrument at its last applied bar and computes the result; the session
  // is finished afterwards, whatever happens.
  PortfolioOutcome finish();

 private:
  struct LastBar {
    std::uint64_t local_idx = 0;
    core::Bar bar;
  };
  struct Instrument {
    std::string symbol;
    core::Kernel kernel;
    std::optional<double> mark;
    std::optional<LastBar> last_bar;
  };

  bool margin_account() const { return account_.kind == core::AccountKind::Margin; }
  std::optional<std::uint64_t> open_count() const;
  // One call into instrument i's kernel under the ledger protocol. Positions change only
  // here, so this is also where the running figures learn of them.
  template <class Act>
  void under_ledger(std::uint32_t i, Act&& act);
  // Instrument i's terms of the equity and margin sums, from its mark and positions now.
  void refresh(std::uint32_t i);
  // Takes instrument i's kernel events of the last call into `out`, recording closed trades.
  void collect(std::uint32_t i, std::vector<SessionEvent>& out);
  void record_trade(const metrics::Trade& t);
  void latch_halt();

  config::BacktestConfig config_;
  config::EngineSettings settings_;
  core::AccountType account_;
  std::vector<Instrument> instruments_;  // by index, contiguous
  portfolio::Schedule schedule_;
  portfolio::Ledger ledger_;
  core::Recorder recorder_;
  std::vector<metrics::Trade> trades_;  // closing order, across instruments
  // Running figures, so that applying an event costs its own instrument, not all of them:
  // the open positions' value at the marks and the maintenance requirement (left-to-right
  // sums over marked instruments), the open positions across instruments, and how many
  // kernels have latched the drawdown halt (only the session latches it).
  mutable OrderedSum open_value_;
  OrderedSum requirement_;
  std::uint64_t open_positions_ = 0;
  std::size_t drawdown_latched_ = 0;
  bool halted_ = false;
  std::optional<std::uint64_t> halted_at_;
  bool finished_ = false;
};

}  // namespace quillon::portfolio
