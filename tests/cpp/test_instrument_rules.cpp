// The rules the kernel applies with an installed InstrumentSpec: the quantity and
// price grids, whole lots, margin rates, lot-size and multiplier selection and the
// settlement price. Grid and margin cases compare bit for bit with the plain-Python
// reference (cases in reference_tables.py).
#include <cmath>
#include <limits>
#include <optional>

#include "check.hpp"
#include "config/config.hpp"
#include "reference_rows.hpp"

using namespace quillon::config;

TEST(quantity_grid_matches_reference_and_hand_figures) {
  for (const auto& r : QUANTITY_GRID) {
    CONTEXT("snap_quantity(", qtest::show(r.value), ", ", r.increment, ")");
    const double got = snap_quantity(r.value, r.increment);
    CHECK_EQ(got, r.reference);
    if (r.hand) CHECK_NEAR(got, *r.hand, 1e-12);
  }
}

TEST(entry_quantity_floors_lots_then_snaps) {
  for (const auto& r : ENTRY_QUANTITY) {
    CONTEXT("round_entry_quantity(", qtest::show(r.quantity), ", ", r.lot, ", ", r.increment,
            ")");
    CHECK_EQ(round_entry_quantity(r.quantity, r.lot, r.increment), r.reference);
  }
}

TEST(price_grid_matches_reference_and_hand_figures) {
  for (const auto& r : PRICE_GRID) {
    CONTEXT("snap_price(", qtest::show(r.value), ", ", r.increment, ", ", r.direction, ")");
    const double got = snap_price(r.value, r.increment, r.direction);
    CHECK_EQ(got, r.reference);
    if (r.hand) CHECK_NEAR(got, *r.hand, 1e-12);
  }
}

TEST(margin_rates_match_reference) {
  for (const auto& r : MARGIN) {
    CONTEXT(r.has_spec ? "spec " : "no spec ", r.margin_init, " ", r.margin_maint,
            " leverage ", r.leverage);
    InstrumentSpec spec;
    spec.margin_init = r.margin_init;
    spec.margin_maint = r.margin_maint;
    const InstrumentSpec* p = r.has_spec ? &spec : nullptr;
    CHECK_EQ(initial_margin_rate(p, r.leverage), r.initial);
    CHECK_EQ(maintenance_margin_rate(p, r.leverage), r.maintenance);
  }
}

TEST(entry_lot_size_selection) {
  const std::optional<double> none;
  static const struct {
    std::optional<double> ic_lot;
    std::optional<double> spec_lot;  // none: no InstrumentSpec attached
    std::optional<double> expected;
  } cases[] = {
      {none, none, none},
      {none, 50.0, 50.0},
      {none, 1.0, none},    // 1 means "no lots"
      {25.0, 50.0, 25.0},   // the InstrumentConfig's lot size wins
      {0.0, 50.0, 0.0},     // even a zero one (no flooring then)
      {none, 0.5, 0.5},
  };
  for (const auto& c : cases) {
    CONTEXT("ic ", qtest::show(c.ic_lot), " spec ", qtest::show(c.spec_lot));
    InstrumentConfig ic;
    ic.lot_size = c.ic_lot;
    InstrumentSpec spec;
    if (c.spec_lot) spec.lot_size = *c.spec_lot;
    CHECK_EQ(entry_lot_size(&ic, c.spec_lot ? &spec : nullptr), c.expected);
  }
}

TEST(contract_multiplier) {
  CHECK_EQ(contract_multiplier(nullptr), 1.0);
  for (const auto& [multiplier, expected] :
       {std::pair{2.5, 2.5}, std::pair{0.0, 1.0}, std::pair{-3.0, 1.0}}) {
    CONTEXT("multiplier ", multiplier);
    InstrumentSpec spec;
    spec.multiplier = multiplier;
    CHECK_EQ(contract_multiplier(&spec), expected);
  }
}

TEST(settlement_price) {
  enum Kind { Call, Put, Contract };
  const std::optional<double> none;
  static const struct {
    Kind kind;
    bool binary;
    double strike, close;
    std::optional<double> underlying;
    double expected;
  } cases[] = {
      {Call, false, 100.0, 7.0, 120.0, 20.0},
      {Call, false, 100.0, 7.0, 90.0, 0.0},
      {Call, true, 100.0, 7.0, 100.5, 1.0},
      {Call, true, 100.0, 7.0, 100.0, 0.0},  // at the money: intrinsic 0, a binary pays 0
      {Call, false, 100.0, 7.0, none, 7.0},  // no underlying price: the bar's close
      {Put, false, 100.0, 7.0, 90.0, 10.0},
      {Put, false, 100.0, 7.0, 120.0, 0.0},
      {Put, true, 100.0, 7.0, 99.0, 1.0},
      {Contract, false, 0.0, 7.0, 120.0, 7.0},  // not an option: always the close
  };
  for (const auto& c : cases) {
    CONTEXT("kind ", static_cast<int>(c.kind), " binary ", c.binary, " underlying ",
            qtest::show(c.underlying));
    InstrumentSpec spec;
    if (c.kind == Contract) {
      spec.kind = ContractKind{};
    } else {
      spec.kind = OptionKind{{}, c.strike, c.kind == Call ? OptionRight::Call : OptionRight::Put,
                             c.binary};
    }
    CHECK_EQ(settlement_price(spec, c.close, c.underlying), c.expected);
  }
}
