// The options runner's pieces below the binding: the contract-count conversion at the edges
// of the 64-bit range, the sizing rules, the accepted spellings, and the refusals as error
// values (never exceptions) with their texts.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "runners/options.hpp"

using namespace quillon;
using runners::SizeType;

namespace {

// The value the contract-count conversion saturates to, reached here by doubles at or above 2^64
// and by positive infinity.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// OptionsRunError is a variant of error kinds, and each kind carries a message, so visiting the
// variant lets the tests compare texts without naming the kind.
std::string message(const runners::OptionsRunError& e) {
  return std::visit([](const auto& which) { return which.message; }, e);
}

// Holds the bar data outside the inputs, so a test can change one array and assign it again, as
// the refusal test does with the timestamps.
struct Arrays {
  std::vector<std::int64_t> ts;
  std::vector<double> prices;
  std::vector<std::uint8_t> entries, exits;
};

// close_length is set to the price count so the length check passes by default; every other input
// keeps its default.
runners::OptionsRunInputs inputs(const Arrays& a) {
  runners::OptionsRunInputs in;
  in.timestamps = a.ts;
  in.close_length = a.prices.size();
  in.option_prices = a.prices;
  in.entries = a.entries;
  in.exits = a.exits;
  return in;
}

}  // namespace

// Conversion truncates toward zero, maps negatives, NaN and minus infinity to 0, and saturates at
// 2^64 and above; 9007199254740993 has no double, so its literal already rounds to 2^53.
TEST(contract_count_conversion) {
  static const struct {
    double value;
    std::uint64_t want;
  } cases[] = {
      {2.7, 2},
      {0.999, 0},
      {0.0, 0},
      {-0.0, 0},
      {-3.5, 0},
      {kNan, 0},
      {-kInf, 0},
      {9007199254740993.0, 9007199254740992ull},  // the double nearest, 2^53
      {9223372036854775808.0, 9223372036854775808ull},
      {18446744073709549568.0, 18446744073709549568ull},  // the largest double below 2^64
      {18446744073709551616.0, kMax},
      {1e30, kMax},
      {kInf, kMax},
  };
  // The context labels any failing check with the value that produced it.
  for (const auto& c : cases) {
    CONTEXT("value ", c.value);
    CHECK_EQ(runners::contracts_from(c.value), c.want);
  }
}

TEST(sizing_rules) {
  // 100,000 of cash at a premium of 120 with 50 units per contract: 6,000 a contract.
  CHECK_EQ(runners::contracts_for(SizeType::Percent, 1.0, 100000.0, 120.0, 50), 16u);
  // Risk sizes like Percent here: 100,000 / 6,000 is 16.67, truncated to 16.
  CHECK_EQ(runners::contracts_for(SizeType::Risk, 1.0, 100000.0, 120.0, 50), 16u);
  // Notional 10,000 / 6,000 is 1.67, so 1 contract; 5,999 buys less than one, so 0.
  CHECK_EQ(runners::contracts_for(SizeType::Notional, 10000.0, 100000.0, 120.0, 50), 1u);
  CHECK_EQ(runners::contracts_for(SizeType::Notional, 5999.0, 100000.0, 120.0, 50), 0u);
  // Contracts takes size_value itself as the count, truncated from 2.7 to 2.
  CHECK_EQ(runners::contracts_for(SizeType::Contracts, 2.7, 100000.0, 120.0, 50), 2u);
  // Negative cash sizes nothing; a lot of 0 divides by zero and saturates.
  CHECK_EQ(runners::contracts_for(SizeType::Percent, 1.0, -5.0, 120.0, 50), 0u);
  // A cost of 0 a contract makes 100,000 / 0 infinite, which converts to kMax.
  CHECK_EQ(runners::contracts_for(SizeType::Percent, 1.0, 100000.0, 120.0, 0), kMax);
  // Zero notional over a zero cost expects 0, the same count the NaN row of the conversion gives.
  CHECK_EQ(runners::contracts_for(SizeType::Notional, 0.0, 100000.0, 120.0, 0), 0u);
}

// Case is ignored (CALL, Ce), but the spelling must match whole: a plural, a prefix, an empty
// string or a trailing space is refused.
TEST(accepted_spellings) {
  for (const char* s : {"call", "CALL", "Ce", "c", "C"})
    CHECK(runners::parse_option_type(s) == runners::OptionType::Call);
  for (const char* s : {"put", "PE", "p"})
    CHECK(runners::parse_option_type(s) == runners::OptionType::Put);
  for (const char* s : {"calls", "", "cal", "call "}) CHECK(!runners::parse_option_type(s));
  CHECK(runners::parse_strike_selection("ATM") == runners::StrikeSelection::Atm);
  CHECK(runners::parse_strike_selection("Otm2") == runners::StrikeSelection::Otm2);
  // Mixed case is accepted for strike selections too, but no selection beyond Otm2 is.
  CHECK(!runners::parse_strike_selection("otm3"));
  CHECK(runners::parse_size_type("RISK") == SizeType::Risk);
  CHECK(!runners::parse_size_type("lots"));
}

// Each fix uncovers the next refusal, which shows the order: direction, then option type, then the
// close-length assertion, then the timestamp count.
TEST(refusals_are_values_in_order) {
  Arrays a{{0, 1, 2}, {100.0, 101.0, 102.0}, {1, 0, 0}, {0, 0, 0}};
  auto in = inputs(a);
  in.direction = 0;
  // The refusal text below reports this value lowercased, as "puts".
  in.option_type = "PUTS";
  auto r = runners::run_options_backtest(in);
  CHECK(!r.ok() && message(r.error()) == "direction must be 1 (long) or -1 (short), got 0");
  in.direction = -1;
  r = runners::run_options_backtest(in);
  CHECK(!r.ok() && message(r.error()) ==
                       "unknown option_type puts; expected call/ce/c or put/pe/p");
  in.option_type = "pe";
  // One more than the three prices, which the assertion text shows as left 3, right 4.
  in.close_length = 4;
  r = runners::run_options_backtest(in);
  CHECK(!r.ok() && message(r.error()) == "assertion `left == right` failed\n  left: 3\n right: 4");
  in.close_length = 3;
  // Timestamps now one short of the three price bars.
  a.ts.pop_back();
  in.timestamps = a.ts;
  r = runners::run_options_backtest(in);
  CHECK(!r.ok() && message(r.error()) ==
                       "timestamps must have one value per bar: the len is 2 but option_prices "
                       "has 3 bars");
}

TEST(end_of_data_close_pays_the_closing_fee) {
  Arrays a{{0, 10, 20}, {100.0, 110.0, 120.0}, {1, 0, 0}, {0, 0, 0}};
  auto in = inputs(a);
  in.size_type = "contracts";
  in.size_value = 2.0;
  // 2 contracts of 10 units make a trade size of 20; the expected fees are 0.001 of notional: 2.0
  // on entry at 100 and 2.4 on exit at 120.
  in.lot_size = 10;
  auto r = runners::run_options_backtest(in);
  CHECK(r.ok());
  if (!r.ok()) return;
  const auto& out = r.value();
  CHECK_EQ(out.trades.size(), std::size_t{1});
  const auto& t = out.trades[0];
  CHECK(t.exit_reason == metrics::ExitReason::EndOfData);
  // With no exit signal, the trade closes on the last bar, index 2 at time 20, at its price of
  // 120.
  CHECK_EQ(t.exit_idx, std::uint64_t{2});
  CHECK_EQ(t.exit_time, std::int64_t{20});
  CHECK_EQ(t.size, 20.0);
  CHECK_EQ(t.entry_fees, 20.0 * 100.0 * 0.001);
  CHECK_EQ(t.exit_fees, 20.0 * 120.0 * 0.001);
  // 100,000 - 2,002 + 2,397.6 = 100,395.6, the equity on the last bar and the end value.
  const double cash = 100000.0 - (2.0 * 10.0 * 100.0 + t.entry_fees) +
                      (120.0 * 2.0 * 10.0 - t.exit_fees);
  CHECK_EQ(out.equity[2], cash);
  CHECK_EQ(out.metrics.end_value, cash);
}
