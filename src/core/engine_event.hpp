// What a session reports of a kernel event: the plain record behind the Python EngineEvent,
// with the texts of its kind and refusal reasons. Every session (one kernel, or one per
// instrument) turns its kernels' events into these through the one converter here, so the
// two report the same event the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/kernel.hpp"
#include "core/records.hpp"
#include "metrics/trade.hpp"

namespace quillon::core {

struct EngineEvent {
  EventKind kind = EventKind::Entered;
  std::uint64_t idx = 0;
  std::optional<double> price;
  std::optional<double> size;
  std::optional<std::int32_t> direction;
  std::optional<metrics::Trade> trade;
  std::string_view reject_reason;  // static text; empty: none
  std::optional<std::uint64_t> order_id;
  std::optional<std::string> client_order_id;
};

std::string_view event_kind_text(EventKind kind);
std::string_view entry_refusal_text(EntryRefusal reason);
std::string_view order_refusal_text(OrderRefusal reason);

// The report of event `e` of kernel `k` (its trade and client ids are looked up there).
EngineEvent engine_event(const Kernel& k, const Event& e);

}  // namespace quillon::core
