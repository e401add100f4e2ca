// The kernel's error family: failures of a run's or a session's own checks, reported to
// Python as ValueError with `message` unchanged. Refusals during a simulation are events,
// never errors; broken internal invariants are common::InternalError. Every text of order
// submission, the session's checks and TWAP registration is produced here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/quote.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace quillon::core {

// An error is its text alone: callers that need to tell failures apart can only compare messages,
// so changing any wording here changes what Python code sees.
struct Error {
  std::string message;  // final text, exactly as the caller reads it

  // The direction is taken as long long, so an out-of-range value from Python is printed as given,
  // without being narrowed first.
  static Error invalid_direction(long long given) {
    return {common::fill("direction must be 1 (long) or -1 (short), got {}", given)};
  }

  // ---- order submission, in the order the checks run ----
  static Error unknown_side(std::string_view given) {
    // Submission texts quote the value they reject, while the session texts below print it bare.
    return {common::fill("unknown side {}", common::debug_quoted(given))};
  }
  static Error units_and_fraction() { return {"pass units or size_frac, not both"}; }
  static Error non_positive_units() { return {"units must be > 0"}; }
  static Error fraction_out_of_range() { return {"size_frac must be in (0, 1]"}; }
  static Error unknown_kind(std::string_view given) {
    return {common::fill("unknown order kind {}", common::debug_quoted(given))};
  }
  static Error needs_limit_price(std::string_view kind) {
    return {common::fill("{} needs limit_price", kind)};
  }
  static Error needs_trigger_price(std::string_view kind) {
    return {common::fill("{} needs trigger_price", kind)};
  }
  static Error needs_offset(std::string_view kind) {
    return {common::fill("{} needs offset", kind)};
  }
  static Error non_positive_offset() { return {"offset must be > 0"}; }
  // Only an offset given in ticks needs the instrument's price increment to turn it into a price.
  static Error ticks_without_increment() {
    return {"offset_kind='ticks' needs an instrument with price_increment"};
  }
  static Error unknown_offset_kind(std::string_view given) {
    return {common::fill("offset_kind must be 'price', 'bps', or 'ticks', got {}",
                         common::debug_quoted(given))};
  }
  static Error gtd_without_expiry() { return {"gtd orders need expire_ns"}; }
  // The session times in-force apply only to market orders.
  static Error session_tif_not_market() { return {"at_open/at_close apply to market orders"}; }
  static Error unknown_tif(std::string_view given) {
    return {common::fill("unknown tif {}", common::debug_quoted(given))};
  }
  static Error post_only_not_limit() { return {"post_only applies to limit orders"}; }

  // ---- sessions ----
  static Error unknown_oms_type(std::string_view given) {
    // The given value is printed unquoted, unlike the submission errors.
    return {common::fill("oms_type must be 'netting' or 'hedging', got {}", given)};
  }
  static Error unknown_account_type(std::string_view given) {
    return {common::fill("account_type must be 'cash' or 'margin', got {}", given)};
  }
  static Error non_positive_leverage() { return {"leverage must be > 0"}; }
  static Error not_tradable(std::string_view symbol, std::string_view kind_name) {
    // kind_name is the caller's display name for the instrument kind, printed as given.
    return {common::fill("instrument {} is not tradable (kind={})", symbol, kind_name)};
  }
  static Error session_finished() { return {"session is finished; create a new one"}; }
  static Error session_already_finished() { return {"session is already finished"}; }
  static Error unknown_position(std::uint64_t id) {
    return {common::fill("unknown position id {}", id)};
  }

  // ---- sessions over several instruments ----
  static Error portfolio_direction() { return {"direction must be 1 or -1"}; }
  static Error instrument_not_tradable(std::string_view symbol) {
    return {common::fill("instrument {} is not tradable", symbol)};
  }
  static Error unknown_instrument(std::uint64_t index) {
    return {common::fill("unknown instrument index {}", index)};
  }
  // Each array set must share one length, so that element i of every array describes the same bar
  // or tick.
  static Error bar_lengths() { return {"all bar arrays must share one length"}; }
  static Error tick_lengths() { return {"all tick arrays must share one length"}; }
  static Error depth_rows() { return {"depth arrays must have one row per timestamp"}; }
  static Error depth_levels() { return {"price and size arrays must have the same level count"}; }
  static Error adopt_after_first_event() {
    // Adoption is allowed only before the kernel has applied any event.
    return {"adopt_position must be called before the first applied event"};
  }
  static Error adopt_non_positive(double size, double price) {
    // Size and price are printed in that order, matching the parameters.
    return {common::fill("adopt_position needs positive price and size (got size {} @ {})", size,
                         price)};
  }
  static Error adopt_leveraged(double rate) {
    // The rate is the initial margin rate, which must be at least 1.0, meaning fully funded, for
    // adoption to go ahead.
    return {common::fill(
        "adopt_position requires a cash or fully funded account (initial margin rate {} < 1.0); "
        "posted margin on a broker-held position is not derivable under leverage",
        rate)};
  }
  static Error adopt_position_open() {
    return {"ledger refused adoption: a position is already open"};
  }

  // ---- TWAP registration, in the order the checks run ----
  static Error twap_side(std::string_view given) {
    return {common::fill("side must be 'buy' or 'sell', got {}", given)};
  }
  // TWAP checks run side first, then slices, interval and total units, so the first failing one is
  // the one reported.
  static Error twap_slices() { return {"slices must be >= 1"}; }
  static Error twap_interval() { return {"interval must be > 0"}; }
  // A total that is NaN or infinite is refused along with one that is zero or negative.
  static Error twap_units() { return {"total units must be finite and > 0"}; }
};

// Every kernel result carries this error type, so callers need to name only the value type.
template <class T>
using Result = common::Result<T, Error>;

}  // namespace quillon::core
