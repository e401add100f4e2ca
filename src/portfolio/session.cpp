#include "portfolio/session.hpp"

#include <utility>

namespace quillon::portfolio {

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
  std::uint64_t n = 0;
  for (const Instrument& inst : instruments_) n += inst.kernel.positions().size();
  return n;
}

template <class Act>
void PortfolioSession::under_ledger(std::uint32_t i, Act&& act) {
  core::under_ledger(ledger_, instruments_[i].kernel, margin_account(), open_count(),
                     std::forward<Act>(act));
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

double PortfolioSession::equity() const {
  double open = 0.0;
  for (const Instrument& inst : instruments_) {
    if (inst.mark) open += inst.kernel.open_value_at(*inst.mark);
  }
  return ledger_.pool_cash + open;
}

bool PortfolioSession::is_halted() const {
  if (halted_) return true;
  for (const Instrument& inst : instruments_) {
    if (inst.kernel.account().drawdown_halt) return true;
  }
  return false;
}

std::vector<SessionEvent> PortfolioSession::apply_current(const core::Intents& intents) {
  std::vector<SessionEvent> out;
  const data::ScheduleEvent* pending = schedule_.current();
  if (pending == nullptr) return out;
  const data::ScheduleEvent e = *pending;
  const std::uint32_t i = e.instrument;
  Instrument& inst = instruments_[i];
  core::Bar bar{e.timestamp, e.payload[0], e.payload[1], e.payload[2], e.payload[3],
                e.payload[4]};
  // 3-5. The kernel acts under the ledger protocol.
  under_ledger(i, [&](core::Kernel& k) {
    switch (e.kind) {
      case data::ScheduleKind::Bar:
        k.step(e.local_idx, bar, intents);
        break;
      case data::ScheduleKind::Trade:
        bar = core::Bar{e.timestamp, e.payload[0], e.payload[0], e.payload[0], e.payload[0],
                        e.payload[1]};
        k.step_trade(e.local_idx, e.timestamp, e.payload[0], e.payload[1], intents);
        break;
      case data::ScheduleKind::Quote:
        k.update_quote(e.payload[0], e.payload[1]);
        k.take_pending_events();
        break;
      case data::ScheduleKind::Book:
        k.update_depth(schedule_.snapshot(e.book_index()));
        k.take_pending_events();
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
  if (e.kind == data::ScheduleKind::Bar || e.kind == data::ScheduleKind::Trade) {
    inst.mark = bar.close;
    inst.last_bar = LastBar{e.local_idx, bar};
    const double v = equity();
    recorder_.mark(e.local_idx, bar, v);
    // 8.3 The portfolio margin check.
    if (margin_account() && !halted_) {
      double t = 0.0;
      for (const Instrument& other : instruments_) {
        if (!other.mark) continue;
        const core::Kernel& k = other.kernel;
        const auto rate = config::maintenance_margin_rate(k.spec() ? &*k.spec() : nullptr,
                                                          account_.leverage);
        const double m = rate.value_or(0.0);
        const double mult = k.terms().multiplier;
        double exposure = 0.0;
        for (const core::Position& p : k.positions()) exposure += p.size * *other.mark * mult;
        t += m * exposure;
      }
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
    // 8.4 The drawdown kill-switch, judged on the portfolio's equity. Every kernel has the
    // session's limit, so without one there is nothing to judge.
    const double peak = recorder_.peak();
    if (settings_.max_drawdown_pct && peak > 0.0) {
      const double dd = (peak - v) / peak * 100.0;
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
  // The last equity point is the cash after those closes.
  recorder_.set_last_equity(ledger_.pool_cash);
  // The portfolio's metrics.
  metrics::MetricsSettings ms;
  ms.initial_capital = settings_.initial_capital;
  ms.periods_per_year = settings_.periods_per_year;
  ms.risk_free_rate = settings_.risk_free_rate;
  ms.session_minutes = settings_.session_minutes;
  ms.legacy_annualization = settings_.legacy_annualization;
  PortfolioOutcome out;
  const common::Buffer<std::int64_t> timestamps = recorder_.take_timestamps();
  out.result.metrics =
      metrics::compute(recorder_.equity_series(), recorder_.drawdown_series(),
                       recorder_.return_series(), trades_, timestamps, ms, recorder_.figures());
  out.result.equity = recorder_.take_equity();
  out.result.drawdown = recorder_.take_drawdown();
  out.result.returns = recorder_.take_returns();
  // 5-6. Attribution by symbol text, and the portfolio's flags.
  for (const Instrument& inst : instruments_) {
    InstrumentSummary s;
    s.symbol = inst.symbol;
    for (const metrics::Trade& t : trades_) {
      if (t.symbol == inst.symbol) {
        ++s.trades;
        s.pnl += t.pnl;
      }
    }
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
