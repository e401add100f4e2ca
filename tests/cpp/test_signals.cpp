// The signal processor: one entry per open unit, exits only while something is open, and the
// accumulating mode that stacks entries up to max_units.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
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
