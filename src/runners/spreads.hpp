// Multi-leg option spreads over caller-supplied leg premiums: one spread per run, or many
// independent spreads over the same bars on the shared worker pool. All legs open together
// on an entry signal, are marked to their premiums every bar, settle one by one at their
// expiries, and close together on an exit signal, the daily squareoff, a loss limit, a
// profit target, full settlement or the end of the data. Profit and loss only (no premium
// cash flows); one trade per round trip; a metric block of its own. Pure C++; no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffer.hpp"
#include "common/check.hpp"
#include "common/result.hpp"
#include "common/worker_pool.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"

namespace quillon::runners {

enum class OptionRight : std::uint8_t { Call, Put };

// "C", "CE", "CALL" / "P", "PE", "PUT" in any ASCII letter case; nothing else.
std::optional<OptionRight> parse_option_right(std::string_view text);

// A leg as the caller describes it: option type text, strike, lots (signed: long > 0,
// short < 0, inactive 0) and units per lot.
struct SpreadLegSpec {
  std::string option_type;
  double strike = 0.0;
  std::int32_t quantity = 0;
  std::uint32_t lot_size = 0;
};

// A validated leg. The right and strike are kept for reporting only: every amount is
// computed from premiums, lot sizes and quantities.
struct SpreadLeg {
  OptionRight right = OptionRight::Call;
  double strike = 0.0;
  std::int32_t quantity = 0;
  std::uint32_t lot_size = 0;
};

// The validation failures of the spread runners, with their final texts (ValueError).
struct SpreadError {
  std::string message;
};

// The single run names the valid spellings and why it refuses to guess; the batch says less.
enum class LegTypeWording : std::uint8_t { Single, Batch };

// Each leg's option type in leg order; the first unknown one is the error.
common::Result<std::vector<SpreadLeg>, SpreadError> resolve_spread_legs(
    std::span<const SpreadLegSpec> specs, LegTypeWording wording);

// One expiry per leg, matched by position.
std::optional<SpreadError> check_leg_expiry_count(std::size_t expiries, std::size_t legs);

// What a spread run reads from the configuration, copied at the start of the call.
struct SpreadSettings {
  double initial_capital = 100000.0;
  config::FeeModel fee_model;
  std::int64_t session_tz_offset_ns = 0;
  std::optional<std::uint32_t> squareoff_time_minutes;
};
SpreadSettings spread_settings(const config::BacktestConfig& config);

struct SpreadInputs {
  std::span<const std::int64_t> timestamps;
  std::span<const common::Buffer<double>> premiums;  // one series per leg
  std::span<const SpreadLeg> legs;
  std::span<const std::uint8_t> entries;  // raw signals; any non-zero byte is true
  std::span<const std::uint8_t> exits;
  std::optional<double> max_loss;       // a positive amount of currency
  std::optional<double> target_profit;  // a positive amount of currency
  std::optional<std::span<const std::int64_t>> leg_expiries;  // one per leg
};

// One spread over the bars. Premium series that do not match the legs or the bars give the
// flat result (no error); entries or exits shorter than the bars are the error.
common::Result<metrics::BacktestResult, common::LengthMismatch> run_spread(
    const SpreadInputs& in, const SpreadSettings& settings);

// One spread of a batch, owning its data (items have no leg expiries).
struct SpreadBatchItem {
  std::vector<common::Buffer<double>> premiums;
  std::vector<SpreadLeg> legs;
  std::vector<std::uint8_t> entries;
  std::vector<std::uint8_t> exits;
  std::optional<double> max_loss;
  std::optional<double> target_profit;
};

// Every item exactly as run_spread over the shared timestamps and settings, in parallel on
// `pool`; the results in item order, or the error of the first failing item in item order
// whatever the scheduling. A requested `cancel` stops the batch between items (a Cancelled
// task failure).
common::Result<std::vector<metrics::BacktestResult>, common::ItemError<common::LengthMismatch>>
run_spread_batch(std::span<const std::int64_t> timestamps,
                 std::span<const SpreadBatchItem> items, const SpreadSettings& settings,
                 common::WorkerPool& pool, common::Cancellation* cancel = nullptr);

}  // namespace quillon::runners
