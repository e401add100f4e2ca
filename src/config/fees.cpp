// Segment names and the two ways a text selects a segment: the plain segment name
// (cost-schedule export, rebalance simulation) and the exchange/product notation of the
// backtest configuration.
#include "config/fees.hpp"

#include <string>

#include "common/ascii.hpp"
#include "common/enum_text.hpp"

namespace quillon::config {
namespace {

// Names in the order of the Segment enumerators: segment_name indexes this table by segment and
// segment_from_name searches it, so both directions of the lookup rest on this one list.
constexpr auto names = common::enum_texts<Segment::OptionsCds>({
    "equity_intraday", "equity_delivery", "futures_nfo", "options_nfo",
    "futures_mcx",     "options_mcx",     "futures_cds", "options_cds",
});
// The build fails if the table and the Segment enumeration ever differ in count, so a new segment
// cannot ship without a name.
static_assert(names.size() == segment_count);

using common::ascii_lower;
using common::ascii_upper;

}  // namespace

std::string_view segment_name(Segment s) { return names[s]; }

std::optional<Segment> segment_from_name(std::string_view name) {
  // Matching ignores ASCII case: "Futures_NFO" lowers to "futures_nfo" and resolves to FuturesNfo.
  const std::string lowered = ascii_lower(name);
  return names.find(lowered);
}

std::optional<Segment> segment_from_fee_segment(std::string_view text) {
  // Everything before the first dash is the exchange and everything after it the product; with no
  // dash, substr(0, npos) takes the whole text as the exchange. For example, "nfo-ce" gives
  // exchange "NFO" and product "CE", which is OptionsNfo.
  const auto dash = text.find('-');
  const std::string exchange = ascii_upper(text.substr(0, dash));
  // No dash: no product. A trailing dash: an empty product, which reads as futures.
  const std::string product =
      dash == std::string_view::npos ? std::string() : ascii_upper(text.substr(dash + 1));
  const bool delivery = product == "DELIVERY";
  // Any product other than OPT, CE or PE reads as futures on a derivatives exchange, so "MCX-FUT"
  // and "MCX" both give FuturesMcx.
  const bool option = product == "OPT" || product == "CE" || product == "PE";

  if (exchange == "NSE" || exchange == "BSE") {
    // On an equity exchange only DELIVERY changes the result, so "NSE-OPT" gives EquityIntraday.
    return delivery ? Segment::EquityDelivery : Segment::EquityIntraday;
  }
  if (exchange == "NFO" || exchange == "BFO") {
    return option ? Segment::OptionsNfo : Segment::FuturesNfo;
  }
  if (exchange == "MCX") return option ? Segment::OptionsMcx : Segment::FuturesMcx;
  if (exchange == "CDS" || exchange == "BCD") {
    return option ? Segment::OptionsCds : Segment::FuturesCds;
  }
  return std::nullopt;
}

FeeModel resolve_fee_model(const std::optional<std::string_view>& fee_segment, double fees) {
  // An unrecognised exchange does not raise an error; like an absent segment, it falls back to the
  // flat fee.
  if (!fee_segment) return FeeModel::flat(fees);
  if (const auto s = segment_from_fee_segment(*fee_segment)) return FeeModel::itemised(*s);
  return FeeModel::flat(fees);
}

Result<CostSchedule> indian_cost_schedule(std::string_view segment) {
  const auto s = segment_from_name(segment);
  // The error names the segment lowered, as it was matched.
  if (!s) return common::Err{Error::unknown_segment(ascii_lower(segment))};
  const SegmentRates& r = rates_of(*s);
  return CostSchedule{r.brokerage_flat,    r.brokerage_rate, r.stt_rate,
                      r.exchange_txn_rate, r.stamp_duty_rate, sebi_turnover_rate,
                      gst_rate,            dp_sell_charge_per_isin_per_day};
}

}  // namespace quillon::config
