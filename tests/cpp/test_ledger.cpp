// The shared ledger of sessions over several kernels: what a kernel is handed before it
// acts, what is written back afterwards (also when the act throws), and two real kernels
// trading from one margin pool. Expected figures are worked out here from the fee, sizing
// and margin formulas (flat fee fraction f on |units| × price × multiplier; initial margin
// 1 / leverage), in the order the formulas state them, so they must match to the bit.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "check.hpp"
#include "core/core.hpp"
#include "portfolio/ledger.hpp"

using namespace quillon;
using core::EventKind;

namespace {

constexpr double kFee = 0.001;

std::unique_ptr<core::Kernel> make_kernel(std::optional<double> margin_leverage,
                                          std::optional<std::uint64_t> max_positions = {}) {
  config::BacktestConfig c;
  c.fees = kFee;
  c.max_positions = max_positions;
  core::KernelSetup k;
  k.settings = config::engine_settings(c);
  if (margin_leverage) k.account = core::AccountType::margin(*margin_leverage);
  return std::make_unique<core::Kernel>(std::move(k));
}

core::Intents entry(std::optional<double> size_mult = {}) {
  core::Intents in;
  in.entry = true;
  in.size_mult = size_mult;
  return in;
}

core::Intents exit_() {
  core::Intents in;
  in.exit = true;
  return in;
}

// One bar at one price, stepped and marked as every caller does.
void bar(core::Kernel& k, std::uint64_t idx, double price, const core::Intents& in = {}) {
  const core::Bar b{static_cast<std::int64_t>(idx), price, price, price, price, 1.0};
  k.step(idx, b, in);
  k.mark(idx, b);
}

bool only_event(const core::Kernel& k, EventKind kind) {
  return k.events().size() == 1 && k.events()[0].kind == kind;
}

double leg_fee(double units, double price) { return std::fabs(units) * (price * 1.0) * kFee; }

}  // namespace

TEST(cash_account_is_handed_the_pool_whatever_is_locked) {
  auto k = make_kernel(std::nullopt);
  // A locked total left by margin bookkeeping elsewhere must not reduce a cash account's share.
  portfolio::Ledger ledger{50000.0, 1234.5};
  double seen = -1.0;
  const double u = 50000.0 / ((1.0 + kFee) * 1.0 * 100.0);
  portfolio::under_ledger(ledger, *k, false, std::nullopt, [&](core::Kernel& kernel) {
    seen = kernel.cash();
    bar(kernel, 0, 100.0, entry());
  });
  CHECK_EQ(seen, 50000.0);
  const double after_open = 50000.0 - (u * 1.0 * 100.0 + leg_fee(u, 100.0));
  const double pool = 50000.0 + (after_open - 50000.0);
  CHECK_EQ(ledger.pool_cash, pool);
  CHECK_EQ(ledger.locked_total, 1234.5);
  CHECK_EQ(k->cash(), 0.0);
  CHECK_EQ(k->locked_margin(), 0.0);

  // Closing: a cash account gets the position's value back, less the exit fee.
  portfolio::under_ledger(ledger, *k, false, std::nullopt, [&](core::Kernel& kernel) {
    seen = kernel.cash();
    bar(kernel, 1, 105.0, exit_());
  });
  CHECK_EQ(seen, pool);
  const double after_close = pool + (u * 1.0 * (100.0 + 1.0 * (105.0 - 100.0)) - leg_fee(u, 105.0));
  CHECK_EQ(ledger.pool_cash, pool + (after_close - pool));
  CHECK_EQ(ledger.locked_total, 1234.5);
  CHECK_EQ(k->cash(), 0.0);
}

TEST(margin_account_is_handed_the_pool_less_what_others_locked) {
  auto k = make_kernel(4.0);
  // Nothing locked by this kernel: all of the locked total belongs to the others.
  portfolio::Ledger ledger{80000.0, 30000.0};
  double seen = -1.0, free = -1.0;
  portfolio::under_ledger(ledger, *k, true, std::nullopt, [&](core::Kernel& kernel) {
    seen = kernel.cash();
    free = kernel.free_capital();
  });
  CHECK_EQ(seen, 80000.0 - (30000.0 - 0.0));
  CHECK_EQ(free, seen);
  // An act that changes nothing writes nothing back.
  CHECK_EQ(ledger.pool_cash, 80000.0);
  CHECK_EQ(ledger.locked_total, 30000.0);
}

TEST(act_result_is_passed_through) {
  auto k = make_kernel(std::nullopt);
  portfolio::Ledger ledger{1.0, 0.0};
  CHECK_EQ(portfolio::under_ledger(ledger, *k, false, std::nullopt, [](core::Kernel&) { return 7; }), 7);
  double target = 0.0;
  double& ref = portfolio::under_ledger(ledger, *k, false, std::nullopt,
                                   [&](core::Kernel&) -> double& { return target; });
  CHECK(&ref == &target);
}

TEST(write_back_happens_when_the_act_throws) {
  auto k = make_kernel(2.0);
  portfolio::Ledger ledger{10000.0, 0.0};
  bool thrown = false;
  try {
    portfolio::under_ledger(ledger, *k, true, std::uint64_t{0}, [&](core::Kernel& kernel) {
      bar(kernel, 0, 20.0, entry());
      throw std::runtime_error("callback failed");
    });
  } catch (const std::runtime_error&) {
    thrown = true;
  }
  CHECK(thrown);
  // Leverage 2: initial margin 0.5; all of the pool is this kernel's.
  const double u = 10000.0 / ((0.5 + kFee) * 1.0 * 20.0);
  const double handed = 10000.0 - (0.0 - 0.0);
  const double cash_after = handed - leg_fee(u, 20.0);
  CHECK_EQ(k->positions().size(), std::size_t{1});
  CHECK_EQ(ledger.pool_cash, 10000.0 + (cash_after - handed));
  CHECK_EQ(ledger.locked_total, 0.0 + (0.5 * u * 1.0 * 20.0 - 0.0));
  CHECK_EQ(k->locked_margin(), 0.5 * u * 1.0 * 20.0);
  CHECK_EQ(k->cash(), 0.0);
}

TEST(open_position_count_is_handed_over_and_cleared) {
  // max_positions 1: a handed-over count of 1 refuses the entry; once cleared, the kernel
  // alone does not count, so an entry outside the protocol fails only for want of cash.
  for (const bool throws : {false, true}) {
    CONTEXT("act throws ", throws);
    auto k = make_kernel(std::nullopt, 1);
    portfolio::Ledger ledger{1000.0, 0.0};
    bool refused = false;
    try {
      portfolio::under_ledger(ledger, *k, false, std::uint64_t{1}, [&](core::Kernel& kernel) {
        bar(kernel, 0, 10.0, entry());
        refused = only_event(kernel, EventKind::EntryRejected) &&
                  kernel.events()[0].entry_refusal == core::EntryRefusal::MaxPositions;
        if (throws) throw std::runtime_error("callback failed");
      });
    } catch (const std::runtime_error&) {
    }
    CHECK(refused);
    CHECK_EQ(ledger.pool_cash, 1000.0);
    bar(*k, 1, 10.0, entry());
    CHECK(only_event(*k, EventKind::EntryRejected));
    if (!k->events().empty()) {
      CHECK(k->events()[0].entry_refusal == core::EntryRefusal::ZeroSize);
    }
    // No count handed over at all: the gate is open, the pool's cash buys the position.
    portfolio::under_ledger(ledger, *k, false, std::nullopt,
                       [&](core::Kernel& kernel) { bar(kernel, 2, 10.0, entry()); });
    CHECK(only_event(*k, EventKind::Entered));
  }
}

TEST(two_kernels_share_one_margin_pool) {
  // Leverage 4: initial margin 0.25. A buys 30 % of what it may use at 100, B half of what
  // it is handed at 50; at bar 1 A sells at 110 (a gain), B at 45 (a loss).
  auto a = make_kernel(4.0);
  auto b = make_kernel(4.0);
  const double q = 0.25;
  portfolio::Ledger ledger{100000.0, 0.0};
  double pool = 100000.0, locked = 0.0;
  double seen = -1.0;

  // Bar 0, A opens.
  portfolio::under_ledger(ledger, *a, true, std::nullopt, [&](core::Kernel& k) {
    seen = k.cash();
    bar(k, 0, 100.0, entry(0.3));
  });
  const double handed_a0 = pool - (locked - 0.0);
  CHECK_EQ(seen, handed_a0);
  const double ua = handed_a0 / ((q + kFee) * 1.0 * 100.0) * 0.3;
  const double lock_a = q * ua * 1.0 * 100.0;
  const double fee_a_in = leg_fee(ua, 100.0);
  pool += (handed_a0 - fee_a_in) - handed_a0;
  locked += lock_a - 0.0;
  CHECK_EQ(ledger.pool_cash, pool);
  CHECK_EQ(ledger.locked_total, locked);
  CHECK_EQ(a->locked_margin(), lock_a);
  CHECK_EQ(a->cash(), 0.0);

  // Bar 0, B: handed the pool less what A locked, and opens on it.
  double free_b = -1.0;
  portfolio::under_ledger(ledger, *b, true, std::nullopt, [&](core::Kernel& k) {
    seen = k.cash();
    free_b = k.free_capital();
    bar(k, 0, 50.0, entry(0.5));
  });
  const double handed_b0 = pool - (locked - 0.0);
  CHECK_EQ(seen, handed_b0);
  CHECK_EQ(seen, pool - lock_a);
  CHECK_EQ(free_b, handed_b0);
  const double ub = handed_b0 / ((q + kFee) * 1.0 * 50.0) * 0.5;
  const double lock_b = q * ub * 1.0 * 50.0;
  const double fee_b_in = leg_fee(ub, 50.0);
  pool += (handed_b0 - fee_b_in) - handed_b0;
  locked += lock_b - 0.0;
  CHECK_EQ(ledger.pool_cash, pool);
  CHECK_EQ(ledger.locked_total, locked);
  CHECK_EQ(b->cash(), 0.0);

  // Bar 1, A closes: handed the pool less B's margin; its own margin is released and the
  // pnl (net of both fees) plus the entry fee paid earlier comes back.
  portfolio::under_ledger(ledger, *a, true, std::nullopt, [&](core::Kernel& k) {
    seen = k.cash();
    bar(k, 1, 110.0, exit_());
  });
  const double handed_a1 = pool - (locked - lock_a);
  CHECK_EQ(seen, handed_a1);
  const double fee_a_out = leg_fee(ua, 110.0);
  const double pnl_a = (110.0 - 100.0) * ua * 1.0 * 1.0 - (fee_a_in + fee_a_out);
  pool += (handed_a1 + (pnl_a + fee_a_in)) - handed_a1;
  locked += 0.0 - lock_a;
  CHECK_EQ(ledger.pool_cash, pool);
  CHECK_EQ(ledger.locked_total, locked);
  CHECK_EQ(a->locked_margin(), 0.0);
  if (CHECK_EQ(a->trades().size(), std::size_t{1})) CHECK_EQ(a->trades()[0].pnl, pnl_a);

  // Bar 1, B closes at a loss.
  portfolio::under_ledger(ledger, *b, true, std::nullopt, [&](core::Kernel& k) {
    seen = k.cash();
    bar(k, 1, 45.0, exit_());
  });
  const double handed_b1 = pool - (locked - lock_b);
  CHECK_EQ(seen, handed_b1);
  const double fee_b_out = leg_fee(ub, 45.0);
  const double pnl_b = (45.0 - 50.0) * ub * 1.0 * 1.0 - (fee_b_in + fee_b_out);
  pool += (handed_b1 + (pnl_b + fee_b_in)) - handed_b1;
  locked += 0.0 - lock_b;
  CHECK_EQ(ledger.pool_cash, pool);
  CHECK_EQ(ledger.locked_total, locked);
  if (CHECK_EQ(b->trades().size(), std::size_t{1})) CHECK_EQ(b->trades()[0].pnl, pnl_b);
  CHECK_EQ(a->cash(), 0.0);
  CHECK_EQ(b->cash(), 0.0);
  // Within rounding, the pool ends at the capital plus both trades' net pnl.
  CHECK_NEAR(ledger.pool_cash, 100000.0 + pnl_a + pnl_b, 1e-9);
  CHECK_NEAR(ledger.locked_total, 0.0, 1e-9);
}
