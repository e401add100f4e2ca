// The depth book's updates and the queue decision, step by step as the rule is written:
// crossed, elsewhere, then at the order's own price (entry from the book, then the print).
#include "execution/depth_book.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace quillon::execution {

void DepthBook::update_depth(const DepthSnapshot& snapshot) {
  book_ = snapshot;
  // A count past the capacity would send the level search off the end of the arrays.
  if (book_.bid_count > kBookLevels) book_.bid_count = kBookLevels;
  if (book_.ask_count > kBookLevels) book_.ask_count = kBookLevels;
}

void DepthBook::update_quote(double bid, double ask) {
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  book_.bids.fill(DepthLevel{});
  book_.asks.fill(DepthLevel{});
  book_.bid_count = 0;
  book_.ask_count = 0;
  if (bid > 0.0) book_.bids[book_.bid_count++] = DepthLevel{bid, kUnknown};
  if (ask > 0.0) book_.asks[book_.ask_count++] = DepthLevel{ask, kUnknown};
}

const QueueEntry* DepthBook::entry(std::uint64_t order_id) const {
  const auto it = entries_.find(order_id);
  return it == entries_.end() ? nullptr : &it->second;
}

QueueDecision DepthBook::queue_decides(QueueSide side, double limit_price, double print_price,
                                       double print_size, std::uint64_t order_id) {
  const bool buy = side == QueueSide::Buy;
  const double P = limit_price;
  const double p = print_price;
  // A print through the limit means the whole queue at the limit has gone.
  if (buy ? p < P : p > P) {
    entries_.erase(order_id);
    return QueueDecision::FillNow;
  }
  // A print elsewhere says nothing about the order's place.
  if (p != P) return QueueDecision::Wait;
  // The first print at the limit (or at a new limit after a modification) places the
  // order behind the size displayed there.
  auto it = entries_.find(order_id);
  if (it == entries_.end() || it->second.price != P) {
    const auto& levels = buy ? book_.bids : book_.asks;
    const std::size_t count = buy ? book_.bid_count : book_.ask_count;
    double ahead = 0.0;
    bool found = false;
    for (std::size_t k = 0; k < count; ++k) {
      if (levels[k].price == P) {
        // A level of unknown size (a quote's) cannot place the order.
        if (std::isnan(levels[k].size)) return QueueDecision::NotApplicable;
        ahead = levels[k].size;
        found = true;
        break;
      }
    }
    if (!found) {
      // A limit better than the best displayed price is alone at its price; one outside
      // the displayed levels (or facing an empty side) has no known place.
      const bool improves = count > 0 && (buy ? P > levels[0].price : P < levels[0].price);
      if (!improves) return QueueDecision::NotApplicable;
    }
    it = entries_.insert_or_assign(order_id, QueueEntry{ahead, 0.0, P}).first;
  }
  // Every print at the price takes from the queue, whichever side was the aggressor;
  // the order is reached once the print volume is strictly past what was ahead of it.
  it->second.traded = it->second.traded + print_size;
  if (it->second.traded > it->second.ahead) {
    entries_.erase(it);
    return QueueDecision::FillNow;
  }
  return QueueDecision::Wait;
}

}  // namespace quillon::execution
