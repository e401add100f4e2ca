// Row types of the generated reference tables (see reference_tables.py).
#pragma once

#include <limits>
#include <optional>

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

#include "reference_tables.inc"
