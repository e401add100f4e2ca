// The declared lookback of each batch indicator output against its textbook warm-up
// (tests/reference/lookbacks.py). The Python tests hold the NaN prefix each indicator
// produces on real price series to the same table, so the two together pin the declared
// lookback to the warm-up the computation really has.
#include <cstdint>
#include <cstring>
#include <optional>

#include "check.hpp"
#include "indicators/indicators.hpp"
#include "reference_rows.hpp"

using namespace quillon;

namespace {

std::optional<std::uint64_t> declared(const LookbackRow& row) {
  using namespace indicators;
  const auto is = [&](const char* n) { return std::strcmp(row.name, n) == 0; };
  const std::uint64_t p = row.period, r = row.second;
  if (is("sma")) return sma_lookback(p);
  if (is("ema")) return ema_lookback(p);
  if (is("rsi")) return rsi_lookback(p);
  if (is("macd_line")) return macd_line_lookback(p);
  if (is("macd_signal")) return macd_signal_lookback(p, r);
  if (is("stochastic_k")) return stochastic_k_lookback(p);
  if (is("stochastic_d")) return stochastic_d_lookback(p, r);
  if (is("atr")) return atr_lookback(p);
  if (is("bollinger")) return bollinger_lookback(p);
  if (is("adx")) return adx_lookback(p);
  if (is("vwap")) return vwap_lookback();
  if (is("supertrend")) return supertrend_lookback(p);
  if (is("rolling")) return rolling_lookback(p);
  return std::nullopt;
}

}  // namespace

TEST(declared_lookbacks_are_the_textbook_warm_ups) {
  for (const auto& row : LOOKBACKS) {
    CONTEXT(row.name, "(", row.period, ", ", row.second, ")");
    const auto got = declared(row);
    if (!CHECK(got.has_value())) continue;  // a name in the table with no function here
    CHECK_EQ(*got, row.warm_up);
  }
}
