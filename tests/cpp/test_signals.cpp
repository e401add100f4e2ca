// The signal processor: one entry per open unit, exits only while something is open, and the
// accumulating mode that stacks entries up to max_units.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/random.hpp"
#include "signals/signals.hpp"

using namespace quillon;

namespace {

std::vector<std::uint8_t> bits(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (char c : s) out.push_back(c == '1');
  return out;
}

template <class Flags>
std::string text(const Flags& v) {
  std::string s;
  for (auto b : v) s += b ? '1' : '0';
  return s;
}

}  // namespace

TEST(signal_processor) {
  static const struct {
    bool accumulate;
    std::uint64_t units;
    const char *entries, *exits, *want_entries, *want_exits;
  } cases[] = {
      {false, 1, "1101000", "0110101", "1001000", "0010100"},
      {false, 5, "1111", "0000", "1000", "0000"},
      {false, 1, "0000", "1111", "0000", "0000"},
      {true, 2, "1110010", "0001101", "1100010", "0001101"},
      {true, 3, "1111000", "0000111", "1110000", "0000111"},
      {true, 1, "1101", "0110", "1001", "0010"},
  };
  for (const auto& c : cases) {
    CONTEXT("accumulate ", c.accumulate, " units ", c.units, " ", c.entries, " ", c.exits);
    const auto e = bits(c.entries);
    const auto x = bits(c.exits);
    auto r = signals::process(e, x, c.units, c.accumulate);
    if (!CHECK(r.ok())) continue;
    CHECK_EQ(text(r.value().entries), std::string(c.want_entries));
    CHECK_EQ(text(r.value().exits), std::string(c.want_exits));
  }
}

TEST(signal_processor_lengths) {
  const auto e = bits("101");
  const auto x = bits("10");
  auto r = signals::process(e, x, 1, false);
  if (!CHECK(!r.ok())) return;
  CHECK_EQ(r.error().message,
           std::string("assertion `left == right` failed: Entry and exit arrays must have "
                       "same length\n  left: 3\n right: 2"));
}

namespace {

// The processor's rule one bar at a time, as written: flat and an entry enters; in position,
// an exit without an entry on the same bar leaves.
void one_unit_by_bar(const std::vector<std::uint8_t>& e, const std::vector<std::uint8_t>& x,
                     std::vector<std::uint8_t>& ce, std::vector<std::uint8_t>& cx) {
  ce.assign(e.size(), 0);
  cx.assign(e.size(), 0);
  bool in = false;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (!in && e[i] != 0) {
      ce[i] = 1;
      in = true;
    } else if (in && x[i] != 0 && e[i] == 0) {
      cx[i] = 1;
      in = false;
    }
  }
}

}  // namespace

// The one-unit processor skips eight bars at a time between signals: random signals of every
// density, lengths around the eight-byte steps, any nonzero byte as true, and transitions on
// every position within a step.
TEST(signal_processor_one_unit_matches_the_bar_by_bar_rule) {
  common::SplitMix64 rng{20261213};
  const std::uint32_t densities[] = {0, 1, 5, 30, 128, 250, 256};  // out of 256
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = round < 64 ? static_cast<std::size_t>(round) : rng.next() % 600;
    const std::uint32_t de = densities[rng.next() % 7];
    const std::uint32_t dx = densities[rng.next() % 7];
    std::vector<std::uint8_t> e(n), x(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = rng.next();
      // Raw bytes other than 0 and 1, the 0x80 and 0x7F bits alone among them.
      const std::uint8_t on[] = {1, 2, 0x7F, 0x80, 0xFF, 0x81};
      e[i] = (r & 0xFF) < de ? on[(r >> 8) % 6] : 0;
      x[i] = ((r >> 16) & 0xFF) < dx ? on[(r >> 24) % 6] : 0;
    }
    CONTEXT("round ", round, " n ", n, " densities ", de, "/", dx);
    std::vector<std::uint8_t> want_e, want_x;
    one_unit_by_bar(e, x, want_e, want_x);
    auto r = signals::process(e, x, 1, false);
    if (!CHECK(r.ok())) continue;
    CHECK(std::vector<std::uint8_t>(r.value().entries.begin(), r.value().entries.end()) == want_e);
    CHECK(std::vector<std::uint8_t>(r.value().exits.begin(), r.value().exits.end()) == want_x);
  }
}
