#include "portfolio/session.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quillon::portfolio {

void OrderedSum::set(std::uint32_t key, double term) {
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  const auto at = static_cast<std::size_t>(it - keys_.begin());
  const bool held = it != keys_.end() && *it == key;
  const auto offset = static_cast<std::ptrdiff_t>(at);
  if (term == 0.0) {
    if (!held) return;
    keys_.erase(it);
    terms_.erase(terms_.begin() + offset);
    sums_.erase(sums_.begin() + offset);
  } else if (held) {
    // The same bits give the same sums: nothing to fold again.
    if (std::bit_cast<std::uint64_t>(terms_[at]) == std::bit_cast<std::uint64_t>(term)) return;
    terms_[at] = term;
  } else {
    keys_.insert(it, key);
    terms_.insert(terms_.begin() + offset, term);
    sums_.insert(sums_.begin() + offset, 0.0);
  }
  valid_ = std::min(valid_, at);
}

double OrderedSum::total() {
  double sum = valid_ > 0 ? sums_[valid_ - 1] : 0.0;
  for (std::size_t k = valid_; k < terms_.size(); ++k) {
    sum += terms_[k];
    sums_[k] = sum;
  }
  valid_ = terms_.size();
  return sum;
}

PortfolioSession::PortfolioSession(config::BacktestConfig config, core::AccountType account)
    : config_(std::move(config)),
      settings_(config::engine_settings(config_)),
      account_(account),
      recorder_(config_.initial_capital, true, 0) {
  ledger_.pool_cash = config_.initial_capital;
}

core::Result<std::uint32_t> PortfolioSession::add_instrument(
    std::string symbol, long long direction, std::optional<config::InstrumentConfig> ic,
    const config::InstrumentSpec* spec, std::string_view oms_type) {
  if (direction != 1 && direction != -1) return common::Err{core::Error::portfolio_direction()};
  core::OmsType oms = core::OmsType::Netting;
  if (oms_type == "hedging") {
    oms = core::OmsType::Hedging;
  } else if (oms_type != "netting") {
    return common::Err{core::Error::unknown_oms_type(oms_type)};
  }
  if (spec != nullptr && !config::tradable(*spec)) {
    return common::Err{core::Error::instrument_not_tradable(spec->symbol)};
  }
  if (finished_) return common::Err{core::Error::session_finished()};
  core::KernelSetup setup;
  setup.settings = settings_;
  setup.symbol = symbol;
  setup.direction = static_cast<std::int8_t>(direction);
  setup.instrument_config = std::move(ic);
  setup.oms = oms;
  setup.account = account_;
  setup.record_timestamps = false;  // the session records the portfolio's series
  Instrument inst{std::move(symbol), core::Kernel(std::move(setup)), std::nullopt, std::nullopt};
  // Kernels hold no money of their own: every call hands them their share of the pool.
  inst.kernel.clear_handover();
  if (spec != nullptr) inst.kernel.install_instrument(*spec);
  instruments_.push_back(std::move(inst));
  return schedule_.add_instrument();
}

core::Result<core::Kernel*> PortfolioSession::kernel(std::uint64_t instrument) {
  if (instrument >= instruments_.size()) {
    return common::Err{core::Error::unknown_instrument(instrument)};
  }
  return &instruments_[instrument].kernel;
}
core::Result<const core::Kernel*> PortfolioSession::kernel(std::uint64_t instrument) const {
  if (instrument >= instruments_.size()) {
    return common::Err{core::Error::unknown_instrument(instrument)};
  }
  return &instruments_[instrument].kernel;
}

std::optional<std::uint64_t> PortfolioSession::open_count() const {
  if (!settings_.max_positions) return std::nullopt;
  return open_positions_;
}

template <class Act>
void PortfolioSession::under_ledger(std::uint32_t i, Act&& act) {
  core::Kernel& k = instruments_[i].kernel;
  const std::size_t held = k.positions().size();
  portfolio::under_ledger(ledger_, k, margin_account(), open_count(), std::forward<Act>(act));
  open_positions_ = open_positions_ - held + k.positions().size();
  refresh(i);
}

void PortfolioSession::refresh(std::uint32_t i) {
  const Instrument& inst = instruments_[i];
  if (!inst.mark) {
    // Without a mark an instrument adds nothing to either sum.
    open_value_.set(i, 0.0);
    requirement_.set(i, 0.0);
    return;
  }
  const core::Kernel& k = inst.kernel;
  const double mark = *inst.mark;
  open_value_.set(i, k.open_value_at(mark));
  if (!margin_account()) return;
  // The maintenance requirement's term: m × the positions' notional at the mark, summed in
  // opening order.
  const auto rate =
      config::maintenance_margin_rate(k.spec() ? &*k.spec() : nullptr, account_.leverage);
  const double m = rate.value_or(0.0);
  const double mult = k.terms().multiplier;
  double exposure = 0.0;
  for (const core::Position& p : k.positions()) exposure += p.size * mark * mult;
  requirement_.set(i, m * exposure);
}

void PortfolioSession::record_trade(const metrics::Trade& t) {
  recorder_.add_trade_return(t.return_pct / 100.0);
  trades_.push_back(t);
}

void PortfolioSession::collect(std::uint32_t i, std::vector<SessionEvent>& out) {
  const core::Kernel& k = instruments_[i].kernel;
  for (const core::Event& e : k.events()) {
    if (e.kind == core::EventKind::Exited) record_trade(k.trades()[e.trade]);
    out.push_back({i, e});
  }
}

void PortfolioSession::latch_halt() {
  halted_ = true;
  halted_at_ = schedule_.cursor();
  for (Instrument& inst : instruments_) inst.kernel.latch_margin_call();
}

double PortfolioSession::equity() const { return ledger_.pool_cash + open_value_.total(); }

bool PortfolioSession::is_halted() const { return halted_ || drawdown_latched_ > 0; }

std::vector<SessionEvent> PortfolioSession::apply_current(const core::Intents& intents) {
  std::vector<SessionEvent> out;
  const portfolio::ScheduleEvent* pending = schedule_.current();
  if (pending == nullptr) return out;
  const portfolio::ScheduleEvent e = *pending;
  const std::uint32_t i = e.instrument;
  Instrument& inst = instruments_[i];
  core::Bar bar{e.timestamp, e.payload[0], e.payload[1], e.payload[2], e.payload[3],
                e.payload[4]};
  // 3-5. The kernel acts under the ledger protocol.
  under_ledger(i, [&](core::Kernel& k) {
    switch (e.kind) {
      case portfolio::ScheduleKind::Bar:
        k.step(e.local_idx, bar, intents);
        break;
      case portfolio::ScheduleKind::Trade:
        bar = core::Bar{e.timestamp, e.payload[0], e.payload[0], e.payload[0], e.payload[0],
                        e.payload[1]};
        k.step_trade(e.local_idx, e.timestamp, e.payload[0], e.payload[1], intents);
        break;
      case portfolio::ScheduleKind::Quote:
        k.update_quote(e.payload[0], e.payload[1]);
        k.take_pending_events();
        k.forget_ended_orders();
        break;
      case portfolio::ScheduleKind::Book:
        k.update_depth(schedule_.snapshot(e.book_index()));
        k.take_pending_events();
        k.forget_ended_orders();
        break;
    }
  });
  // 6-7. A margin call of the kernel halts the portfolio; closed trades are recorded.
  collect(i, out);
  if (!halted_) {
    for (const SessionEvent& se : out) {
      if (se.event.kind == core::EventKind::MarginCall) {
        latch_halt();
        break;
      }
    }
  }
  // Bars and trades move the mark and sample the portfolio's equity.
  if (e.kind == portfolio::ScheduleKind::Bar || e.kind == portfolio::ScheduleKind::Trade) {
    inst.mark = bar.close;
    inst.last_bar = LastBar{e.local_idx, bar};
    refresh(i);
    const double v = equity();
    recorder_.mark(e.local_idx, bar, v);
    // The portfolio margin check.
    if (margin_account() && !halted_) {
      const double t = requirement_.total();
      if (t > 0.0 && t > v) {
        latch_halt();
        out.push_back({i, core::Event::margin_call(e.local_idx, v, t)});
        if (config_.liquidate_on_margin_call) {
          for (std::uint32_t j = 0; j < instruments_.size(); ++j) {
            Instrument& target = instruments_[j];
            if (!target.mark || !target.last_bar) continue;
            const LastBar last = *target.last_bar;
            under_ledger(j, [&](core::Kernel& k) {
              k.take_pending_events();
              k.close_all(last.local_idx, last.bar, metrics::ExitReason::Liquidation);
            });
            collect(j, out);
          }
        }
      }
    }
    // The drawdown kill-switch, judged on the portfolio's equity. Every kernel has the
    // session's limit, so without one there is nothing to judge.
    const double peak = recorder_.peak();
    const bool judged = settings_.max_drawdown_pct && peak > 0.0;
    const double dd = judged ? metrics::drawdown_pct(peak, v) : 0.0;
    // Below the limit, or with every kernel latched already, the pass over the kernels
    // would change nothing.
    if (judged && *settings_.max_drawdown_pct <= dd && drawdown_latched_ < instruments_.size()) {
      bool latched_before = false;
      bool latched_now = false;
      for (Instrument& other : instruments_) {
        core::Kernel& k = other.kernel;
        if (k.account().drawdown_halt) {
          latched_before = true;
          continue;
        }
        const auto& limit = k.settings().max_drawdown_pct;
        if (limit && *limit <= dd) {
          k.latch_drawdown_halt();
          ++drawdown_latched_;
          latched_now = true;
        }
      }
      if (!latched_before && latched_now && !halted_) {
        halted_ = true;
        halted_at_ = schedule_.cursor();
      }
    }
  }
  // Advance.
  schedule_.advance();
  return out;
}

core::Result<std::uint64_t> PortfolioSession::adopt_position(std::uint64_t instrument,
                                                             std::int64_t timestamp, double price,
                                                             double size) {
  if (finished_) return common::Err{core::Error::session_finished()};
  if (instrument >= instruments_.size()) {
    return common::Err{core::Error::unknown_instrument(instrument)};
  }
  if (recorder_.marks() > 0) return common::Err{core::Error::adopt_after_first_event()};
  if (!(price > 0.0) || !(size > 0.0)) {
    return common::Err{core::Error::adopt_non_positive(size, price)};
  }
  const auto i = static_cast<std::uint32_t>(instrument);
  core::Kernel& k = instruments_[i].kernel;
  double rate = 1.0;
  if (margin_account()) {
    rate = config::initial_margin_rate(k.spec() ? &*k.spec() : nullptr, account_.leverage);
    if (!(rate >= 1.0)) return common::Err{core::Error::adopt_leveraged(rate)};
  }
  if (k.oms() == core::OmsType::Netting && !k.positions().empty()) {
    return common::Err{core::Error::adopt_position_open()};
  }
  std::uint64_t id = 0;
  under_ledger(i, [&](core::Kernel& kernel) {
    id = kernel.adopt_position(timestamp, price, size, rate);
  });
  return id;
}

PortfolioOutcome PortfolioSession::finish() {
  finished_ = true;
  // Every instrument that saw a bar or trade closes at it.
  for (std::uint32_t i = 0; i < instruments_.size(); ++i) {
    Instrument& inst = instruments_[i];
    if (!inst.last_bar) continue;
    const LastBar last = *inst.last_bar;
    under_ledger(i, [&](core::Kernel& k) {
      k.take_pending_events();
      k.close_all(last.local_idx, last.bar, metrics::ExitReason::EndOfData);
    });
    for (const core::Event& e : inst.kernel.events()) {
      if (e.kind == core::EventKind::Exited) record_trade(inst.kernel.trades()[e.trade]);
    }
  }
  // The metrics see the portfolio once per time. Bars of several instruments at one time
  // are applied one after another and each marks the portfolio, so every sample but the last
  // of that time values some instruments at this time's close and the rest at an earlier
  // one: an equity the account never had. Such samples split one period's move into pieces
  // (a Sharpe ratio over them is annualised per period but measured per piece) and set
  // peaks and troughs of their own, so the ratios and drawdowns are taken over the last
  // sample of each time, marked afresh. The curves keep every sample.
  const common::Buffer<std::int64_t> timestamps = recorder_.take_timestamps();
  std::optional<core::Recorder> per_time;
  for (std::size_t i = 1; i < timestamps.size() && !per_time; ++i) {
    if (timestamps[i] == timestamps[i - 1]) {
      per_time.emplace(config_.initial_capital, true, timestamps.size());
    }
  }
  if (per_time) {
    const common::Buffer<double>& equity = recorder_.equity_series();
    for (std::size_t i = 0; i < equity.size(); ++i) {
      if (i + 1 < equity.size() && timestamps[i + 1] == timestamps[i]) continue;
      core::Bar at;
      at.timestamp = timestamps[i];
      per_time->mark(i, at, equity[i]);
    }
    per_time->set_last_equity(ledger_.pool_cash);
  }
  // The last equity point is the cash after those closes.
  recorder_.set_last_equity(ledger_.pool_cash);
  // The portfolio's metrics.
  const metrics::MetricsSettings ms = metrics::settings_of(settings_);
  PortfolioOutcome out;
  if (per_time) {
    const common::Buffer<std::int64_t> times = per_time->take_timestamps();
    out.result.metrics = metrics::compute(per_time->equity_series(), per_time->drawdown_series(),
                                          per_time->return_series(), trades_, times, ms,
                                          per_time->figures());
  } else {
    out.result.metrics =
        metrics::compute(recorder_.equity_series(), recorder_.drawdown_series(),
                         recorder_.return_series(), trades_, timestamps, ms, recorder_.figures());
  }
  out.result.equity = recorder_.take_equity();
  out.result.drawdown = recorder_.take_drawdown();
  out.result.returns = recorder_.take_returns();
  // 5-6. Attribution by symbol text, and the portfolio's flags. One pass over the trades
  // per distinct symbol's tally, each tally summing its trades' pnl in closing order;
  // instruments registered with the same symbol share theirs.
  struct Tally {
    std::uint64_t trades = 0;
    double pnl = 0.0;
  };
  std::unordered_map<std::string_view, std::size_t> by_symbol;
  by_symbol.reserve(instruments_.size());
  std::vector<std::size_t> tally_of(instruments_.size());
  for (std::size_t i = 0; i < instruments_.size(); ++i) {
    tally_of[i] = by_symbol.try_emplace(instruments_[i].symbol, by_symbol.size()).first->second;
  }
  std::vector<Tally> tallies(by_symbol.size());
  for (const metrics::Trade& t : trades_) {
    const auto found = by_symbol.find(t.symbol);
    if (found == by_symbol.end()) continue;
    Tally& tally = tallies[found->second];
    ++tally.trades;
    tally.pnl += t.pnl;
  }
  for (std::size_t i = 0; i < instruments_.size(); ++i) {
    const Instrument& inst = instruments_[i];
    InstrumentSummary s;
    s.symbol = inst.symbol;
    s.trades = tallies[tally_of[i]].trades;
    s.pnl = tallies[tally_of[i]].pnl;
    s.rejected_entries = inst.kernel.account().refused_entries;
    out.rejected_entries += s.rejected_entries;
    out.per_instrument.push_back(std::move(s));
  }
  out.halted = is_halted();
  out.halted_at = halted_at_;
  out.result.trades = std::move(trades_);
  return out;
}

}  // namespace quillon::portfolio
