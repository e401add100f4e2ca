// The execution kernel on its own, for the parts no Python entry reaches yet: installed
// contracts (expiry, activation, grids, multipliers), margin accounts, close requests,
// explicit levels and the events of each step. Numbers are worked out by hand from the
// formulas.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/core.hpp"

using namespace quillon;
using core::EventKind;
using metrics::ExitReason;

namespace {

// Indexed by the enumerator's integer value, so the names must stay in the same order as
// ExitReason's enumerators; the text of an Exited event takes its last part from here.
const char* reason_text(ExitReason r) {
  static const char* names[] = {"Signal",    "StopLoss", "TakeProfit", "TrailingStop",
                                "EndOfData", "Order",    "Settlement", "Liquidation",
                                "TimeExit",  "Squareoff"};
  return names[static_cast<int>(r)];
}

// Same scheme as reason_text: the names follow EntryRefusal's enumerator order and form the last
// part of an entry_rejected text.
const char* refusal_text(core::EntryRefusal r) {
  static const char* names[] = {"MaxPositions", "DrawdownHalt",        "ZeroSize",  "Expired",
                                "Inactive",     "InsufficientCapital", "MarginCall"};
  return names[static_cast<int>(r)];
}

// Gives the first part of each event text; the order must match EventKind's enumerators because
// the kind is used as an index.
const char* kind_text(EventKind k) {
  static const char* names[] = {"entered",        "exited",          "entry_rejected",
                                "order_accepted", "order_triggered", "order_filled",
                                "order_canceled", "order_expired",   "order_rejected",
                                "margin_call",    "algo_started",    "algo_completed"};
  return names[static_cast<int>(k)];
}

// A kernel as the session classes set one up, from the few settings these tests vary.
struct Setup {
  // Turned into the kernel's engine settings by Run's constructor; the tests change fees, stop and
  // target models, margin options and drawdown limits here.
  config::BacktestConfig config;
  // When set, Run attaches an InstrumentConfig carrying this lot size, which takes precedence over
  // a lot size in an installed InstrumentSpec.
  std::optional<double> lot;  // of an InstrumentConfig
  // 1 for long entries and -1 for short ones, as used by the level-snapping test where a short
  // ceils its levels.
  std::int8_t direction = 1;
  std::optional<double> margin_leverage;  // a margin account with this leverage
};

// What one bar produced: the events read after step, their short texts, and the equity after the
// bar is marked.
struct Step {
  std::vector<core::Event> events;
  std::vector<std::string> texts;  // kind:idx, plus the exit reason or the refusal
  double equity;                   // after marking the bar
};

// Drives one kernel the way callers do: each bar is stepped with the intents and then marked, and
// the events are read in between.
class Run {
 public:
  // Without margin_leverage no account is set on the KernelSetup, so the kernel keeps whatever
  // account it uses by default.
  explicit Run(Setup s) {
    core::KernelSetup k;
    k.settings = config::engine_settings(s.config);
    if (s.lot) {
      config::InstrumentConfig ic;
      ic.lot_size = s.lot;
      k.instrument_config = ic;
    }
    k.direction = s.direction;
    if (s.margin_leverage) k.account = core::AccountType::margin(*s.margin_leverage);
    kernel_ = std::make_unique<core::Kernel>(std::move(k));
  }

  core::Kernel& kernel() { return *kernel_; }

  void install(config::InstrumentSpec spec) {
    // Move-assigned: GCC 12 at -O3 reports a false -Wrestrict on assigning a literal
    // (GCC bug 105651).
    spec.symbol = std::string("X");
    // The spec is taken by value, so setting the symbol here leaves the caller's copy unchanged.
    kernel_->install_instrument(spec);
  }

  // The events are copied right after step and before mark, and equity is read only after mark, so
  // Step.equity includes this bar's valuation.
  Step step(std::uint64_t idx, std::int64_t ts, double o, double h, double l, double c,
            core::Intents in = {}) {
    const core::Bar bar{ts, o, h, l, c, 1.0};
    kernel_->step(idx, bar, in);
    const auto events = kernel_->events();
    Step out{{events.begin(), events.end()}, {}, 0.0};
    for (const auto& e : out.events) out.texts.push_back(text(e));
    kernel_->mark(idx, bar);
    out.equity = kernel_->equity();
    return out;
  }

  // A bar at one price whose timestamp is its index.
  Step flat(std::uint64_t idx, double price, core::Intents in = {}) {
    // Because the timestamp equals the index, expiration_ns or activation_ns of 5 takes effect on
    // the bar with index 5.
    return step(idx, static_cast<std::int64_t>(idx), price, price, price, price, in);
  }

  // The event's trade field indexes the kernel's trades() list, which gives the recorded exit
  // reason.
  ExitReason reason(const core::Event& e) const { return kernel_->trades()[e.trade].exit_reason; }

 private:
  // Builds texts such as "entered:0", "exited:5:Settlement" or "entry_rejected:6:Expired".
  std::string text(const core::Event& e) const {
    std::string s = std::string(kind_text(e.kind)) + ":" + std::to_string(e.idx);
    if (e.kind == EventKind::Exited) s += std::string(":") + reason_text(reason(e));
    if (e.kind == EventKind::EntryRejected) s += std::string(":") + refusal_text(e.entry_refusal);
    return s;
  }

  std::unique_ptr<core::Kernel> kernel_;
};

// Intents with only the entry flag set; everything else keeps its default.
core::Intents entry() {
  core::Intents in;
  in.entry = true;
  return in;
}

core::Intents exit_() {
  core::Intents in;
  in.exit = true;
  return in;
}

using Texts = std::vector<std::string>;

// s.size() > 1 means an item already follows the opening bracket, so only later items get ", ";
// {"a", "b"} becomes "[a, b]" and an empty list becomes "[]".
std::string show_texts(const Texts& t) {
  std::string s = "[";
  for (const auto& x : t) s += (s.size() > 1 ? ", " : "") + x;
  return s + "]";
}

// Compares the texts as one string so a failure shows both lists; with no expected texts it
// asserts that the bar had no events.
#define CHECK_EVENTS(step, ...) \
  CHECK_EQ(show_texts((step).texts), show_texts(Texts{__VA_ARGS__}))

// A spec of ContractKind, which settles at the bar's close rather than at an option payoff.
config::InstrumentSpec contract() {
  config::InstrumentSpec spec;
  spec.kind = config::ContractKind{};
  return spec;
}

}  // namespace

// ---- expiry and settlement ---------------------------------------------------------------

TEST(expiry_settles_at_the_close_and_refuses_later_entries) {
  // With fees 0.001 and slippage 0.01, the settlement exit at bar 5 must take the plain close and
  // charge only the settlement fee.
  Setup s;
  s.config.fees = 0.001;
  s.config.slippage = 0.01;
  Run r(s);
  auto spec = contract();
  spec.expiration_ns = 5;
  spec.settlement_fee = 0.002;
  r.install(spec);
  r.flat(0, 100.0, entry());
  r.flat(4, 104.0);
  // Both entry and exit are requested on the expiry bar, yet only the settlement exit and an
  // Expired refusal come out, with no Signal exit.
  const Step at5 = r.step(5, 5, 103.0, 106.0, 101.0, 105.0, [] { auto in = entry(); in.exit = true; return in; }());
  CHECK_EVENTS(at5, "exited:5:Settlement", "entry_rejected:5:Expired");
  if (!at5.events.empty()) CHECK_EQ(at5.events[0].price, 105.0);  // no slippage
  CHECK_EVENTS(r.flat(6, 106.0, entry()), "entry_rejected:6:Expired");
  const auto result = r.kernel().finish();
  if (!CHECK_EQ(result.trades.size(), std::size_t{1})) return;
  const auto& t = result.trades[0];
  CHECK_EQ(t.exit_idx, std::uint64_t{5});
  CHECK(t.exit_reason == ExitReason::Settlement);
  CHECK_EQ(t.exit_price, 105.0);
  // The exit fee uses settlement_fee 0.002 on size × 105 × multiplier 1, not the 0.001 trading
  // fee.
  CHECK_EQ(t.exit_fees, t.size * 105.0 * 1.0 * 0.002);
  CHECK_EQ(t.fees, t.entry_fees + t.exit_fees);
}

// Strike 100: a call at 120 settles at 20, a put at 90 at 10, a binary in the money at 1 and one
// out of the money at 0; without an underlying price the bar's close of 7 is used.
TEST(option_settlement_price) {
  const std::optional<double> none;
  static const struct {
    config::OptionRight right;
    bool binary;
    std::optional<double> underlying;
    double price;
  } cases[] = {
      {config::OptionRight::Call, false, 120.0, 20.0},
      {config::OptionRight::Call, false, 90.0, 0.0},
      {config::OptionRight::Call, true, 100.5, 1.0},
      {config::OptionRight::Put, false, 90.0, 10.0},
      {config::OptionRight::Put, true, 110.0, 0.0},
      {config::OptionRight::Call, false, none, 7.0},  // no underlying price: the bar's close
  };
  for (const auto& c : cases) {
    CONTEXT("right ", static_cast<int>(c.right), " binary ", c.binary, " underlying ",
            qtest::show(c.underlying));
    Setup s;
    s.config.fees = 0.0;
    Run r(s);
    config::InstrumentSpec spec;
    spec.kind = config::OptionKind{{}, 100.0, c.right, c.binary};
    spec.expiration_ns = 3;
    spec.lot_size = 1.0;
    r.install(spec);
    // Set before any bar, so the settlement at index 3 uses this underlying price or, when it is
    // empty, the close.
    r.kernel().set_underlying_price(c.underlying);
    r.flat(0, 5.0, entry());
    r.flat(3, 7.0);
    const auto result = r.kernel().finish();
    if (!CHECK_EQ(result.trades.size(), std::size_t{1})) continue;
    const auto& t = result.trades[0];
    CHECK(t.exit_reason == ExitReason::Settlement);
    CHECK_EQ(t.exit_price, c.price);
    CHECK_EQ(t.exit_fees, 0.0);
  }
}

// activation_ns 10: the bar at timestamp 9 is refused as Inactive and counted in refused_entries,
// and the bar at 10 enters.
TEST(entry_before_activation_is_refused) {
  Run r(Setup{});
  auto spec = contract();
  spec.activation_ns = 10;
  r.install(spec);
  CHECK_EVENTS(r.flat(9, 100.0, entry()), "entry_rejected:9:Inactive");
  CHECK_EQ(r.kernel().account().refused_entries, std::uint64_t{1});
  CHECK_EVENTS(r.flat(10, 100.0, entry()), "entered:10");
}

// ---- contract terms ----------------------------------------------------------------------

TEST(model_levels_snap_to_the_price_grid) {
  // entry 101.03: stop (1 - 0.02) * 101.03 = 99.0094 -> 99.0 (floor), target 1.05 * 101.03
  // = 106.0815 -> 106.05 (floor); a short ceils: 103.0506 -> 103.1 and 95.9785 -> 96.0.
  static const struct {
    std::int8_t direction;
    double stop, target;
  } cases[] = {{1, 99.0, 106.05}, {-1, 103.05 + 0.05, 96.0}};
  for (const auto& c : cases) {
    CONTEXT("direction ", static_cast<int>(c.direction));
    Setup s;
    s.config.fees = 0.0;
    s.config.stop = config::StopModel::fixed(0.02);
    s.config.target = config::TargetModel::fixed(0.05);
    s.direction = c.direction;
    Run r(s);
    config::InstrumentSpec spec;
    spec.price_increment = 0.05;
    r.install(spec);
    r.flat(0, 101.03, entry());
    if (!CHECK_EQ(r.kernel().positions().size(), std::size_t{1})) continue;
    const auto& p = r.kernel().positions()[0];
    if (!CHECK(p.stop && p.target)) continue;
    // On the grid exactly: a whole number of ticks times the tick, bit for bit.
    CHECK_EQ(*p.stop, std::nearbyint(*p.stop / 0.05) * 0.05);
    // A relative tolerance of 1e-6 accepts the tick arithmetic while still telling neighbouring
    // ticks apart.
    CHECK_NEAR(*p.stop, c.stop, 1e-6 * c.stop);
    CHECK_EQ(*p.target, std::nearbyint(*p.target / 0.05) * 0.05);
    CHECK_NEAR(*p.target, c.target, 1e-6 * c.target);
  }
}

TEST(explicit_levels_win_and_are_not_snapped) {
  Setup s;
  s.config.fees = 0.0;
  s.config.stop = config::StopModel::fixed(0.02);
  s.config.target = config::TargetModel::risk_reward(2.0);
  Run r(s);
  config::InstrumentSpec spec;
  spec.price_increment = 0.05;
  r.install(spec);
  // 97.123 is not a multiple of the 0.05 tick, so keeping it exactly shows that explicit levels
  // skip snapping.
  r.flat(0, 100.0, [] { auto in = entry(); in.stop_price = 97.123; return in; }());
  if (!CHECK_EQ(r.kernel().positions().size(), std::size_t{1})) return;
  const auto& p = r.kernel().positions()[0];
  // The explicit stop is kept as given; the risk-reward target still measures from the
  // model's stop (98), not from the explicit one: 100 + 2 * 2 = 104.
  CHECK_EQ(p.stop, std::optional<double>(97.123));
  CHECK_EQ(p.target, std::optional<double>(104.0));
}

TEST(quantity_grid_and_lot_of_the_contract) {
  static const struct {
    std::optional<double> config_lot;
    double spec_lot, size_increment, size;
    const char* why;
  } cases[] = {
      {std::nullopt, 7.0, 0.5, 3332.0,
       "100000 / (1.0 * 1 * 30) = 3333.33...: lots of 7 -> 3332; a size step of 0.5 keeps it"},
      {std::nullopt, 1.0, 1.0, 3333.0,
       "a lot of exactly 1 means no lots; the size step floors 3333.33 to 3333.0"},
      {100.0, 7.0, 0.0, 3300.0, "a lot configured for the instrument wins over the contract's"},
  };
  for (const auto& c : cases) {
    CONTEXT(c.why);
    Setup s;
    s.config.fees = 0.0;
    s.lot = c.config_lot;
    Run r(s);
    config::InstrumentSpec spec;
    spec.lot_size = c.spec_lot;
    spec.size_increment = c.size_increment;
    r.install(spec);
    // At price 30 with the default capital of 100000, the raw size is 3333.33..., and each case
    // floors it in a different way.
    const Step st = r.flat(0, 30.0, entry());
    CHECK_EVENTS(st, "entered:0");
    if (!st.events.empty()) CHECK_EQ(st.events[0].size, c.size);
  }
}

// Multiplier 50 at price 200: u = 100000 / (1.001 × 50 × 200) ≈ 9.99 units. Lot 1 means no lots,
// so the fractional size stays.
TEST(multiplier_scales_notional_fees_and_pnl) {
  Setup s;
  s.config.fees = 0.001;
  s.config.initial_capital = 100000.0;
  Run r(s);
  auto spec = contract();
  spec.multiplier = 50.0;
  spec.lot_size = 1.0;
  r.install(spec);
  r.flat(0, 200.0, entry());
  r.flat(1, 210.0, exit_());
  const auto result = r.kernel().finish();
  if (!CHECK_EQ(result.trades.size(), std::size_t{1})) return;
  const auto& t = result.trades[0];
  const double u = 100000.0 / ((1.0 + 0.001) * 50.0 * 200.0);
  CHECK_EQ(t.size, u);
  CHECK_EQ(t.entry_fees, std::fabs(u) * (200.0 * 50.0) * 0.001);
  CHECK_EQ(t.exit_fees, std::fabs(u) * (210.0 * 50.0) * 0.001);
  CHECK_EQ(t.pnl, (210.0 - 200.0) * u * 1.0 * 50.0 - (t.entry_fees + t.exit_fees));
  CHECK_EQ(t.return_pct, t.pnl / (200.0 * u * 50.0) * 100.0);
}

// ---- margin accounts ---------------------------------------------------------------------

TEST(margin_account_sizes_on_leverage_and_locks_margin) {
  // Leverage 4 gives an initial rate of 0.25, so 100000 buys 4000 units at 100; cash stays at
  // 100000 while 100000 of margin is locked, leaving no free capital.
  Setup s;
  s.config.fees = 0.0;
  s.margin_leverage = 4.0;
  Run r(s);
  const Step at0 = r.flat(0, 100.0, entry());
  CHECK_EVENTS(at0, "entered:0");
  if (at0.events.empty()) return;
  const double size = at0.events[0].size;
  CHECK_EQ(size, 100000.0 / ((0.25 + 0.0) * 1.0 * 100.0));  // 4000 units
  CHECK_EQ(r.kernel().account().cash, 100000.0);
  CHECK_EQ(r.kernel().free_capital(), 100000.0 - 0.25 * 4000.0 * 1.0 * 100.0);
  CHECK_EQ(r.flat(1, 101.0).equity, 100000.0 + 1.0 * (101.0 - 100.0) * 4000.0 * 1.0);
}

TEST(margin_call) {
  // Leverage 4: maintenance 12.5 %. 4000 units from 100; at 78 the equity is
  // 100000 - 88000 = 12000 against a requirement of 0.125 * 4000 * 78 = 39000.
  for (const bool liquidate : {false, true}) {
    CONTEXT("liquidate ", liquidate);
    Setup s;
    s.config.fees = 0.0;
    s.config.liquidate_on_margin_call = liquidate;
    s.margin_leverage = 4.0;
    Run r(s);
    r.flat(0, 100.0, entry());
    // The low of 77 is not what counts: the call is checked with the close of 78, where equity
    // 12000 is below the requirement of 39000.
    const Step at1 = r.step(1, 1, 79.0, 79.0, 77.0, 78.0);
    // Read before bar 2 so the flag shows the state the call on bar 1 left behind.
    const bool called = r.kernel().account().margin_call;
    // Without liquidation the position is still open, so this entry is ignored and produces no
    // event; with liquidation it is refused with MarginCall.
    const Step at2 = r.flat(2, 80.0, entry());
    const auto result = r.kernel().finish();
    if (!CHECK(!at1.events.empty())) continue;
    const core::Event& call = at1.events[0];
    CHECK(call.kind == EventKind::MarginCall);
    CHECK_EQ(call.equity, 100000.0 + 1.0 * (78.0 - 100.0) * 4000.0 * 1.0);
    CHECK_EQ(call.requirement, 0.125 * (4000.0 * 78.0 * 1.0));
    CHECK(called);
    if (!CHECK_EQ(result.trades.size(), std::size_t{1})) continue;
    if (liquidate) {
      CHECK_EVENTS(at1, "margin_call:1", "exited:1:Liquidation");
      // The liquidation fills at 78, the close, not at the low of 77.
      if (at1.events.size() > 1) CHECK_EQ(at1.events[1].price, 78.0);  // the selected price
      CHECK_EVENTS(at2, "entry_rejected:2:MarginCall");
      CHECK(result.trades[0].exit_reason == ExitReason::Liquidation);
    } else {
      CHECK_EVENTS(at1, "margin_call:1");
      CHECK(result.trades[0].exit_reason == ExitReason::EndOfData);
    }
  }
}

TEST(fully_funded_margin_account_never_calls) {
  Setup s;
  s.config.fees = 0.0;
  s.margin_leverage = 1.0;
  Run r(s);
  r.flat(0, 100.0, entry());
  // Even after a 99 % fall to 1, a leverage of 1 produces no margin_call event.
  CHECK_EVENTS(r.flat(1, 1.0));
}

// ---- requests, events and netting --------------------------------------------------------

TEST(close_request_closes_at_the_selected_price) {
  // With upon_bar_close false, the close request filled on bar 1 is expected at that bar's open of
  // 102.
  Setup s;
  s.config.fees = 0.0;
  s.config.upon_bar_close = false;
  Run r(s);
  r.flat(0, 100.0, entry());
  r.kernel().request_close(0);
  r.kernel().request_close(7);  // no such position: ignored
  const Step at1 = r.step(1, 1, 102.0, 104.0, 101.0, 103.0);
  CHECK_EVENTS(at1, "exited:1:Signal");
  if (!at1.events.empty()) CHECK_EQ(at1.events[0].price, 102.0);
  // The request was used up on bar 1, so bar 2 has no events.
  CHECK_EVENTS(r.step(2, 2, 103.0, 104.0, 101.0, 103.0));
}

TEST(a_quiet_bar_has_no_events_and_entries_while_open_are_ignored) {
  Setup s;
  s.config.fees = 0.0;
  Run r(s);
  r.flat(0, 100.0, entry());
  // A second entry while a position is open is dropped without an entry_rejected event.
  CHECK_EVENTS(r.flat(1, 100.0, entry()));
  CHECK_EVENTS(r.flat(2, 100.0));
}

// Buying at 100 and selling at 80 with no fees loses 20 % of equity, beyond the 10 % limit, so the
// next entry is halted; refused_entries counts this refusal and the earlier ZeroSize one, 2 in
// all.
TEST(zero_size_and_drawdown_refusals_are_events) {
  Setup s;
  s.config.fees = 0.0;
  s.config.max_drawdown_pct = 10.0;
  Run r(s);
  CHECK_EVENTS(r.flat(0, 100.0, [] { auto in = entry(); in.size_mult = 0.0; return in; }()), "entry_rejected:0:ZeroSize");
  r.flat(1, 100.0, entry());
  r.flat(2, 80.0, exit_());
  CHECK_EVENTS(r.flat(3, 80.0, entry()), "entry_rejected:3:DrawdownHalt");
  CHECK(r.kernel().account().drawdown_halt);
  CHECK_EQ(r.kernel().account().refused_entries, std::uint64_t{2});
}

// With no bars, finish reports the initial capital of 100000 as end value and an empty equity
// series.
TEST(finish_without_bars_closes_nothing) {
  Run r(Setup{});
  const auto result = r.kernel().finish();
  CHECK(result.trades.empty());
  CHECK_EQ(result.metrics.total_trades, std::uint64_t{0});
  CHECK_EQ(result.metrics.end_value, 100000.0);
  CHECK_EQ(result.equity.size(), std::size_t{0});
}
