// The options runner behind run_options_backtest: one option series whose premium per bar
// the caller supplies, bought (or, for direction -1, costed like a bought premium) on cleaned entries
// and sold on cleaned exits or at the end of the data, with its own bar loop and a reduced
// metric block. No stops, targets, slippage or expiry settlement. Pure C++ over config/,
// signals/ and metrics/; no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/check.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "metrics/metrics.hpp"

namespace quillon::runners {

// Parsed and kept in the run's settings; neither changes the simulation.
enum class OptionType : std::uint8_t { Call, Put };
enum class StrikeSelection : std::uint8_t { Atm, Itm1, Itm2, Otm1, Otm2 };
// "percent" and "risk" size identically (a fraction of the cash); both are kept so the
// settings say what the caller asked for.
enum class SizeType : std::uint8_t { Percent, Contracts, Notional, Risk };

// The texts are matched exactly after lower-casing. The parsers lower-case ASCII letters
// themselves; a caller that wants other letters folded (the binding folds the whole text
// as Python's str.lower does) passes the folded text.
std::optional<OptionType> parse_option_type(std::string_view text);
std::optional<StrikeSelection> parse_strike_selection(std::string_view text);
std::optional<SizeType> parse_size_type(std::string_view text);

// The options runner's own refusals; `message` is the final text (a ValueError).
struct OptionsError {
  std::string message;

  // `lowered`: the caller's text after lower-casing, shown as is.
  static OptionsError unknown_option_type(std::string_view lowered);
  static OptionsError unknown_strike_selection(std::string_view lowered);
  static OptionsError unknown_size_type(std::string_view lowered);
  // Every bar's trades and annualisation read a timestamp; a shorter array is refused
  // before the loop instead of being read past its end.
  static OptionsError short_timestamps(std::size_t len, std::size_t bars);
};

struct OptionsRunInputs {
  std::span<const std::int64_t> timestamps;
  // Of the underlying's bars only the length of close is used (it must equal the number
  // of premiums); open, high, low and volume are converted by the binding and not read.
  std::size_t close_length = 0;
  std::span<const double> option_prices;  // its length is the number of bars
  std::span<const std::uint8_t> entries;  // raw signals, any nonzero byte is true
  std::span<const std::uint8_t> exits;
  std::int64_t direction = 1;
  std::string symbol = "OPTION";
  config::BacktestConfig config;  // defaults when the caller passed none
  std::string option_type = "call";
  std::string strike_selection = "atm";
  std::string size_type = "percent";
  double size_value = 1.0;
  std::uint64_t lot_size = 1;
  double strike_interval = 50.0;
};

// What the run keeps of its option arguments once they are parsed.
struct OptionsSettings {
  OptionType option_type = OptionType::Call;
  StrikeSelection strike_selection = StrikeSelection::Atm;
  SizeType size_type = SizeType::Percent;
  double size_value = 1.0;
  std::uint64_t lot_size = 1;
  double strike_interval = 50.0;
};

// The sizing rules' conversion of a contract count to an unsigned integer: the fraction
// dropped, negative or NaN gives 0, beyond the 64-bit range saturates.
std::uint64_t contracts_from(double value);

// Contracts bought on an entry at premium `premium` with `cash` available.
std::uint64_t contracts_for(SizeType type, double size_value, double cash, double premium,
                            std::uint64_t lot_size);

// A refused argument: the direction, an option text, or arrays whose lengths do not fit
// together (all ValueError).
using OptionsRunError = std::variant<core::Error, OptionsError, common::LengthMismatch>;

// Validation in this fixed order: direction, option_type, strike_selection,
// size_type, the premium and entry lengths against the bars, the signal processor (exits
// against entries), then the timestamps' coverage.
common::Result<metrics::BacktestResult, OptionsRunError> run_options_backtest(
    const OptionsRunInputs& in);

}  // namespace quillon::runners
