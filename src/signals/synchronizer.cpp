// The synchronizer: per-bar vote counts, accumulated member by member so each member's
// array is read once from start to end.
#include "signals/synchronizer.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quillon::signals {
namespace {

constexpr std::string_view kSameLength = "All signal arrays must have same length";

// Compares each array's length with the first array's and returns the first mismatch found; zero
// or one array always passes.
std::optional<common::LengthMismatch> common_length(
    std::span<const std::span<const std::uint8_t>> arrays) {
  for (std::size_t k = 1; k < arrays.size(); ++k) {
    if (auto broken = common::check_eq(arrays[0].size(), arrays[k].size(), kSameLength)) {
      return broken;
    }
  }
  return std::nullopt;
}

// Votes per bar: how many members have a nonzero byte there.
std::vector<std::uint32_t> votes(std::span<const std::span<const std::uint8_t>> arrays,
                                 std::size_t n) {
  std::vector<std::uint32_t> count(n, 0);
  for (const auto& a : arrays) {
    // Reads index t of every member, so each member must be at least n long, which the length
    // checks in synchronize guarantee before this runs.
    for (std::size_t t = 0; t < n; ++t) count[t] += a[t] != 0 ? 1u : 0u;
  }
  return count;
}

Flags decide(std::span<const std::span<const std::uint8_t>> arrays, std::uint64_t at_least) {
  // The first member's length sets n; with no members the result is an empty array.
  const std::size_t n = arrays.empty() ? 0 : arrays[0].size();
  const std::vector<std::uint32_t> count = votes(arrays, n);
  Flags out(n);
  for (std::size_t t = 0; t < n; ++t) out[t] = count[t] >= at_least ? 1 : 0;
  return out;
}

// Turns any nonzero byte into 1, so master mode emits only 0 or 1 like the voting modes.
Flags copy_of(std::span<const std::uint8_t> a) {
  Flags out(a.size());
  for (std::size_t t = 0; t < a.size(); ++t) out[t] = a[t] != 0 ? 1 : 0;
  return out;
}

}  // namespace

SyncMode parse_sync_mode(std::string_view text) {
  if (text == "any") return SyncMode::Any;
  if (text == "majority") return SyncMode::Majority;
  if (text == "master") return SyncMode::Master;
  return SyncMode::All;
}

common::Result<Combined, common::LengthMismatch> synchronize(
    std::span<const std::span<const std::uint8_t>> entries,
    std::span<const std::span<const std::uint8_t>> exits, SyncMode mode) {
  if (auto broken = common_length(entries)) return common::Err{std::move(*broken)};
  if (auto broken = common_length(exits)) return common::Err{std::move(*broken)};
  // The larger of the two member counts is the vote threshold for "all" entries and "any" exits.
  const std::uint64_t members = std::max(entries.size(), exits.size());
  Combined out;
  // With no members at all, both arrays of the result stay empty.
  if (members == 0) return out;
  // The majority threshold rounds half up: 5 members need 5 - 2 = 3 votes, and 4 members need 4 -
  // 2 = 2.
  const std::uint64_t half_up = members - members / 2;
  switch (mode) {
    case SyncMode::All:
      out.entries = decide(entries, members);
      out.exits = decide(exits, 1);
      break;
    case SyncMode::Any:
      out.entries = decide(entries, 1);
      out.exits = decide(exits, members);
      break;
    case SyncMode::Majority:
      out.entries = decide(entries, half_up);
      out.exits = decide(exits, half_up);
      break;
    case SyncMode::Master:
      // Empty entries or exits give an empty array on that side.
      out.entries = copy_of(entries.empty() ? std::span<const std::uint8_t>{} : entries[0]);
      out.exits = copy_of(exits.empty() ? std::span<const std::uint8_t>{} : exits[0]);
      break;
  }
  return out;
}

}  // namespace quillon::signals
