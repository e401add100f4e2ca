// The basket's signal synchronizer: the vote rules of each mode, the mode names, and the
// common-length checks.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "signals/synchronizer.hpp"

using namespace quillon;

namespace {

std::vector<std::uint8_t> bits(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (char c : s) out.push_back(c == '1' ? 1 : 0);
  return out;
}

std::string text(const signals::Flags& v) {
  std::string s;
  for (auto b : v) s += b ? '1' : '0';
  return s;
}

struct Members {
  std::vector<std::vector<std::uint8_t>> owned;
  std::vector<std::span<const std::uint8_t>> views;
  explicit Members(const std::vector<std::string>& rows) {
    for (const auto& r : rows) owned.push_back(bits(r));
    for (const auto& o : owned) views.emplace_back(o);
  }
};

}  // namespace

TEST(synchronizer_modes) {
  using signals::SyncMode;
  // Bars 0..4 carry 0, 1, 2, 3 and 4 votes out of four members (h = 2).
  const std::vector<std::string> four = {"00001", "00011", "00111", "01111"};
  // Bars 0..5 carry 0..5 votes out of five members (h = 3).
  const std::vector<std::string> five = {"000001", "000011", "000111", "001111", "011111"};
  static const struct {
    SyncMode mode;
    bool five;
    const char *entries, *exits;
  } cases[] = {
      {SyncMode::All, false, "00001", "01111"},
      {SyncMode::Any, false, "01111", "00001"},
      {SyncMode::Majority, false, "00111", "00111"},
      {SyncMode::Master, false, "01111", "01111"},
      {SyncMode::All, true, "000001", "011111"},
      {SyncMode::Any, true, "011111", "000001"},
      {SyncMode::Majority, true, "000111", "000111"},
      {SyncMode::Master, true, "011111", "011111"},
  };
  for (const auto& c : cases) {
    CONTEXT("mode ", static_cast<int>(c.mode), " five ", c.five);
    // The rows are each member's signal; master reads the first row, so list the members
    // in reverse (the member with the most votes first) to tell master from the others.
    std::vector<std::string> rows = c.five ? five : four;
    std::vector<std::string> reversed(rows.rbegin(), rows.rend());
    Members m(reversed);
    auto r = signals::synchronize(m.views, m.views, c.mode);
    if (!CHECK(r.ok())) continue;
    CHECK_EQ(text(r.value().entries), std::string(c.entries));
    CHECK_EQ(text(r.value().exits), std::string(c.exits));
  }
}

TEST(synchronizer_mode_names) {
  using signals::SyncMode;
  CHECK(signals::parse_sync_mode("all") == SyncMode::All);
  CHECK(signals::parse_sync_mode("any") == SyncMode::Any);
  CHECK(signals::parse_sync_mode("majority") == SyncMode::Majority);
  CHECK(signals::parse_sync_mode("master") == SyncMode::Master);
  for (const char* other : {"ALL", "Any", "MAJORITY", "", "masters", "majority "}) {
    CONTEXT("'", other, "'");
    CHECK(signals::parse_sync_mode(other) == SyncMode::All);
  }
}

TEST(synchronizer_lengths) {
  Members entries({"101", "110"});
  Members short_exits({"101", "11"});
  auto r = signals::synchronize(entries.views, short_exits.views, signals::SyncMode::Any);
  if (CHECK(!r.ok())) {
    CHECK_EQ(r.error().message,
             std::string("assertion `left == right` failed: All signal arrays must have same "
                         "length\n  left: 3\n right: 2"));
  }
  // Entries and exits may differ from each other here; the signal processor checks that.
  Members exits({"10", "11"});
  auto ok = signals::synchronize(entries.views, exits.views, signals::SyncMode::All);
  if (CHECK(ok.ok())) {
    CHECK_EQ(text(ok.value().entries), std::string("100"));
    CHECK_EQ(text(ok.value().exits), std::string("11"));
  }
  auto none = signals::synchronize({}, {}, signals::SyncMode::Majority);
  if (CHECK(none.ok())) CHECK(none.value().entries.empty() && none.value().exits.empty());
}
