// Row types of the generated reference tables (see reference_tables.py).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

struct FeeLegRow {
  const char* segment;
  const char* side;
  double price, quantity;
  double brokerage, stt, exchange_txn, sebi_fee, stamp_duty, gst, total;
};

struct FeeTradeRow {
  const char* segment;
  double buy_price, sell_price, quantity;
  double brokerage, stt, exchange_txn, sebi_fee, stamp_duty, gst, total;
};

struct FlatLegRow {
  double rate, price, quantity, total;
};

// A quantity (direction 0) or price grid case; `hand` is the figure worked out by hand,
// compared to within 1e-12 since a decimal is rarely a double.
struct GridRow {
  double value, increment;
  int direction;
  double reference;
  std::optional<double> hand;
};

struct EntryQuantityRow {
  double quantity, lot, increment, reference;
};

struct MarginRow {
  bool has_spec;
  double margin_init, margin_maint, leverage;
  double initial;
  std::optional<double> maintenance;
};

// The first raw outputs of SplitMix64 from a seed, and the uniform draw of each.
struct SplitMixRow {
  std::uint64_t seed;
  std::uint64_t words[8];
  double uniforms[8];
};

// A xoshiro256** state, its first raw outputs, and the state 2^128 and 2 * 2^128 updates on.
struct XoshiroRow {
  std::uint64_t state[4];
  std::uint64_t words[8];
  std::uint64_t jumped_once[4];
  std::uint64_t jumped_twice[4];
};

struct FloorDivRow {
  std::int64_t a, b, quotient;
};

struct FloorDivOffsetRow {
  std::int64_t timestamp, offset, width, quotient;
};

struct CaseFoldRow {
  std::string_view text, lower, upper;
};

struct IEqualsRow {
  std::string_view a, b;
  bool equal;
};

struct ExtremaRow {
  double a, b, max, min;
};

// `name` is the lookback function's name without "_lookback"; `second` is the second period
// of the two-period ones (0 otherwise).
struct LookbackRow {
  const char* name;
  std::uint64_t period, second, warm_up;
};

#include "reference_tables.inc"
