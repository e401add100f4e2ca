// The filing rules of the order index: for each kind the bar condition its evaluation tests
// first, so that an order filed under a condition the bar does not meet provably does
// nothing on that bar. Anything not covered by such a condition is looked at every bar.
#include "core/order_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/time.hpp"

namespace quillon::core {
namespace {

template <class Key>
void erase_id(std::map<Key, std::vector<std::uint64_t>>& lists, Key key, std::uint64_t id) {
  const auto it = lists.find(key);
  if (it == lists.end()) return;
  std::vector<std::uint64_t>& ids = it->second;
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at != ids.end() && *at == id) ids.erase(at);
  if (ids.empty()) lists.erase(it);
}

void insert_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at == ids.end() || *at != id) ids.insert(at, id);
}

}  // namespace

void OrderIndex::place(const Order& o, std::int64_t tz_offset_ns) {
  if (const auto it = filed_.find(o.id); it != filed_.end()) {
    unfile(o.id, it->second);
    filed_.erase(it);
  }
  if (is_terminal(o.state)) return;
  Filing f;
  f.submitted_idx = o.submitted_idx;
  // Handled by the market-order pass of its own bar (and by expiry or immediate-or-cancel
  // in the working-order pass).
  f.market = o.kind == OrderKind::Market && !o.parent_id && o.tif != TimeInForce::AtOpen &&
             o.tif != TimeInForce::AtClose;
  f.first_bar = o.kind == OrderKind::Limit && o.post_only;
  if (o.tif == TimeInForce::Day) {
    f.day = true;
    f.date = common::local_day(o.submitted_ns, tz_offset_ns);
  }
  if (o.tif == TimeInForce::Gtd && o.expire_ns) {
    f.gtd = true;
    f.expire_ns = *o.expire_ns;
  }
  const bool buy = o.side == OrderSide::Buy;
  // A buy limit at P is reached by a low at or below P, a sell limit by a high at or above.
  const auto as_limit = [&](double p) {
    f.level = p;
    return buy ? Reach::Low : Reach::High;
  };
  // A stop goes the other way: a buy stop is reached from below, by the high.
  const auto as_stop = [&](double t) {
    f.level = t;
    return buy ? Reach::High : Reach::Low;
  };
  const bool triggered = o.state == OrderState::Triggered;
  if (o.parent_id && o.state == OrderState::Pending) {
    f.reach = Reach::Every;  // waits on its parent's state, which a session may change
  } else if (o.tif == TimeInForce::Ioc || o.tif == TimeInForce::Fok ||
             o.tif == TimeInForce::AtOpen || o.tif == TimeInForce::AtClose) {
    f.reach = Reach::Every;  // acts on its first evaluated bar, whatever the prices
  } else {
    switch (o.kind) {
      case OrderKind::Limit:
        f.reach = as_limit(o.limit_price);
        break;
      case OrderKind::StopMarket:
        f.reach = as_stop(o.trigger_price);
        break;
      case OrderKind::StopLimit:
        f.reach = triggered ? as_limit(o.limit_price) : as_stop(o.trigger_price);
        break;
      case OrderKind::MarketIfTouched:
        f.reach = as_limit(o.trigger_price);
        break;
      case OrderKind::LimitIfTouched:
        // Untriggered, it is touched from the same side as its limit is reached.
        f.reach = as_limit(triggered ? o.limit_price : o.trigger_price);
        break;
      case OrderKind::TrailingStopLimit:
        f.reach = triggered ? as_limit(o.triggered_limit) : Reach::Every;
        break;
      case OrderKind::TrailingStopMarket:  // the reference moves with every bar
      case OrderKind::MarketToLimit:
        f.reach = Reach::Every;
        break;
      case OrderKind::Market:
        // A child released by its parent fills at the next open; a plain one has nothing
        // to do in this pass.
        f.reach = o.parent_id ? Reach::Every : Reach::None;
        break;
    }
  }
  // A level that is not a number compares false with every bar; it cannot be ordered in a
  // set, so such an order is simply looked at every bar.
  if ((f.reach == Reach::Low || f.reach == Reach::High) && std::isnan(f.level)) {
    f.reach = Reach::Every;
  }
  switch (f.reach) {
    case Reach::Low:
      low_.emplace(f.level, o.id);
      break;
    case Reach::High:
      high_.emplace(f.level, o.id);
      break;
    case Reach::Every:
      every_.insert(o.id);
      break;
    case Reach::None:
      break;
  }
  if (f.first_bar) first_bar_.emplace(f.submitted_idx, o.id);
  if (f.day) day_.emplace(f.date, o.id);
  if (f.gtd) gtd_.emplace(f.expire_ns, o.id);
  if (f.market) market_.emplace(f.submitted_idx, o.id);
  filed_.emplace(o.id, f);
}

void OrderIndex::unfile(std::uint64_t id, const Filing& f) {
  switch (f.reach) {
    case Reach::Low:
      low_.erase({f.level, id});
      break;
    case Reach::High:
      high_.erase({f.level, id});
      break;
    case Reach::Every:
      every_.erase(id);
      break;
    case Reach::None:
      break;
  }
  if (f.first_bar) first_bar_.erase({f.submitted_idx, id});
  if (f.day) day_.erase({f.date, id});
  if (f.gtd) gtd_.erase({f.expire_ns, id});
  if (f.market) market_.erase({f.submitted_idx, id});
}

void OrderIndex::remove(const Order& o) {
  if (const auto it = filed_.find(o.id); it != filed_.end()) {
    unfile(o.id, it->second);
    filed_.erase(it);
  }
  if (o.parent_id) erase_id(children_, *o.parent_id, o.id);
  if (o.oco_group) erase_id(groups_, *o.oco_group, o.id);
}

void OrderIndex::working(std::uint64_t idx, double low, double high, std::int64_t timestamp,
                         std::int64_t today, std::vector<std::uint64_t>& out) const {
  out.clear();
  out.insert(out.end(), every_.begin(), every_.end());
  // The tests below are the evaluation's own comparisons, so a NaN low or high reaches
  // nothing here as it reaches nothing there.
  for (auto it = low_.rbegin(); it != low_.rend() && low <= it->first; ++it) {
    out.push_back(it->second);
  }
  for (auto it = high_.begin(); it != high_.end() && high >= it->first; ++it) {
    out.push_back(it->second);
  }
  if (idx > 0) {
    for (auto it = first_bar_.lower_bound({idx - 1, 0});
         it != first_bar_.end() && it->first == idx - 1; ++it) {
      out.push_back(it->second);
    }
  }
  for (auto it = day_.begin(); it != day_.end() && it->first < today; ++it) {
    out.push_back(it->second);
  }
  for (auto it = gtd_.begin(); it != gtd_.end() && timestamp >= it->first; ++it) {
    out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

void OrderIndex::market_for_bar(std::uint64_t idx, std::vector<std::uint64_t>& out) const {
  for (auto it = market_.lower_bound({idx, 0}); it != market_.end() && it->first == idx; ++it) {
    out.push_back(it->second);
  }
}

void OrderIndex::add_child(std::uint64_t parent_id, std::uint64_t child_id) {
  insert_id(children_[parent_id], child_id);
}

const std::vector<std::uint64_t>* OrderIndex::children(std::uint64_t parent_id) const {
  const auto it = children_.find(parent_id);
  return it == children_.end() ? nullptr : &it->second;
}

void OrderIndex::join_group(std::uint64_t order_id, std::optional<std::uint64_t> old_group,
                            std::uint64_t group) {
  if (old_group) erase_id(groups_, *old_group, order_id);
  insert_id(groups_[group], order_id);
}

const std::vector<std::uint64_t>* OrderIndex::group(std::uint64_t group) const {
  const auto it = groups_.find(group);
  return it == groups_.end() ? nullptr : &it->second;
}

}  // namespace quillon::core
