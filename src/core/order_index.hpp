// Which of a kernel's live orders a bar step has to look at. Most resting orders sit at
// prices a bar never reaches, and on such a bar the working-order pass does nothing to
// them; so each live order is filed under the conditions that can make it act (the side of
// the bar its trigger or limit faces, its expiry, its first bar), and a bar collects only
// the orders its range, time and index can reach, plus those that must be looked at on
// every bar. The pass then takes them in submission order, as it would have taken every
// order. Also the parent and one-cancels-other links, so that a fill finds its children and
// siblings without a scan. Plain bookkeeping over order ids; no Python.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/orders.hpp"

namespace quillon::core {

class OrderIndex {
 public:
  // (Re)files a non-terminal order from its current kind, side, prices, state and time in
  // force; called on submission and after anything changes one of those (modification,
  // trigger, release by its parent). `tz_offset_ns` places a day order's date.
  void place(const Order& o, std::int64_t tz_offset_ns);
  // Drops an order that has ended, with its links (idempotent).
  void remove(const Order& o);

  // The ids of the orders the working-order pass has to evaluate on bar `idx` with this low,
  // high, timestamp and local date, ascending, into `out` (cleared first). Every order that
  // could fill, trigger, expire, be canceled or be rejected on that bar, or whose state moves
  // with every bar (trailing references), is among them; the others would do nothing.
  void working(std::uint64_t idx, double low, double high, std::int64_t timestamp,
               std::int64_t today, std::vector<std::uint64_t>& out) const;
  // The ids of the plain market orders submitted for bar `idx`, ascending, appended to `out`.
  void market_for_bar(std::uint64_t idx, std::vector<std::uint64_t>& out) const;

  // Children and one-cancels-other groups, ids ascending.
  void add_child(std::uint64_t parent_id, std::uint64_t child_id);
  const std::vector<std::uint64_t>* children(std::uint64_t parent_id) const;
  // Moves the order from its old group (if any) into `group`.
  void join_group(std::uint64_t order_id, std::optional<std::uint64_t> old_group,
                  std::uint64_t group);
  const std::vector<std::uint64_t>* group(std::uint64_t group) const;

 private:
  // The bar condition under which a priced order can act: a low at or below its level, or a
  // high at or above it.
  enum class Reach : std::uint8_t { None, Low, High, Every };
  struct Filing {
    Reach reach = Reach::None;
    double level = 0.0;
    bool first_bar = false;   // post-only limit: its first evaluated bar may reject it
    bool day = false;         // keyed by its local date of submission
    bool gtd = false;         // keyed by its expiry time
    bool market = false;      // a plain market order, keyed by its submitted index
    std::int64_t date = 0;
    std::int64_t expire_ns = 0;
    std::uint64_t submitted_idx = 0;
  };
  void unfile(std::uint64_t id, const Filing& f);

  std::unordered_map<std::uint64_t, Filing> filed_;
  std::set<std::pair<double, std::uint64_t>> low_;   // act when low <= level
  std::set<std::pair<double, std::uint64_t>> high_;  // act when high >= level
  std::set<std::uint64_t> every_;                    // looked at on every bar
  std::set<std::pair<std::uint64_t, std::uint64_t>> first_bar_;  // (submitted idx, id)
  std::set<std::pair<std::int64_t, std::uint64_t>> day_;         // (local date, id)
  std::set<std::pair<std::int64_t, std::uint64_t>> gtd_;         // (expire ns, id)
  std::set<std::pair<std::uint64_t, std::uint64_t>> market_;     // (submitted idx, id)
  std::map<std::uint64_t, std::vector<std::uint64_t>> children_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> groups_;
};

}  // namespace quillon::core
