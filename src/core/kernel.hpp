// The execution kernel: one instrument's account view, open positions and trades, stepped
// once per bar in ascending time order, with its recorder of equity, drawdown and returns.
// Every backtester and session drives it, so the bar step keeps a fixed order of operations
// and the common path (flat, or one position under netting) allocates nothing: events go
// into a buffer reused from step to step and the series into pre-reserved buffers.
// Pure C++ over config/, metrics/ and common/; no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/buffer.hpp"
#include "common/random.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/order_index.hpp"
#include "core/orders.hpp"
#include "core/records.hpp"
#include "core/recorder.hpp"
#include "execution/execution.hpp"
#include "metrics/metrics.hpp"

namespace quillon::core {

struct KernelSetup {
  config::EngineSettings settings;  // the run's snapshot of the configuration
  std::string symbol = "UNKNOWN";
  std::int8_t direction = 1;  // of signal entries
  std::optional<config::InstrumentConfig> instrument_config;
  OmsType oms = OmsType::Netting;
  AccountType account = AccountType::cash();
  // The single-instrument driver hands its own timestamp array to the metrics and skips
  // recording a copy; sessions record them.
  bool record_timestamps = true;
  std::size_t expected_bars = 0;  // capacity hint for the series
};

// Whole-array input of run(): bar i is element i of each array; `volume`, `size_mult` and
// `atr` may be null (volume not supplied; no size multiplier; ATR unknown, i.e. 0).
struct BarArrays {
  const std::int64_t* timestamp = nullptr;
  const double* open = nullptr;
  const double* high = nullptr;
  const double* low = nullptr;
  const double* close = nullptr;
  const double* volume = nullptr;
  std::size_t size = 0;
};
struct IntentArrays {
  const std::uint8_t* entries = nullptr;  // clean signals, exactly 0 or 1
  const std::uint8_t* exits = nullptr;
  const double* size_mult = nullptr;
  const double* atr = nullptr;
};

// How an opening fill is sized.
enum class SizingMode : std::uint8_t {
  AllIn,     // signal entries: available capital / ((margin rate + fees) × m × p) × multiplier
  Units,     // typed orders: the units given, checked against the available capital
  Fraction,  // typed orders: fraction × available capital / (p × m × (margin rate + fees))
};

struct OpenRequest {
  std::uint64_t idx = 0;
  std::int64_t timestamp = 0;
  double reference = 0.0;  // price before slippage
  std::int8_t direction = 1;
  SizingMode sizing = SizingMode::AllIn;
  double amount = 0.0;  // units or fraction
  std::optional<double> size_mult;
  std::optional<double> stop_price;  // explicit levels win over the models
  std::optional<double> target_price;
  double atr = 0.0;
};

struct OpenOutcome {
  bool opened = false;
  std::optional<EntryRefusal> refusal;  // neither: netting kept the open position
};

class Kernel {
 public:
  explicit Kernel(KernelSetup setup);

  // Installs a copy of a tradable specification (callers refuse an index first): its lot
  // size when the instrument configuration sets none and it is > 0 and not exactly 1, its
  // multiplier, grids, margin rates, activation, expiry and settlement fee.
  void install_instrument(const config::InstrumentSpec& spec);

  // One bar step, then its marking; callers always call both, in this order.
  void step(std::uint64_t idx, const Bar& bar, const Intents& intents);
  // The ATR of every bar, handed over once by a step-driven caller: a step whose intents
  // carry no ATR (0) reads the value at its index, as the array runners read theirs. A
  // step past its end has none.
  void set_atr_series(std::vector<double> atr) { atr_series_ = std::move(atr); }
  void mark(std::uint64_t idx, const Bar& bar);

  // step + mark for every bar of the arrays (the loop of the array runners).
  void run(const BarArrays& bars, const IntentArrays& intents);

  // Closes what is open at the last marked bar ("EndOfData": no slippage, no exit fees;
  // the series are not marked again), computes the metrics and hands over the outcome.
  // The kernel is consumed. The first form uses the recorded timestamps.
  metrics::BacktestResult finish();
  metrics::BacktestResult finish(std::span<const std::int64_t> timestamps);

  // Events of the most recent step, in the order produced (queued events first).
  std::span<const Event> events() const { return events_; }
  const std::vector<Trade>& trades() const { return trades_; }
  const std::vector<Position>& positions() const { return positions_; }
  // The orders kept: those that may still act and the ended ones the latest events name.
  const std::vector<Order>& orders() const { return orders_; }
  const Account& account() const { return account_; }
  const TradeStats& trade_stats() const { return recorder_.trade_stats(); }
  const Recorder& recorder() const { return recorder_; }
  double cash() const { return account_.cash; }
  // Cash, less the initial margin locked for open positions in a margin account.
  double free_capital() const;
  // The last marked equity; the initial capital before the first step.
  double equity() const { return recorder_.equity(); }
  bool halted() const { return account_.drawdown_halt || account_.margin_call; }

  // ---- requests between steps (sessions) ----
  void request_close(std::uint64_t position_id) { close_requests_.push_back(position_id); }
  // New stop / target of the position with that id, or of the earliest position when no
  // id is given (nothing happens when flat). False when the id is unknown.
  bool set_stop(std::optional<std::uint64_t> position_id, std::optional<double> price);
  bool set_target(std::optional<std::uint64_t> position_id, std::optional<double> price);
  void set_underlying_price(std::optional<double> price) { underlying_price_ = price; }
  // Portfolio-wide open-position count for the max_positions gate; a caller that manages
  // several kernels hands it over before each step.
  void set_open_position_count(std::optional<std::uint64_t> count) { portfolio_open_ = count; }
  // The shared-ledger hand-over (portfolio/ledger.hpp): the cash this kernel may use for the
  // next call and the portfolio-wide open-position count; cleared (cash 0, no count) after.
  void receive_handover(double cash, std::optional<std::uint64_t> open_positions) {
    account_.cash = cash;
    portfolio_open_ = open_positions;
  }
  void clear_handover() {
    account_.cash = 0.0;
    portfolio_open_.reset();
  }
  // The initial margin locked by this kernel's open positions (sum in opening order).
  double locked_margin() const;
  // Events produced between steps; the next step reports them first.
  void queue_event(const Event& e) { pending_events_.push_back(e); }

  // ---- for a session over several kernels (portfolio/session.hpp) ----
  // The step's events are cleared and the pending ones taken, without a step (quote and
  // book events run no step but report what waits).
  void take_pending_events() {
    events_.clear();
    if (!pending_events_.empty()) {
      events_.insert(events_.end(), pending_events_.begin(), pending_events_.end());
      pending_events_.clear();
    }
  }
  // Portfolio-wide latches: every instrument refuses entries once the portfolio has a
  // margin call or its drawdown passed this kernel's limit.
  void latch_margin_call() { account_.margin_call = true; }
  void latch_drawdown_halt() { account_.drawdown_halt = true; }
  const InstrumentTerms& terms() const { return terms_; }
  OmsType oms() const { return oms_; }
  const config::EngineSettings& settings() const { return settings_; }
  const std::optional<config::InstrumentSpec>& spec() const { return spec_; }
  // The open positions' value at `mark`: what equity adds to cash (cash account: the
  // positions' worth; margin account: their open profit).
  [[gnu::always_inline]] double open_value_at(double mark) const {
    const double m = terms_.multiplier;
    double value = 0.0;
    if (account_.type.kind == AccountKind::Cash) {
      for (const Position& p : positions_) {
        value += p.size * m *
                 (p.entry_price + static_cast<double>(p.direction) * (mark - p.entry_price));
      }
    } else {
      for (const Position& p : positions_) {
        value += static_cast<double>(p.direction) * (mark - p.entry_price) * p.size * m;
      }
    }
    return value;
  }
  // Closes every open position at the bar: Liquidation at the selected price (slippage and
  // fees as any close), or EndOfData at the close without slippage or exit fees. The
  // events go to this step's list (the caller collects them).
  void close_all(std::uint64_t idx, const Bar& bar, ExitReason reason);
  // A position the account already holds (broker-truth seeding): long `size` at `price`
  // from `timestamp`, entry bar 0, no stop or target; no order, fill, fee, event or trade.
  // A margin account locks rate x price x size x multiplier for it, a cash account pays
  // price x size x multiplier. Returns its id.
  std::uint64_t adopt_position(std::int64_t timestamp, double price, double size, double rate);

  // ---- typed orders (orders.cpp) ----
  // Validates and records an order; a working order's "order_accepted" is queued for the
  // next step. Returns the engine order id, or the first failed check's error.
  Result<std::uint64_t> submit_order(const OrderRequest& request);
  // Cancels a non-terminal order and queues its "order_canceled" with `idx`; false (and
  // nothing changes) for an unknown id or a terminal order.
  bool cancel_order(std::uint64_t idx, std::uint64_t order_id);
  // Cancels every non-terminal order in submission order; the canceled ids.
  std::vector<std::uint64_t> cancel_all_orders(std::uint64_t idx);
  // Replaces prices and/or quantity of a non-terminal order. All or nothing: false leaves
  // the order exactly as it was. The caller has refused units together with size_frac.
  bool modify_order(std::uint64_t order_id, const OrderChange& change);
  // One one-cancels-other group, id = the smallest id listed; unknown ids are skipped.
  void link_oco(std::span<const std::uint64_t> order_ids);
  std::vector<std::uint64_t> open_order_ids() const;
  // The order with that id while the kernel still keeps it (see forget_ended_orders), or
  // null.
  const Order* find_order(std::uint64_t order_id) const;
  // The state of the order with that id, also once it has been forgotten (an order that
  // ended otherwise than filled reads as canceled: the rules never tell those apart); none
  // for an id not submitted yet.
  std::optional<OrderState> order_state(std::uint64_t order_id) const;
  // Drops the orders that have ended and that no event of the current call names, with
  // their queue entries, keeping only whether each one filled (a child submitted later
  // still asks). The step does this itself before it acts; a caller that hands out the
  // pending events without a step (a session's quote and book events) calls it after
  // take_pending_events. Never between a call and the reading of its events: those name
  // the orders whose client ids the reader looks up.
  void forget_ended_orders();

  // ---- TWAP schedules (orders.cpp) ----
  // Registration after the caller has checked the side: slices, interval and units are
  // checked here, in that order. Queues "algo_started" with `submitted_idx`.
  Result<std::uint64_t> submit_twap(double units, OrderSide side, std::uint32_t slices,
                                    std::int64_t interval_ns, std::uint64_t submitted_idx,
                                    std::int64_t submitted_ts, std::string client_id,
                                    bool reduce_only);
  // Stops an active schedule and cancels its non-terminal slices (as cancel_order does);
  // false for an unknown, completed or already stopped schedule.
  bool cancel_twap(std::uint64_t algo_id, std::uint64_t idx);
  // The client id a schedule was registered with (kept after the schedule is removed).
  const std::string& algo_client_id(std::uint64_t algo_id) const;

  // ---- trade prints and the depth book ----
  // One bar step in trade-print mode: a bar whose open, high, low and close are all
  // `price` and whose volume is `size`. Resting limits then ask the book's queue rule
  // (when the queue fill model is on) and opening/closing auction orders wait for the next
  // bar step. The caller marks afterwards, as after step().
  void step_trade(std::uint64_t idx, std::int64_t timestamp, double price, double size,
                  const Intents& intents);
  // The book's updates; neither runs a step.
  void update_depth(const execution::DepthSnapshot& s) { book_.update_depth(s); }
  void update_quote(double bid, double ask) { book_.update_quote(bid, ask); }
  const execution::DepthBook& book() const { return book_; }

 private:
  std::vector<double> atr_series_;  // set_atr_series (empty: none)
  [[gnu::always_inline]] inline void step_bar(std::uint64_t idx, const Bar& bar,
                                              const Intents& intents);
  // Cash plus the open positions' value at `close`.
  [[gnu::always_inline]] inline double equity_at(double close) const;
  void latch_drawdown(double peak, double drawdown);
  void settle_expired(std::uint64_t idx, const Bar& bar, const Intents& intents);
  [[gnu::always_inline]] inline void manage_positions(std::uint64_t idx, const Bar& bar,
                                                      const Intents& intents, double selected);
  // Stop, target or signal exit of positions_[k] on this bar (at least one applies).
  void exit_position(std::size_t k, std::uint64_t idx, const Bar& bar, bool stop_hit,
                     bool target_hit, double selected);
  void close_requested(std::uint64_t idx, const Bar& bar, double selected);
  void check_margin(std::uint64_t idx, const Bar& bar, double selected);
  void signal_entry(std::uint64_t idx, const Bar& bar, const Intents& intents, double selected);
  void refuse_entry(std::uint64_t idx, EntryRefusal reason);
  // The typed-order passes of the step: working orders after the margin check; TWAP
  // slices, then the market orders submitted for this bar, after the signal entry.
  void evaluate_working_orders(std::uint64_t idx, const Bar& bar, const Intents& intents);
  void slice_schedules(std::uint64_t idx, const Bar& bar);
  void fill_orders_for_bar(std::uint64_t idx, const Bar& bar, double selected,
                           const Intents& intents);
  bool has_live_orders() const { return live_count_ != 0; }
  // One open position and, apart from its own stop, target and exit signal, nothing that
  // could act on a bar.
  bool quiet_and_holding_one() const {
    return positions_.size() == 1 && live_count_ == 0 && close_requests_.empty() &&
           schedules_.empty() && pending_events_.empty();
  }
  std::size_t hold_until_exit(const BarArrays& b, const IntentArrays& in, std::size_t i,
                              std::size_t hi, double* __restrict eq);
  // Nothing open and nothing that could act on a bar without an entry signal.
  bool quiet_and_flat() const {
    return positions_.empty() && live_count_ == 0 && close_requests_.empty() &&
           schedules_.empty() && pending_events_.empty();
  }
  Order* order_by_id(std::uint64_t order_id);
  // Position in orders_ of a kept order, or orders_.size().
  std::size_t position_of(std::uint64_t order_id) const;
  // The state change of an order that ends (canceled, expired, filled, rejected).
  void end_order(Order& o, OrderState state) {
    o.state = state;
    ended_.push_back(o.id);
    index_.remove(o);
  }
  void file_order(const Order& o) { index_.place(o, settings_.session_tz_offset_ns); }
  // One fill of orders_[k] at `price` through admission: the random model, then the
  // opening or closing rules, then the fill's effect on children and group. False when
  // the fill did not happen (the draw said wait, or the order was rejected).
  bool admit_fill(std::size_t k, std::uint64_t idx, const Bar& bar, double price,
                  const Intents& intents);
  void after_fill(std::size_t k, std::uint64_t idx);
  void reject_order(std::size_t k, std::uint64_t idx, OrderRefusal reason);
  void order_event(EventKind kind, std::uint64_t idx, std::uint64_t order_id);
  double draw();  // SplitMix64, uniform in [0, 1)

  OpenOutcome open_position(const OpenRequest& request);
  // Closes positions_[index] at `reference` (slippage applied except for settlement and
  // end of data), records the trade and emits "exited". `exit_fees` overrides the leg
  // cost (settlement and end of data).
  void close_position(std::size_t index, std::uint64_t idx, std::int64_t timestamp,
                      double reference, ExitReason reason,
                      std::optional<double> exit_fees = std::nullopt);
  void release_margin(std::uint64_t position_id);
  Position* find_position(std::optional<std::uint64_t> position_id, bool& known);

  config::EngineSettings settings_;
  config::ProtectiveModels models_;
  std::string symbol_;
  std::int8_t direction_;
  OmsType oms_;
  std::optional<double> lot_size_;
  std::optional<double> alloted_capital_;
  std::optional<config::InstrumentSpec> spec_;
  InstrumentTerms terms_;
  std::optional<double> underlying_price_;
  std::optional<std::uint64_t> portfolio_open_;

  Account account_;
  std::vector<Position> positions_;  // opening order
  std::vector<Trade> trades_;        // closing order
  // Submission order (ascending ids). An order that has ended is forgotten once the events
  // that report it have been handed out, so a long session keeps what may still act, not
  // everything ever submitted.
  std::vector<Order> orders_;
  // The live orders filed by what can make them act, so that a bar looks only at those it
  // can reach, not at every order resting; kept in step with every change of an order's
  // prices or state.
  OrderIndex index_;
  std::vector<std::uint64_t> visit_;   // scratch of the order passes: ids, ascending
  std::vector<std::uint64_t> linked_;  // scratch of after_fill (called inside the passes)
  // Ids of the ended orders still kept: what forget_ended_orders looks at.
  std::vector<std::uint64_t> ended_;
  // Orders kept that had not ended at the last forget_ended_orders, plus those submitted
  // since: while 0 the order passes have nothing to look at.
  std::size_t live_count_ = 0;
  std::vector<std::uint64_t> filled_forgotten_;  // ascending ids of forgotten fills
  std::vector<std::uint64_t> named_;             // scratch of forget_ended_orders
  // What the working-order pass found for one order; carried out after the pass, in the
  // order found.
  enum class ActionKind : std::uint8_t { Fill, Trigger, Expire, Cancel, Reject };
  struct OrderAction {
    ActionKind kind;
    std::size_t order;  // position in orders_
    double price;       // Fill: the fill price; Trigger: a trailing-stop-limit's limit
    OrderRefusal refusal;
  };
  std::vector<OrderAction> actions_;  // found by the working-order pass, reused
  std::vector<execution::TwapSchedule> schedules_;  // registration order, finished removed
  std::vector<std::string> algo_client_ids_;        // by algorithm id, never removed
  std::vector<std::uint64_t> close_requests_;
  std::vector<Event> pending_events_;
  std::vector<Event> events_;
  std::uint64_t next_position_id_ = 0;
  std::uint64_t next_trade_id_ = 0;
  std::uint64_t next_order_id_ = 0;
  common::SplitMix64 rng_;  // random fill model, seeded with fill_seed

  // Depth book and queue entries (starts empty); the flag is set for the duration of a
  // step_trade.
  execution::DepthBook book_;
  bool trade_print_ = false;

  Recorder recorder_;
  bool finished_ = false;
};

}  // namespace quillon::core
