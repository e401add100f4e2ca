// A kernel's depth book (the latest snapshot or quote of its instrument) and the
// queue-position fill rule built on it: a resting limit order meeting trade prints at its
// own price fills only once the volume printed there exceeds the displayed size that was
// ahead of it when it first met such a print. Knows nothing of orders or kernels: callers
// pass the order's id, side and limit price and the print's price and size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "execution/depth.hpp"

namespace quillon::execution {

// The side an order rests on: a buy waits on the bids, a sell on the asks.
enum class QueueSide : std::uint8_t { Buy, Sell };

enum class QueueDecision : std::uint8_t {
  FillNow,
  Wait,           // no fill, no event, no random draw
  NotApplicable,  // the book cannot place the order: the probability rule decides
};

struct QueueEntry {
  double ahead = 0.0;   // displayed size in front of the order when the entry was made
  double traded = 0.0;  // printed at `price` since then
  double price = 0.0;   // the limit the entry was made for; another limit rebuilds it
};

class DepthBook {
 public:
  // Both sides and the time become the snapshot's; counts above the capacity are read as
  // the capacity.
  void update_depth(const DepthSnapshot& snapshot);
  // At most one level per side, of unknown size: the bid when > 0, the ask when > 0 (a NaN
  // side is empty). The time of the last update is left as it was: a quote carries none.
  void update_quote(double bid, double ask);

  const DepthSnapshot& snapshot() const { return book_; }

  // Whether a resting limit (order `order_id`, `side`, limit `limit_price`) meeting a print
  // of `print_size` at `print_price` fills now. Creates, advances, rebuilds and removes the
  // order's queue entry as it goes.
  QueueDecision queue_decides(QueueSide side, double limit_price, double print_price,
                              double print_size, std::uint64_t order_id);

  // The order's entry, or null before its first print at its price (and after its fill
  // through this rule).
  const QueueEntry* entry(std::uint64_t order_id) const;
  // Drops the entry of an order that has ended (canceled, expired, or filled otherwise
  // than through this rule), so that entries do not pile up over a long session.
  void forget(std::uint64_t order_id) { entries_.erase(order_id); }
  std::size_t entries() const { return entries_.size(); }

 private:
  DepthSnapshot book_;
  std::unordered_map<std::uint64_t, QueueEntry> entries_;
};

}  // namespace quillon::execution
