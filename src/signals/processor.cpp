// The signal processor: a two-state (or unit-counting) pass over the raw signals.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "signals/signals.hpp"

namespace quillon::signals {
namespace {

// Eight signal bytes are examined per step: signals are sparse, and a bar-by-bar state
// machine spends a dozen instructions on every bar where nothing changes.
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load8(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The top bit of each byte set where that byte of w is nonzero (any nonzero byte is a true
// signal, not only 1). No byte's sum carries into the next: (b & 0x7F) + 0x7F <= 0xFE.
inline std::uint64_t nonzero_bytes(std::uint64_t w) { return (((w & kLow7) + kLow7) | w) & kHigh; }

// The offset of the first marked byte of a nonzero mask, in memory order.
inline std::size_t first_marked(std::uint64_t m) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(m)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(m)) / 8;
  }
}

// The first index from i on with e set there, or n.
std::size_t next_entry(const std::uint8_t* e, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load8(e + i);
    if (w != 0) return i + first_marked(nonzero_bytes(w));
  }
  for (; i < n; ++i) {
    if (e[i] != 0) return i;
  }
  return n;
}

// The first index from i on with x set and e clear there, or n.
std::size_t next_exit(const std::uint8_t* e, const std::uint8_t* x, std::size_t i,
                      std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t m = nonzero_bytes(load8(x + i)) & ~nonzero_bytes(load8(e + i));
    if (m != 0) return i + first_marked(m);
  }
  for (; i < n; ++i) {
    if (x[i] != 0 && e[i] == 0) return i;
  }
  return n;
}

}  // namespace

common::Result<CleanSignals, common::LengthMismatch> process(std::span<const std::uint8_t> e,
                                                            std::span<const std::uint8_t> x,
                                                            std::uint64_t max_units,
                                                            bool accumulate) {
  if (auto broken = common::check_eq(e.size(), x.size(),
                                     "Entry and exit arrays must have same length")) {
    return common::Err{std::move(*broken)};
  }
  const std::size_t n = e.size();
  // Every element is written below when not accumulating; the other mode starts from zero.
  CleanSignals out{Flags(n), Flags(n)};
  std::fill(out.entries.begin(), out.entries.end(), std::uint8_t{0});
  std::fill(out.exits.begin(), out.exits.end(), std::uint8_t{0});
  std::uint8_t* ce = out.entries.data();
  std::uint8_t* cx = out.exits.data();
  if (!accumulate) {
    // Flat: the next entry enters. In position: the next exit without an entry on its bar
    // leaves, and the bar after it is flat again. Every other bar stays 0.
    const std::uint8_t* ep = e.data();
    const std::uint8_t* xp = x.data();
    std::size_t i = 0;
    while (true) {
      i = next_entry(ep, i, n);
      if (i == n) break;
      ce[i++] = 1;
      i = next_exit(ep, xp, i, n);
      if (i == n) break;
      cx[i++] = 1;
    }
    return out;
  }
  bool in_position = false;
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!in_position) {
      if (e[i]) {
        ce[i] = 1;
        units = 1;
        in_position = true;
      }
    } else if (x[i] && !e[i]) {
      cx[i] = 1;
      in_position = units != 1;
      units = units - 1;
    } else if (e[i] && units < max_units) {
      ce[i] = 1;
      units = units + 1;
    }
  }
  return out;
}

}  // namespace quillon::signals
