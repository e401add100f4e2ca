// The engine snapshot a run takes of a BacktestConfig: which slippage and fee models,
// price selector, position limit and drawdown halt are active.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "check.hpp"
#include "config/config.hpp"

using namespace quillon::config;

namespace {

// Builds a BacktestConfig with only the fields these tests vary and returns its engine_settings.
// The defaults are zero slippage with slippage applied, bar-close pricing, a 0.001 fee fraction,
// no fee segment and neither limit set.
EngineSettings snapshot(double slippage = 0.0, bool apply_slippage = true,
                        bool upon_bar_close = true, double fees = 0.001,
                        std::optional<std::string> fee_segment = std::nullopt,
                        std::optional<std::uint64_t> max_positions = std::nullopt,
                        std::optional<double> max_drawdown_pct = std::nullopt) {
  BacktestConfig c;
  c.slippage = slippage;
  c.apply_slippage = apply_slippage;
  c.upon_bar_close = upon_bar_close;
  c.fees = fees;
  c.fee_segment = fee_segment;
  c.max_positions = max_positions;
  c.max_drawdown_pct = max_drawdown_pct;
  return engine_settings(c);
}

// NaN never compares equal to itself, so the tables below use it only where the expected result is
// none.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// A proportional model with the given fraction is expected only when slippage is applied and
// positive. So 0.01 applied gives 0.01, while 0.01 unapplied, 0.0, -0.01 and NaN give no model at
// all.
TEST(snapshot_slippage_model) {
  static const struct {
    double slippage;
    bool apply;
    std::optional<double> proportional;  // none: no slippage model
  } cases[] = {
      {0.01, true, 0.01}, {0.01, false, std::nullopt}, {0.0, true, std::nullopt},
      {-0.01, true, std::nullopt}, {kNaN, true, std::nullopt},
  };
  for (const auto& c : cases) {
    CONTEXT("slippage ", c.slippage, " apply ", c.apply);
    const SlippageModel m = snapshot(c.slippage, c.apply).slippage;
    // Comparing the kind test with has_value checks both directions: the case fails if a model
    // appears where none is expected, and also if an expected one is missing.
    CHECK_EQ(m.kind == SlippageKind::Proportional, c.proportional.has_value());
    if (c.proportional) CHECK_EQ(m.fraction, *c.proportional);
  }
}

// A recognised segment yields the itemised model whatever its letter case, as "nse-delivery"
// shows. An unset, unknown or empty segment yields the flat model at the fees rate.
TEST(snapshot_fee_model) {
  static const struct {
    const char* segment;  // null: unset
    double fees;
    std::optional<Segment> itemised;  // none: the flat fraction
  } cases[] = {
      {nullptr, 0.002, std::nullopt},
      {"NFO-OPT", 0.002, Segment::OptionsNfo},
      {"nse-delivery", 0.002, Segment::EquityDelivery},
      {"LSE", 0.0025, std::nullopt},
      {"", 0.0025, std::nullopt},
  };
  for (const auto& c : cases) {
    CONTEXT("fee_segment ", c.segment ? c.segment : "(unset)", " fees ", c.fees);
    // A null pointer becomes nullopt rather than a std::string, because building a std::string
    // from a null char pointer is undefined.
    const auto segment = c.segment ? std::optional<std::string>(c.segment) : std::nullopt;
    const EngineSettings s = snapshot(0.0, true, true, c.fees, segment);
    if (c.itemised) {
      CHECK(s.fee_model == FeeModel::itemised(*c.itemised));
    } else {
      CHECK(s.fee_model.kind == FeeKind::Flat);
      CHECK_EQ(s.fee_model.rate, c.fees);
    }
    CHECK_EQ(s.fees, c.fees);  // the flat fraction is kept for entry sizing under any model
  }
}

TEST(snapshot_price_selector) {
  CHECK(snapshot(0.0, true, true).price_selector == PriceSelector::Close);
  CHECK(snapshot(0.0, true, false).price_selector == PriceSelector::Open);
}

// Zero means no limit, while every nonzero count is kept unchanged, including the largest uint64
// value.
TEST(snapshot_position_limit_active_only_when_nonzero) {
  const std::optional<std::uint64_t> none;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  static const struct {
    std::optional<std::uint64_t> max_positions, active;
  } cases[] = {{none, none}, {0, none}, {1, 1}, {7, 7}, {most, most}};
  for (const auto& c : cases) {
    CONTEXT("max_positions ", qtest::show(c.max_positions));
    CHECK_EQ(snapshot(0.0, true, true, 0.001, std::nullopt, c.max_positions).max_positions,
             c.active);
  }
}

// Only a positive percentage arms the halt: zero, negative and NaN become none, and infinity
// passes through as an active limit.
TEST(snapshot_drawdown_halt_active_only_when_positive) {
  const std::optional<double> none;
  static const struct {
    std::optional<double> max_dd, active;
  } cases[] = {{none, none}, {0.0, none}, {-5.0, none}, {kNaN, none}, {10.0, 10.0}, {kInf, kInf}};
  for (const auto& c : cases) {
    CONTEXT("max_drawdown_pct ", qtest::show(c.max_dd));
    CHECK_EQ(
        snapshot(0.0, true, true, 0.001, std::nullopt, std::nullopt, c.max_dd).max_drawdown_pct,
        c.active);
  }
}
