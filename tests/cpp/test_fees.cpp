// The fee model of one leg: fee_segment resolution, the itemised and flat leg cost, and the
// worked examples. Itemised legs compare bit for bit with the plain-Python reference.
#include <cmath>
#include <string>

#include "check.hpp"
#include "config/config.hpp"
#include "reference_rows.hpp"

using namespace quillon::config;

namespace {

// Dereferences the looked-up segment without checking it, so each name passed here must be one
// that segment_from_name resolves.
FeeModel itemised(const char* segment) { return FeeModel::itemised(*segment_from_name(segment)); }

// Any text other than "buy" maps to Sell.
LegSide side_of(const std::string& side) { return side == "buy" ? LegSide::Buy : LegSide::Sell; }

// Expected components in the field order of CostBreakdown, plus the leg or trade total.
struct Parts {
  double brokerage, stt, exchange_txn, sebi_fee, stamp_duty, gst, total;
};

// Exact equality: legs computed by the engine must match the reference rows bit for bit.
void check_parts(const CostBreakdown& b, double total, const Parts& want) {
  CHECK_EQ(b.brokerage, want.brokerage);
  CHECK_EQ(b.stt, want.stt);
  CHECK_EQ(b.exchange_txn, want.exchange_txn);
  CHECK_EQ(b.sebi_fee, want.sebi_fee);
  CHECK_EQ(b.stamp_duty, want.stamp_duty);
  CHECK_EQ(b.gst, want.gst);
  CHECK_EQ(total, want.total);
}

// Binary doubles cannot hold the hand figures' decimals; the engine is exact against the
// reference and agrees with the hand figures to far below a paisa.
void check_near_parts(const CostBreakdown& b, double total, const Parts& hand) {
  CHECK_NEAR(b.brokerage, hand.brokerage, 1e-12);
  CHECK_NEAR(b.stt, hand.stt, 1e-12);
  CHECK_NEAR(b.exchange_txn, hand.exchange_txn, 1e-12);
  CHECK_NEAR(b.sebi_fee, hand.sebi_fee, 1e-12);
  CHECK_NEAR(b.stamp_duty, hand.stamp_duty, 1e-12);
  CHECK_NEAR(b.gst, hand.gst, 1e-12);
  CHECK_NEAR(total, hand.total, 1e-12);
}

// Labels a model "flat" or by its segment name, so resolution cases compare a single string.
std::string describe(const FeeModel& m) {
  return m.kind == FeeKind::Flat ? "flat" : std::string(segment_name(m.segment));
}

}  // namespace

// Resolution ignores letter case and splits the text at the first dash into exchange and product.
// OPT, CE and PE select the exchange's options segment. Any other product, or none, selects
// futures, except on NSE and BSE, which give equity_intraday unless the product is DELIVERY. So
// "NFO-OPT-X" gives exchange NFO and product OPT-X, hence futures_nfo. Leading spaces are not
// stripped.
TEST(fee_segment_resolution) {
  static const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"NSE", "equity_intraday"},
      {"nse", "equity_intraday"},
      {"BSE", "equity_intraday"},
      {"NSE-FUT", "equity_intraday"},
      {"NSE-OPT", "equity_intraday"},
      {"nse-intraday", "equity_intraday"},
      {"NSE-DELIVERY", "equity_delivery"},
      {"bse-Delivery", "equity_delivery"},
      {"NFO", "futures_nfo"},
      {"NFO-FUT", "futures_nfo"},
      {"NFO-", "futures_nfo"},  // trailing dash: empty product, read as futures
      {"NFO-DELIVERY", "futures_nfo"},
      {"NFO-OPT", "options_nfo"},
      {"NFO-CE", "options_nfo"},
      {"nfo-pe", "options_nfo"},
      {"BFO-OPT", "options_nfo"},
      {"BFO", "futures_nfo"},
      {"MCX", "futures_mcx"},
      {"MCX-FUT", "futures_mcx"},
      {"mcx-opt", "options_mcx"},
      {"CDS", "futures_cds"},
      {"CDS-OPT", "options_cds"},
      {"BCD", "futures_cds"},
      {"BCD-PE", "options_cds"},
      {"NFO-OPT-X", "futures_nfo"},  // split at the first dash: product "OPT-X" is no option
      // Unknown exchanges fall back to the flat fraction silently.
      {"NSEX", "flat"},
      {"LSE-FUT", "flat"},
      {"", "flat"},
      {"-OPT", "flat"},
      {" NSE", "flat"},
      {"NS", "flat"},
      {"equity_intraday", "flat"},  // segment names are not exchange codes
  };
  for (const auto& c : cases) {
    CONTEXT("fee_segment '", c.text, "'");
    // The 0.001 rate is passed so each flat fallback can be checked to carry it through.
    const FeeModel m = resolve_fee_model(std::optional<std::string_view>(c.text), 0.001);
    CHECK_EQ(describe(m), std::string(c.expected));
    if (m.kind == FeeKind::Flat) CHECK_EQ(m.rate, 0.001);
  }
}

TEST(worked_example_intraday_round_trip) {
  // Hand figures of the equity_intraday example: buy 100 at 500, sell 100 at 510.
  const FeeModel m = itemised("equity_intraday");
  // On a notional of 50,000 the buy brokerage is 0.0003 × 50,000 = 15. Its gst equals 0.18 ×
  // (brokerage + exchange_txn + sebi_fee) = 0.18 × 16.585 = 2.9853. Only the sell leg carries stt,
  // 0.00025 × 51,000 = 12.75, and it has no stamp duty.
  const LegCost buy = leg_cost(m, LegSide::Buy, 500.0, 100.0);
  const LegCost sell = leg_cost(m, LegSide::Sell, 510.0, 100.0);
  CHECK(buy.itemised);
  check_near_parts(buy.breakdown, buy.total, {15.0, 0.0, 1.535, 0.05, 1.5, 2.9853, 21.0703});
  check_near_parts(sell.breakdown, sell.total,
                   {15.3, 12.75, 1.5657, 0.051, 0.0, 3.045006, 32.711706});
  // Adding the legs component by component gives a trade total of 53.782006, which is 21.0703 +
  // 32.711706.
  const CostBreakdown trade = buy.breakdown + sell.breakdown;
  check_near_parts(trade, trade.sum(), {30.3, 12.75, 3.1007, 0.101, 1.5, 6.030306, 53.782006});
}

TEST(worked_example_options_sell) {
  // Notional 120 × 50 = 6,000: brokerage is the flat 20, stt is 0.0015 × 6,000 = 9, and gst is
  // 0.18 × (20 + 2.1318 + 0.006) = 3.984804.
  const LegCost sell = leg_cost(itemised("options_nfo"), LegSide::Sell, 120.0, 50.0);
  check_near_parts(sell.breakdown, sell.total,
                   {20.0, 9.0, 2.1318, 0.006, 0.0, 3.984804, 35.122604});
}

// FEE_LEGS rows come from the reference, so every component and the total are compared exactly
// rather than within a tolerance.
TEST(itemised_leg_matches_reference) {
  for (const auto& r : FEE_LEGS) {
    CONTEXT(r.segment, " ", r.side, " ", qtest::show(r.price), " x ", qtest::show(r.quantity));
    const LegCost c = leg_cost(itemised(r.segment), side_of(r.side), r.price, r.quantity);
    CHECK(c.itemised);
    check_parts(c.breakdown, c.total,
                {r.brokerage, r.stt, r.exchange_txn, r.sebi_fee, r.stamp_duty, r.gst, r.total});
  }
}

TEST(round_trip_matches_reference) {
  // The trade's breakdown adds the legs component by component, then sums in the fixed order.
  for (const auto& r : FEE_TRADES) {
    CONTEXT(r.segment);
    const FeeModel m = itemised(r.segment);
    const CostBreakdown b = leg_cost(m, LegSide::Buy, r.buy_price, r.quantity).breakdown +
                            leg_cost(m, LegSide::Sell, r.sell_price, r.quantity).breakdown;
    check_parts(b, b.sum(),
                {r.brokerage, r.stt, r.exchange_txn, r.sebi_fee, r.stamp_duty, r.gst, r.total});
  }
}

// Brokerage is the lesser of 0.0003 × notional and 20. So 66,000 gives 19.8, uncapped, while
// 70,000 would give 21 and is capped; the crossover lies near 66,667.
TEST(futures_brokerage_is_capped_at_twenty) {
  static const struct {
    double notional, brokerage;
  } cases[] = {
      {100'000.0, 20.0},  // capped
      {50'000.0, 15.0},   // 0.0003 of notional (the product 0.0003 * 50000 itself)
      {66'000.0, 0.0003 * 66'000.0},
      {70'000.0, 20.0},
  };
  for (const auto& c : cases) {
    CONTEXT("notional ", c.notional);
    // With quantity 1 the price is the notional.
    const LegCost got = leg_cost(itemised("futures_nfo"), LegSide::Buy, c.notional, 1.0);
    CHECK_NEAR(got.breakdown.brokerage, c.brokerage, 1e-12);
    CHECK(got.breakdown.brokerage <= 20.0);
  }
}

// A notional of just 1 still costs 20 on either side, so option brokerage does not scale with
// notional.
TEST(options_pay_flat_brokerage_whatever_the_notional) {
  for (const char* segment : {"options_nfo", "options_mcx", "options_cds"}) {
    for (const LegSide side : {LegSide::Buy, LegSide::Sell}) {
      CONTEXT(segment, side == LegSide::Buy ? " buy" : " sell");
      CHECK_EQ(leg_cost(itemised(segment), side, 1.0, 1.0).breakdown.brokerage, 20.0);
    }
  }
}

// On a notional of 50,000 neither leg pays brokerage, both pay stt of 50, and only the buy pays
// stamp duty of 7.5.
TEST(equity_delivery_rules) {
  const FeeModel m = itemised("equity_delivery");
  const CostBreakdown buy = leg_cost(m, LegSide::Buy, 500.0, 100.0).breakdown;
  const CostBreakdown sell = leg_cost(m, LegSide::Sell, 500.0, 100.0).breakdown;
  CHECK_EQ(buy.brokerage, 0.0);
  CHECK_EQ(sell.brokerage, 0.0);
  CHECK_EQ(buy.stt, 0.001 * 50'000.0);  // on both legs
  CHECK_EQ(sell.stt, 0.001 * 50'000.0);
  CHECK_EQ(buy.stamp_duty, 0.00015 * 50'000.0);
  CHECK_EQ(sell.stamp_duty, 0.0);
}

// The sell leg is used because stt falls on sells in segments such as futures_mcx.
TEST(currency_segments_charge_no_stt) {
  for (const char* segment : {"futures_cds", "options_cds"}) {
    CONTEXT(segment);
    CHECK_EQ(leg_cost(itemised(segment), LegSide::Sell, 80.0, 1000.0).breakdown.stt, 0.0);
  }
}

TEST(stt_on_sell_and_stamp_duty_on_buy_only) {
  const FeeModel m = itemised("futures_mcx");
  const CostBreakdown buy = leg_cost(m, LegSide::Buy, 5000.0, 10.0).breakdown;
  const CostBreakdown sell = leg_cost(m, LegSide::Sell, 5000.0, 10.0).breakdown;
  CHECK_EQ(buy.stt, 0.0);
  CHECK(sell.stt > 0.0);
  CHECK(buy.stamp_duty > 0.0);
  CHECK_EQ(sell.stamp_duty, 0.0);
}

// For every FLAT_LEGS row and both sides, the flat model reports itemised false, the reference
// total and an all-zero breakdown, so the side never changes a flat cost.
TEST(flat_leg_has_no_breakdown) {
  for (const auto& r : FLAT_LEGS) {
    for (const LegSide side : {LegSide::Buy, LegSide::Sell}) {
      CONTEXT("rate ", qtest::show(r.rate), " price ", r.price, " qty ", r.quantity,
              side == LegSide::Buy ? " buy" : " sell");
      const LegCost c = leg_cost(FeeModel::flat(r.rate), side, r.price, r.quantity);
      CHECK(!c.itemised);
      CHECK_EQ(c.total, r.total);
      CHECK(c.breakdown == CostBreakdown{});
    }
  }
}

TEST(multiplier_scales_the_price_before_the_quantity) {
  // The kernel hands on fill price × multiplier; N = |q| × (p × m), in that order.
  const double price = 101.37, quantity = 3.0, m = 0.1;
  for (const FeeModel& model :
       {FeeModel::flat(0.001), itemised("equity_intraday"), itemised("options_nfo")}) {
    CONTEXT(describe(model));
    // The multiplier goes in as a fifth argument. Since p × m is formed before multiplying by |q|,
    // the result equals pricing at 101.37 × 0.1 directly, so exact comparison holds for all three
    // models.
    const LegCost with_m = leg_cost(model, LegSide::Sell, price, quantity, m);
    const LegCost premultiplied = leg_cost(model, LegSide::Sell, price * m, quantity);
    check_parts(with_m.breakdown, with_m.total,
                {premultiplied.breakdown.brokerage, premultiplied.breakdown.stt,
                 premultiplied.breakdown.exchange_txn, premultiplied.breakdown.sebi_fee,
                 premultiplied.breakdown.stamp_duty, premultiplied.breakdown.gst,
                 premultiplied.total});
    CHECK_EQ(with_m.itemised, premultiplied.itemised);
  }
}

TEST(nan_price_propagates_to_the_total) {
  // A NaN price yields a NaN total on the itemised intraday path rather than zero or some other
  // finite figure.
  const LegCost got = leg_cost(itemised("equity_intraday"), LegSide::Sell, std::nan(""), 10.0);
  CHECK(std::isnan(got.total));
}
