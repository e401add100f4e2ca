// The event schedule of a multi-instrument session: per-instrument bar, tick and depth inputs
// turned into one deterministic stream of events. Data attached before sealing is history:
// sealing merges every stream once, with a total order (timestamp, then kind -- trade,
// quote, book, bar --, then stream number, then position in the stream), so the same inputs
// give the same schedule on every run. Data pushed afterwards is live and goes to the tail
// in call order, O(1) per event, never merged again. Events are fixed-size records; depth
// snapshots live in a store of their own and book events refer to them by index.
// Pure C++; no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bar.hpp"
#include "common/buffer.hpp"
#include "execution/depth.hpp"

namespace quillon::portfolio {

// The kinds, numbered by their priority among events of one timestamp.
enum class ScheduleKind : std::uint8_t { Trade = 0, Quote = 1, Book = 2, Bar = 3 };

// 64 bytes: a schedule of ten million events stays within a few hundred megabytes.
struct ScheduleEvent {
  std::int64_t timestamp = 0;
  std::uint64_t local_idx = 0;  // events of the same instrument before this one, all kinds
  // bar: open, high, low, close, volume; trade: price, size, signed size; quote: bid, ask;
  // book: the snapshot's index in the depth store (exact: indices stay far below 2^53).
  double payload[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  std::uint32_t instrument = 0;
  ScheduleKind kind = ScheduleKind::Bar;

  std::uint64_t book_index() const { return static_cast<std::uint64_t>(payload[0]); }
};
static_assert(sizeof(ScheduleEvent) == 64);

// One feed row. Absent columns are zeros.
struct TickRow {
  std::int64_t timestamp = 0;
  double ltp = 0.0;
  double bid = 0.0;
  double ask = 0.0;
  double buy_qty_delta = 0.0;
  double sell_qty_delta = 0.0;
};

struct TickColumns {
  common::Buffer<std::int64_t> timestamps;
  common::Buffer<double> ltp, bid, ask, buy_qty_delta, sell_qty_delta;
  std::size_t size() const { return timestamps.size(); }
  TickRow row(std::size_t i) const {
    return {timestamps[i], ltp[i], bid[i], ask[i], buy_qty_delta[i], sell_qty_delta[i]};
  }
};

// The events one feed row makes, in order: a trade print when ltp > 0 (size |buy| + |sell|,
// signed size |buy| - |sell|), then a quote when bid > 0 and ask > 0. A row with neither
// makes nothing (NaN prices included). Returns how many of `out` were filled (0-2); the
// instrument and local_idx are left for the caller.
std::size_t tick_row_events(const TickRow& row, ScheduleEvent out[2]);

class Schedule {
 public:
  // A new instrument's empty input slots; returns its index.
  std::uint32_t add_instrument();
  std::size_t instruments() const { return inputs_.size(); }
  bool known(std::size_t instrument) const { return instrument < inputs_.size(); }

  // Replace an instrument's stored inputs. Once sealed they are stored but never merged.
  void set_bars(std::uint32_t instrument, std::vector<common::Bar> bars);
  void set_ticks(std::uint32_t instrument, TickColumns ticks);
  void set_depth(std::uint32_t instrument, std::vector<execution::DepthSnapshot> snapshots);

  // Merges every stream into the schedule; does nothing once sealed.
  void seal();
  bool sealed() const { return sealed_; }

  // Live data at the tail, in call order, after sealing (each seals first). push_tick
  // returns how many events the row made (0-2) and seals only when it made one.
  void push_bar(std::uint32_t instrument, const common::Bar& bar);
  std::size_t push_tick(std::uint32_t instrument, const TickRow& row);
  void push_depth(std::uint32_t instrument, const execution::DepthSnapshot& snapshot);

  std::size_t remaining() const { return events_.size() - (cursor_ - first_); }
  // The pending event's position in the schedule (counted from its start, applied events
  // included).
  std::size_t cursor() const { return cursor_; }
  // The pending event, or null when there is none.
  const ScheduleEvent* current() const {
    const std::size_t at = cursor_ - first_;
    return at < events_.size() ? &events_[at] : nullptr;
  }
  void advance();
  // A snapshot that a pending book event refers to.
  const execution::DepthSnapshot& snapshot(std::uint64_t index) const {
    return depth_[index - first_snapshot_];
  }
  // Events in the schedule, applied ones included.
  std::size_t size() const { return first_ + events_.size(); }

 private:
  struct Inputs {
    std::vector<common::Bar> bars;
    std::optional<TickColumns> ticks;
    std::vector<execution::DepthSnapshot> depth;
    std::uint64_t next_local = 0;
  };
  void append(const ScheduleEvent& e);
  // Drops the applied events and the snapshots no pending event refers to.
  void drop_applied();

  std::vector<Inputs> inputs_;
  // Applied events are never read again, nor are snapshots once their book events are
  // applied, so both are dropped from the front as the cursor moves on (a live session
  // runs for as long as data arrives and must not keep all of it). first_ and
  // first_snapshot_ count what has been dropped; cursors and snapshot indices count from
  // the start.
  std::vector<ScheduleEvent> events_;
  std::vector<execution::DepthSnapshot> depth_;
  std::size_t first_ = 0;
  std::size_t first_snapshot_ = 0;
  std::size_t cursor_ = 0;
  bool sealed_ = false;
};

}  // namespace quillon::portfolio
