#include "portfolio/schedule.hpp"

#include <cmath>
#include <utility>

namespace quillon::portfolio {
namespace {

// Capacity a vector may keep beyond four times its size before it is given back.
constexpr std::size_t kShrinkSlack = 1024;

}  // namespace

std::size_t tick_row_events(const TickRow& row, ScheduleEvent out[2]) {
  std::size_t n = 0;
  if (row.ltp > 0.0) {
    ScheduleEvent& e = out[n++];
    e = ScheduleEvent{};
    e.kind = ScheduleKind::Trade;
    e.timestamp = row.timestamp;
    const double buy = std::fabs(row.buy_qty_delta);
    const double sell = std::fabs(row.sell_qty_delta);
    e.payload[0] = row.ltp;
    e.payload[1] = buy + sell;
    e.payload[2] = buy - sell;
  }
  if (row.bid > 0.0 && row.ask > 0.0) {
    ScheduleEvent& e = out[n++];
    e = ScheduleEvent{};
    e.kind = ScheduleKind::Quote;
    e.timestamp = row.timestamp;
    e.payload[0] = row.bid;
    e.payload[1] = row.ask;
  }
  return n;
}

std::uint32_t Schedule::add_instrument() {
  inputs_.emplace_back();
  return static_cast<std::uint32_t>(inputs_.size() - 1);
}

void Schedule::set_bars(std::uint32_t instrument, std::vector<common::Bar> bars) {
  inputs_[instrument].bars = std::move(bars);
}
void Schedule::set_ticks(std::uint32_t instrument, TickColumns ticks) {
  inputs_[instrument].ticks = std::move(ticks);
}
void Schedule::set_depth(std::uint32_t instrument,
                         std::vector<execution::DepthSnapshot> snapshots) {
  inputs_[instrument].depth = std::move(snapshots);
}

void Schedule::append(const ScheduleEvent& e) {
  events_.push_back(e);
  events_.back().local_idx = inputs_[e.instrument].next_local++;
}

void Schedule::advance() {
  if (cursor_ - first_ >= events_.size()) return;
  ++cursor_;
  // Dropping once the applied events are at least as many as the pending ones (and a few
  // thousand) moves each event at most about once: O(1) per event, amortised.
  constexpr std::size_t kDropAfter = 4096;
  const std::size_t applied = cursor_ - first_;
  if (applied >= kDropAfter && applied >= events_.size() - applied) drop_applied();
}

void Schedule::drop_applied() {
  const std::size_t applied = cursor_ - first_;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(applied));
  first_ = cursor_;
  // The snapshots from the smallest one a pending book event refers to stay (sealed history
  // stores them instrument by instrument, so the references are not in schedule order).
  std::size_t keep_from = first_snapshot_ + depth_.size();
  for (const ScheduleEvent& e : events_) {
    if (e.kind == ScheduleKind::Book && e.book_index() < keep_from) keep_from = e.book_index();
  }
  depth_.erase(depth_.begin(),
               depth_.begin() + static_cast<std::ptrdiff_t>(keep_from - first_snapshot_));
  first_snapshot_ = keep_from;
  // A long history shrinks as it is applied, rather than holding its peak to the end.
  if (events_.capacity() > 4 * events_.size() + kShrinkSlack) events_.shrink_to_fit();
  if (depth_.capacity() > 4 * depth_.size() + kShrinkSlack) depth_.shrink_to_fit();
}

namespace {

// One input stream being merged: where it reads from and how far it has got. Trade and
// quote streams read the same tick rows, each skipping the rows that make none of its kind.
struct Stream {
  ScheduleKind kind;
  std::uint32_t instrument;
  std::size_t next = 0;  // position in the source
  std::size_t end = 0;
  ScheduleEvent head;    // valid while next <= end and the stream is not exhausted
};

// A stream head's place in the merge order -- timestamp, kind priority, stream number -- as
// two unsigned words compared high word first: the timestamp with its sign bit flipped (so
// that unsigned order is signed order), then the kind above the stream number, which the
// low word's lower half gives back. An exhausted stream is all ones, after every real head
// (whose low word is at most 3 << 32 | 0xffffffff). Positions within a stream need no key:
// a stream has one head at a time and is consumed front to back.
struct MergeKey {
  std::uint64_t hi;
  std::uint64_t lo;
};
constexpr MergeKey kExhausted{~std::uint64_t{0}, ~std::uint64_t{0}};

MergeKey merge_key(std::int64_t timestamp, ScheduleKind kind, std::uint32_t stream) {
  return {static_cast<std::uint64_t>(timestamp) ^ (std::uint64_t{1} << 63),
          (std::uint64_t{static_cast<std::uint8_t>(kind)} << 32) | stream};
}

// All ones where a comes before b, else zero: which head wins is as good as random, so the
// tree takes masks, not branches.
inline std::uint64_t before_mask(const MergeKey& a, const MergeKey& b) {
  const bool before = (a.hi < b.hi) | ((a.hi == b.hi) & (a.lo < b.lo));
  return std::uint64_t{0} - static_cast<std::uint64_t>(before);
}

}  // namespace

void Schedule::seal() {
  if (sealed_) return;
  sealed_ = true;
  // The streams, numbered in this order: every instrument's bars; then per instrument
  // with ticks its trades and its quotes; then per instrument with depth its book.
  std::vector<Stream> streams;
  const auto n = static_cast<std::uint32_t>(inputs_.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    streams.push_back({ScheduleKind::Bar, i, 0, inputs_[i].bars.size(), {}});
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!inputs_[i].ticks) continue;
    const std::size_t rows = inputs_[i].ticks->size();
    streams.push_back({ScheduleKind::Trade, i, 0, rows, {}});
    streams.push_back({ScheduleKind::Quote, i, 0, rows, {}});
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (inputs_[i].depth.empty()) continue;
    // The snapshots move into the store; the stream reads them there.
    const std::size_t first = depth_.size();
    for (execution::DepthSnapshot& s : inputs_[i].depth) depth_.push_back(s);
    inputs_[i].depth = {};
    streams.push_back({ScheduleKind::Book, i, first, depth_.size(), {}});
  }

  // Loads the stream's next event into its head; false when it has none left.
  const auto load = [&](Stream& s) -> bool {
    while (s.next < s.end) {
      const std::size_t at = s.next++;
      ScheduleEvent e;
      e.kind = s.kind;
      e.instrument = s.instrument;
      switch (s.kind) {
        case ScheduleKind::Bar: {
          const std::vector<common::Bar>& bars = inputs_[s.instrument].bars;
          // With many streams interleaved the hardware cannot follow them all; fetch this
          // stream's next bars now, ahead of the time the merge comes back to it.
          if (at + 4 < s.end) __builtin_prefetch(&bars[at + 4]);
          const common::Bar& b = bars[at];
          ScheduleEvent& h = s.head;  // written in place: the head is copied once, on output
          h.kind = ScheduleKind::Bar;
          h.instrument = s.instrument;
          h.timestamp = b.timestamp;
          h.payload[0] = b.open;
          h.payload[1] = b.high;
          h.payload[2] = b.low;
          h.payload[3] = b.close;
          h.payload[4] = b.volume;
          return true;
        }
        case ScheduleKind::Book:
          e.timestamp = depth_[at].timestamp;
          e.payload[0] = static_cast<double>(first_snapshot_ + at);
          s.head = e;
          return true;
        case ScheduleKind::Trade:
        case ScheduleKind::Quote: {
          ScheduleEvent made[2];
          const std::size_t k = tick_row_events(inputs_[s.instrument].ticks->row(at), made);
          for (std::size_t j = 0; j < k; ++j) {
            if (made[j].kind == s.kind) {
              made[j].instrument = s.instrument;
              s.head = made[j];
              return true;
            }
          }
          break;  // this row makes nothing of the stream's kind
        }
      }
    }
    return false;
  };

  // 2-3. A k-way merge on a tree of losers over the stream heads: node j (1 <= j < k) keeps
  // the loser of the match played there, node 0 the overall winner; stream s plays from
  // leaf k + s. Replacing the winner's head replays only its path to the root, one
  // comparison per level (a binary heap makes two, on branches it mispredicts).
  std::size_t total = 0;
  for (const Stream& s : streams) total += s.end - s.next;
  events_.reserve(events_.size() + total);
  const auto k = static_cast<std::uint32_t>(streams.size());
  if (k == 0) return;  // no instrument, no input to merge or release
  const auto next_of = [&](std::uint32_t s) {
    return load(streams[s]) ? merge_key(streams[s].head.timestamp, streams[s].kind, s)
                            : kExhausted;
  };
  // The key held at a node: the loser of its match (node 0: the overall winner). The
  // replay reads the nodes of one path, whose places are known in advance.
  std::vector<MergeKey> tree(k);
  {
    // Plays every match once, bottom up: below[j] is the winner below node j.
    std::vector<MergeKey> below(2 * static_cast<std::size_t>(k));
    for (std::uint32_t s = 0; s < k; ++s) below[k + s] = next_of(s);
    for (std::size_t j = k; j-- > 1;) {
      const MergeKey& a = below[2 * j];
      const MergeKey& b = below[2 * j + 1];
      const bool a_wins = before_mask(a, b) != 0;
      below[j] = a_wins ? a : b;
      tree[j] = a_wins ? b : a;
    }
    tree[0] = below[k == 1 ? k : 1];
  }
  while (tree[0].hi != kExhausted.hi || tree[0].lo != kExhausted.lo) {
    const auto w = static_cast<std::uint32_t>(tree[0].lo);
    // append(), written out: the capacity is reserved and this is the hottest line.
    ScheduleEvent& e = events_.emplace_back(streams[w].head);
    e.local_idx = inputs_[e.instrument].next_local++;
    MergeKey win = next_of(w);
    for (std::size_t j = (static_cast<std::size_t>(k) + w) / 2; j > 0; j /= 2) {
      const MergeKey other = tree[j];
      const std::uint64_t m = before_mask(other, win);
      tree[j] = {(win.hi & m) | (other.hi & ~m), (win.lo & m) | (other.lo & ~m)};
      win = {(other.hi & m) | (win.hi & ~m), (other.lo & m) | (win.lo & ~m)};
    }
    tree[0] = win;
  }
  // The inputs are in the schedule now; attached again later they are stored but never
  // merged, so nothing reads these copies any more.
  for (Inputs& in : inputs_) {
    in.bars = {};
    in.ticks.reset();
  }
}

void Schedule::push_bar(std::uint32_t instrument, const common::Bar& bar) {
  seal();
  ScheduleEvent e;
  e.kind = ScheduleKind::Bar;
  e.instrument = instrument;
  e.timestamp = bar.timestamp;
  e.payload[0] = bar.open;
  e.payload[1] = bar.high;
  e.payload[2] = bar.low;
  e.payload[3] = bar.close;
  e.payload[4] = bar.volume;
  append(e);
}

std::size_t Schedule::push_tick(std::uint32_t instrument, const TickRow& row) {
  ScheduleEvent made[2];
  const std::size_t k = tick_row_events(row, made);
  if (k == 0) return 0;
  seal();
  for (std::size_t j = 0; j < k; ++j) {
    made[j].instrument = instrument;
    append(made[j]);
  }
  return k;
}

void Schedule::push_depth(std::uint32_t instrument, const execution::DepthSnapshot& snapshot) {
  seal();
  depth_.push_back(snapshot);
  ScheduleEvent e;
  e.kind = ScheduleKind::Book;
  e.instrument = instrument;
  e.timestamp = snapshot.timestamp;
  e.payload[0] = static_cast<double>(first_snapshot_ + depth_.size() - 1);
  append(e);
}

}  // namespace quillon::portfolio
