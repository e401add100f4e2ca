// The basket's signal synchronizer: the raw entry and exit arrays of N members combined into
// one basket-wide entry array and one basket-wide exit array by a voting rule. Pure C++.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/check.hpp"
#include "common/result.hpp"
#include "signals/signals.hpp"

namespace quillon::signals {

// With E members asking to enter and X asking to leave on a bar, and h = N - floor(N/2):
//   all:      enter when E = N,  leave when X >= 1
//   any:      enter when E >= 1, leave when X = N
//   majority: enter when E >= h, leave when X >= h
//   master:   member 0's own signals
// The exit rule of "all" and "any" is the dual of the entry rule: a basket that needs every
// member to enter leaves as soon as one wants out, and the reverse.
enum class SyncMode : std::uint8_t { All, Any, Majority, Master };

// Exact, case-sensitive match of "all", "any", "majority", "master"; any other text is
// "all" by design (no error).
SyncMode parse_sync_mode(std::string_view text);

struct Combined {
  Flags entries;  // the members' common entries length
  Flags exits;    // the members' common exits length
};

// Every member's entries must have one common length, and every member's exits another
// ("All signal arrays must have same length", the first member's length on the left).
// The two common lengths need not agree here; the signal processor checks that. No
// members give two empty arrays.
common::Result<Combined, common::LengthMismatch> synchronize(
    std::span<const std::span<const std::uint8_t>> entries,
    std::span<const std::span<const std::uint8_t>> exits, SyncMode mode);

}  // namespace quillon::signals
