// One order-book snapshot of an instrument: up to five levels per side, best first. The
// event schedule keeps snapshots in a store of their own (events stay fixed-size records
// that refer to them by index), and each kernel keeps the latest one as its book.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillon::execution {

inline constexpr std::size_t kBookLevels = 5;

struct DepthLevel {
  double price = 0.0;
  double size = 0.0;  // NaN: unknown (a quote's level)
};

struct DepthSnapshot {
  std::int64_t timestamp = 0;
  std::array<DepthLevel, kBookLevels> bids{};  // prices descending
  std::array<DepthLevel, kBookLevels> asks{};  // prices ascending
  std::uint8_t bid_count = 0;
  std::uint8_t ask_count = 0;
};

// One side of a snapshot from the caller's levels, in the given order: a level whose price
// is not > 0 (NaN included) is dropped, and the first kBookLevels remaining are kept; sizes
// are copied as given, the order is not checked. Returns the number of levels kept.
inline std::uint8_t keep_levels(std::span<const DepthLevel> given,
                                std::array<DepthLevel, kBookLevels>& side) {
  std::uint8_t n = 0;
  for (const DepthLevel& level : given) {
    if (n == kBookLevels) break;
    if (level.price > 0.0) side[n++] = level;
  }
  for (std::size_t k = n; k < kBookLevels; ++k) side[k] = DepthLevel{};
  return n;
}

}  // namespace quillon::execution
