/*
 * Turns kernel events into the records sessions report. Table lookups give each event kind and
 * refusal reason its fixed text. engine_event copies into the record only the fields that the
 * event's kind carries, and it reads trades and client order ids back from the kernel that
 * produced the event. The texts are indexed by enumerator value, so each table must list its texts
 * in the order of its enumeration.
 */
#include "core/engine_event.hpp"

#include "common/enum_text.hpp"

namespace quillon::core {
namespace {

constexpr auto kEventKinds = common::enum_texts<EventKind::AlgoCompleted>({
    "entered",        "exited",          "entry_rejected", "order_accepted",
    "order_triggered", "order_filled",   "order_canceled", "order_expired",
    "order_rejected", "margin_call",     "algo_started",   "algo_completed",
});
constexpr auto kEntryRefusals = common::enum_texts<EntryRefusal::MarginCall>({
    "MaxPositions", "DrawdownHalt", "ZeroSize", "Expired", "Inactive", "InsufficientCapital",
    "MarginCall",
});
constexpr auto kOrderRefusals = common::enum_texts<OrderRefusal::InsufficientCapital>({
    "post_only",     "reduce_only",  "margin_call", "drawdown_halt", "max_positions",
    "invalid_qty",   "unfillable",   "position_open", "zero_size",   "expired",
    "inactive",      "insufficient_capital",
});

}  // namespace

std::string_view event_kind_text(EventKind kind) { return kEventKinds[kind]; }
std::string_view entry_refusal_text(EntryRefusal reason) { return kEntryRefusals[reason]; }
std::string_view order_refusal_text(OrderRefusal reason) { return kOrderRefusals[reason]; }

EngineEvent engine_event(const Kernel& k, const Event& e) {
  EngineEvent out;
  out.kind = e.kind;
  out.idx = e.idx;
  switch (e.kind) {
    case EventKind::Entered:
      out.price = e.price;
      out.size = e.size;
      out.direction = e.direction;
      break;
    case EventKind::Exited:
      // The event holds only an index into the kernel's trade list, so that trade must still be
      // present in k.trades().
      out.trade = k.trades()[e.trade];
      out.price = e.price;
      out.size = e.size;
      out.direction = e.direction;
      break;
    case EventKind::EntryRejected:
      out.reject_reason = entry_refusal_text(e.entry_refusal);
      break;
    case EventKind::MarginCall:
      // Reported in the price and size slots of the Python record.
      out.price = e.equity;
      out.size = e.requirement;
      break;
    case EventKind::AlgoStarted:
      out.order_id = e.algo_id;
      // The client id is looked up only when the algorithm starts; a completed algorithm reports
      // an empty one.
      out.client_order_id = k.algo_client_id(e.algo_id);
      break;
    case EventKind::AlgoCompleted:
      out.order_id = e.algo_id;
      out.client_order_id = std::string();
      break;
    // Every remaining kind is an order event. If the kernel no longer finds the order, the client
    // id is reported empty rather than absent.
    default: {  // the order life cycle
      out.order_id = e.order_id;
      const Order* o = k.find_order(e.order_id);
      out.client_order_id = o != nullptr ? o->client_id : std::string();
      if (e.kind == EventKind::OrderFilled) {
        out.price = e.price;
        out.size = e.size;
      } else if (e.kind == EventKind::OrderRejected) {
        // Only rejections carry a reason, and only fills carry a price and size.
        out.reject_reason = order_refusal_text(e.order_refusal);
      }
      break;
    }
  }
  return out;
}

}  // namespace quillon::core
