// The depth book and the queue-position fill rule: first the book alone (how snapshots and
// quotes fill it, and the decision for sequences of prints), then through a kernel stepped
// with trade prints, where the decision shows up as "order_filled" events (or their
// absence) and in the random fill model's draws. Expected values are worked out by hand
// from the rule: a print through the limit fills, a print elsewhere waits, prints at the
// limit fill once their volume is strictly past the size displayed ahead.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/core.hpp"

using namespace quillon;
using core::EventKind;
using execution::DepthBook;
using execution::DepthLevel;
using execution::DepthSnapshot;
using execution::QueueDecision;
using execution::QueueSide;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* decision_text(QueueDecision d) {
  switch (d) {
    case QueueDecision::FillNow:
      return "fill";
    case QueueDecision::Wait:
      return "wait";
    case QueueDecision::NotApplicable:
      return "n/a";
  }
  return "?";
}

// A snapshot from levels listed best first, kept as the schedule keeps them.
DepthSnapshot snapshot(std::initializer_list<DepthLevel> bids,
                       std::initializer_list<DepthLevel> asks, std::int64_t ts = 0) {
  DepthSnapshot s;
  s.timestamp = ts;
  s.bid_count = execution::keep_levels({bids.begin(), bids.size()}, s.bids);
  s.ask_count = execution::keep_levels({asks.begin(), asks.size()}, s.asks);
  return s;
}

struct Print {
  double price;
  double size;
};

}  // namespace

// ---- the book alone ----------------------------------------------------------------------

TEST(queue_decisions_for_sequences_of_prints) {
  // How the book is filled before the prints.
  enum class Book { Depth, Quote, QuoteBidOnly, Empty };
  struct Step {
    Print print;
    QueueDecision expected;
  };
  struct Row {
    const char* name;
    Book book;
    std::vector<DepthLevel> bids;  // for Book::Depth
    std::vector<DepthLevel> asks;
    QueueSide side;
    double limit;
    std::vector<Step> steps;
  };
  const auto F = QueueDecision::FillNow;
  const auto W = QueueDecision::Wait;
  const auto N = QueueDecision::NotApplicable;
  const auto buy = QueueSide::Buy;
  const auto sell = QueueSide::Sell;
  const std::vector<Row> rows = {
      // 200 ≤ 500, then 500 is not > 500; the third print makes 501.
      {"size ahead exhausted strictly", Book::Depth, {{100, 500}}, {}, buy, 100,
       {{{100, 200}, W}, {{100, 300}, W}, {{100, 1}, F}}},
      {"crossed buy print fills at once", Book::Depth, {{100, 500}}, {}, buy, 100,
       {{{99.5, 1}, F}}},
      {"crossed print after waiting", Book::Depth, {{100, 500}}, {}, buy, 100,
       {{{100, 200}, W}, {{99.5, 1}, F}}},
      // A print on the far side of a buy's limit tells nothing (and makes no entry: the
      // later prints at 100 still count from 500).
      {"print above a buy limit waits", Book::Depth, {{100, 500}}, {}, buy, 100,
       {{{100.5, 1000}, W}, {{100, 500}, W}, {{100, 1}, F}}},
      {"print below a sell limit waits", Book::Depth, {}, {{101, 400}}, sell, 101,
       {{{100.5, 1000}, W}, {{101, 400}, W}, {{101, 0.5}, F}}},
      {"a deeper level", Book::Depth, {{100, 500}, {99.5, 800}}, {}, buy, 99.5,
       {{{99.5, 800}, W}, {{99.5, 0.5}, F}}},
      // Inside the spread the order is alone at its price: queue ahead 0, so any print of
      // positive size fills, and one of size 0 does not (0 is not > 0).
      {"buy inside the spread", Book::Depth, {{100, 500}}, {{101, 400}}, buy, 100.5,
       {{{100.5, 0}, W}, {{100.5, 0.25}, F}}},
      {"buy inside the spread, first print", Book::Depth, {{100, 500}}, {{101, 400}}, buy,
       100.5, {{{100.5, 1}, F}}},
      {"level of size 0", Book::Depth, {{100, 0}}, {}, buy, 100, {{{100, 1}, F}}},
      {"below the best bid, no level", Book::Depth, {{100, 500}}, {}, buy, 99,
       {{{99, 10}, N}, {{99, 10}, N}}},
      // Only the order's own side counts: a buy facing asks alone has no bid to improve on.
      {"empty bid side is not improved", Book::Depth, {}, {{101, 400}}, buy, 100.5,
       {{{100.5, 10}, N}}},
      {"level of unknown size", Book::Depth, {{100, kNaN}}, {}, buy, 100, {{{100, 10}, N}}},
      {"quote: unknown sizes", Book::Quote, {}, {}, buy, 100,
       {{{100, 1000}, N}, {{100, 1000}, N}, {{99.5, 1}, F}}},
      {"quote: buy inside the spread", Book::Quote, {}, {}, buy, 100.5, {{{100.5, 1}, F}}},
      {"quote: sell inside the spread", Book::Quote, {}, {}, sell, 100.5, {{{100.5, 1}, F}}},
      {"quote without an ask", Book::QuoteBidOnly, {}, {}, sell, 100.5, {{{100.5, 1}, N}}},
      {"empty book", Book::Empty, {}, {}, buy, 100, {{{100, 1}, N}, {{99, 1}, F}}},
      {"sell: size ahead exhausted strictly", Book::Depth, {}, {{101, 400}}, sell, 101,
       {{{101, 400}, W}, {{101, 0.5}, F}}},
      {"sell: crossed print", Book::Depth, {}, {{101, 400}}, sell, 101, {{{101.5, 1}, F}}},
      {"sell inside the spread", Book::Depth, {{100, 500}}, {{101, 400}}, sell, 100.5,
       {{{100.5, 1}, F}}},
      {"sell above the best ask, no level", Book::Depth, {}, {{101, 400}}, sell, 102,
       {{{102, 5}, N}}},
      // A sell resting at the bid's price is placed by the asks, not the bids.
      {"sell at a bid level", Book::Depth, {{100, 500}}, {{101, 400}}, sell, 100,
       {{{100, 1}, F}}},
  };
  for (const Row& row : rows) {
    CONTEXT(row.name);
    DepthBook book;
    switch (row.book) {
      case Book::Depth: {
        DepthSnapshot s;
        s.bid_count = execution::keep_levels(row.bids, s.bids);
        s.ask_count = execution::keep_levels(row.asks, s.asks);
        book.update_depth(s);
        break;
      }
      case Book::Quote:
        book.update_quote(100, 101);
        break;
      case Book::QuoteBidOnly:
        book.update_quote(100, 0);
        break;
      case Book::Empty:
        break;
    }
    for (std::size_t k = 0; k < row.steps.size(); ++k) {
      const Step& s = row.steps[k];
      CONTEXT("print ", k, " (", s.print.price, ", ", s.print.size, ")");
      CHECK_EQ(std::string(decision_text(book.queue_decides(row.side, row.limit, s.print.price,
                                                            s.print.size, 7))),
               std::string(decision_text(s.expected)));
    }
  }
}

TEST(queue_entry_records_ahead_traded_and_price) {
  DepthBook book;
  book.update_depth(snapshot({{100, 500}, {99.5, 800}}, {{101, 400}}));
  CHECK(book.entry(3) == nullptr);
  (void)book.queue_decides(QueueSide::Buy, 100, 100, 200, 3);
  const execution::QueueEntry* e = book.entry(3);
  if (CHECK(e != nullptr)) {
    CHECK_EQ(e->ahead, 500.0);
    CHECK_EQ(e->traded, 200.0);
    CHECK_EQ(e->price, 100.0);
  }
  (void)book.queue_decides(QueueSide::Buy, 100, 100, 300, 3);
  if (CHECK((e = book.entry(3)) != nullptr)) CHECK_EQ(e->traded, 500.0);
  // A fill through the rule removes the entry; so does a crossed print.
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 1, 3) == QueueDecision::FillNow);
  CHECK(book.entry(3) == nullptr);
  (void)book.queue_decides(QueueSide::Buy, 100, 100, 1, 4);
  CHECK(book.entry(4) != nullptr);
  CHECK(book.queue_decides(QueueSide::Buy, 100, 99.5, 1, 4) == QueueDecision::FillNow);
  CHECK(book.entry(4) == nullptr);
}

TEST(entries_are_per_order) {
  // Two orders at one price each count from their own first print: order 2 joins after
  // 200 has printed, so the same 500 ahead is measured from a later point.
  DepthBook book;
  book.update_depth(snapshot({{100, 500}}, {}));
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 200, 1) == QueueDecision::Wait);
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 301, 1) == QueueDecision::FillNow);
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 301, 2) == QueueDecision::Wait);
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 200, 2) == QueueDecision::FillNow);
}

TEST(depth_updates_do_not_move_an_existing_entry) {
  DepthBook book;
  book.update_depth(snapshot({{100, 500}}, {}));
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 200, 1) == QueueDecision::Wait);
  // Rebuilt from the new size 50 the next print would fill; the entry keeps its 500.
  book.update_depth(snapshot({{100, 50}}, {}));
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 100, 1) == QueueDecision::Wait);
  // Even a quote (unknown sizes) does not take the place away.
  book.update_quote(100, 101);
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 200, 1) == QueueDecision::Wait);
  CHECK(book.queue_decides(QueueSide::Buy, 100, 100, 1, 1) == QueueDecision::FillNow);
}

TEST(another_limit_price_rebuilds_the_entry) {
  DepthBook book;
  book.update_depth(snapshot({{100, 500}, {99.5, 800}}, {}));
  (void)book.queue_decides(QueueSide::Buy, 100, 100, 300, 1);
  // The order now rests at 99.5: placed behind that level's 800, counting from 0.
  CHECK(book.queue_decides(QueueSide::Buy, 99.5, 99.5, 100, 1) == QueueDecision::Wait);
  const execution::QueueEntry* e = book.entry(1);
  if (CHECK(e != nullptr)) {
    CHECK_EQ(e->ahead, 800.0);
    CHECK_EQ(e->traded, 100.0);
    CHECK_EQ(e->price, 99.5);
  }
  CHECK(book.queue_decides(QueueSide::Buy, 99.5, 99.5, 700, 1) == QueueDecision::Wait);
  CHECK(book.queue_decides(QueueSide::Buy, 99.5, 99.5, 1, 1) == QueueDecision::FillNow);
}

TEST(a_limit_the_book_cannot_place_leaves_the_old_entry_alone) {
  DepthBook book;
  book.update_depth(snapshot({{100, 500}}, {}));
  (void)book.queue_decides(QueueSide::Buy, 100, 100, 200, 1);
  // At 99 the book has no level and 99 is below the best bid: the probability decides and
  // the entry made for 100 stays exactly as it was.
  CHECK(book.queue_decides(QueueSide::Buy, 99, 99, 50, 1) == QueueDecision::NotApplicable);
  const execution::QueueEntry* e = book.entry(1);
  if (CHECK(e != nullptr)) {
    CHECK_EQ(e->ahead, 500.0);
    CHECK_EQ(e->traded, 200.0);
    CHECK_EQ(e->price, 100.0);
  }
}

TEST(quote_makes_one_level_per_side_of_unknown_size) {
  struct Row {
    double bid, ask;
    std::uint8_t bids, asks;
  };
  const Row rows[] = {
      {100, 101, 1, 1}, {0, 101, 0, 1}, {100, 0, 1, 0}, {-1, kNaN, 0, 0}, {kNaN, 101, 0, 1},
  };
  for (const Row& r : rows) {
    CONTEXT("quote ", r.bid, " / ", r.ask);
    DepthBook book;
    // A full book first: the quote must replace it, deeper levels included.
    book.update_depth(snapshot({{99, 1}, {98, 2}, {97, 3}, {96, 4}, {95, 5}},
                               {{102, 1}, {103, 2}, {104, 3}, {105, 4}, {106, 5}}));
    book.update_quote(r.bid, r.ask);
    const DepthSnapshot& s = book.snapshot();
    CHECK_EQ(int(s.bid_count), int(r.bids));
    CHECK_EQ(int(s.ask_count), int(r.asks));
    if (r.bids == 1) {
      CHECK_EQ(s.bids[0].price, r.bid);
      CHECK(std::isnan(s.bids[0].size));
    }
    if (r.asks == 1) {
      CHECK_EQ(s.asks[0].price, r.ask);
      CHECK(std::isnan(s.asks[0].size));
    }
    for (std::size_t k = r.bids; k < execution::kBookLevels; ++k) CHECK_EQ(s.bids[k].price, 0.0);
    for (std::size_t k = r.asks; k < execution::kBookLevels; ++k) CHECK_EQ(s.asks[k].price, 0.0);
  }
}

TEST(seven_level_snapshot_keeps_the_best_five) {
  DepthBook book;
  book.update_depth(snapshot({{100.0, 10}, {99.9, 20}, {99.8, 30}, {99.7, 40}, {99.6, 50},
                              {99.5, 60}, {99.4, 70}},
                             {{101, 5}}, 42));
  const DepthSnapshot& s = book.snapshot();
  CHECK_EQ(int(s.bid_count), 5);
  CHECK_EQ(s.timestamp, std::int64_t{42});
  CHECK_EQ(s.bids[0].price, 100.0);
  CHECK_EQ(s.bids[4].price, 99.6);
  CHECK_EQ(s.bids[4].size, 50.0);
  // The fifth level places an order behind its size; the dropped sixth is unknown to the
  // book, and below the best bid, so the probability decides there.
  CHECK(book.queue_decides(QueueSide::Buy, 99.6, 99.6, 50, 1) == QueueDecision::Wait);
  CHECK(book.queue_decides(QueueSide::Buy, 99.6, 99.6, 1, 1) == QueueDecision::FillNow);
  CHECK(book.queue_decides(QueueSide::Buy, 99.5, 99.5, 1000, 2) ==
        QueueDecision::NotApplicable);
}

TEST(a_count_beyond_the_capacity_reads_as_the_capacity) {
  // Read as nine, the bid search would run into the ask levels and find 99 there.
  DepthSnapshot s = snapshot({{100, 1}, {99.9, 1}, {99.8, 1}, {99.7, 1}, {99.6, 1}},
                             {{99, 7}});
  s.bid_count = 9;
  DepthBook book;
  book.update_depth(s);
  CHECK_EQ(int(book.snapshot().bid_count), 5);
  CHECK(book.queue_decides(QueueSide::Buy, 99, 99, 1, 1) == QueueDecision::NotApplicable);
}

// ---- through a kernel ----------------------------------------------------------------------

namespace {

const char* kind_text(EventKind k) {
  static const char* names[] = {"entered",        "exited",          "entry_rejected",
                                "order_accepted", "order_triggered", "order_filled",
                                "order_canceled", "order_expired",   "order_rejected",
                                "margin_call",    "algo_started",    "algo_completed"};
  return names[static_cast<int>(k)];
}

using Texts = std::vector<std::string>;

std::string show_texts(const Texts& t) {
  std::string s = "[";
  for (const auto& x : t) s += (s.size() > 1 ? ", " : "") + x;
  return s + "]";
}

struct Outcome {
  std::vector<core::Event> events;
  Texts texts;  // kind:idx
};

class Run {
 public:
  explicit Run(const config::BacktestConfig& c) {
    core::KernelSetup k;
    k.settings = config::engine_settings(c);
    kernel_ = std::make_unique<core::Kernel>(std::move(k));
  }

  core::Kernel& kernel() { return *kernel_; }

  std::uint64_t order(const char* side, const char* kind, std::optional<double> limit,
                      std::optional<double> trigger = std::nullopt, const char* tif = "gtc") {
    core::OrderRequest r;
    r.side = side;
    r.kind = kind;
    r.submitted_idx = 0;
    r.units = 10.0;
    r.limit_price = limit;
    r.trigger_price = trigger;
    r.tif = tif;
    const auto id = kernel_->submit_order(r);
    CHECK(id.ok());
    return id.ok() ? id.value() : 0;
  }

  Outcome print(std::uint64_t idx, double price, double size) {
    kernel_->step_trade(idx, static_cast<std::int64_t>(idx), price, size, {});
    Outcome out = collect();
    kernel_->mark(idx, core::Bar{static_cast<std::int64_t>(idx), price, price, price, price, size});
    return out;
  }

  Outcome bar(std::uint64_t idx, double o, double h, double l, double c) {
    const core::Bar b{static_cast<std::int64_t>(idx), o, h, l, c, 1.0};
    kernel_->step(idx, b, {});
    Outcome out = collect();
    kernel_->mark(idx, b);
    return out;
  }

 private:
  Outcome collect() const {
    const auto events = kernel_->events();
    Outcome out{{events.begin(), events.end()}, {}};
    for (const auto& e : out.events) {
      out.texts.push_back(std::string(kind_text(e.kind)) + ":" + std::to_string(e.idx));
    }
    return out;
  }

  std::unique_ptr<core::Kernel> kernel_;
};

#define CHECK_EVENTS(outcome, ...) \
  CHECK_EQ(show_texts((outcome).texts), show_texts(Texts{__VA_ARGS__}))

config::BacktestConfig queue_config(bool queue_model, double fill_prob_limit) {
  config::BacktestConfig c;
  c.fees = 0.0;
  c.limit_slippage = 0.001;
  c.queue_fill_model = queue_model;
  c.fill_prob_limit = fill_prob_limit;
  return c;
}

// The random fill model's generator, written out from its definition so the test does not
// lean on the kernel's own copy.
double reference_draw(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace

TEST(kernel_prints_fill_a_resting_limit_as_the_queue_rule_says) {
  enum class Book { Depth, Quote, DepthThenQuote, Empty };
  struct Row {
    const char* name;
    bool queue_model;
    double fill_prob_limit;
    Book book;
    const char* side;
    double limit;
    std::vector<Print> prints;
    std::optional<std::size_t> fills_at;  // index into prints
  };
  // The book, unless a row says otherwise: bids [(100, 500)], asks [(101, 400)]. A
  // probability of 0 shows where the queue rule, not the draw, made the fill.
  const std::vector<Row> rows = {
      {"size ahead exhausted", true, 1.0, Book::Depth, "buy", 100,
       {{100, 200}, {100, 300}, {100, 1}}, 2},
      {"exhausted, probability 0 not asked", true, 0.0, Book::Depth, "buy", 100,
       {{100, 500}, {100, 1}}, 1},
      {"crossed, probability 0 not asked", true, 0.0, Book::Depth, "buy", 100,
       {{100, 200}, {99.5, 1}}, 1},
      {"print above a buy limit", true, 1.0, Book::Depth, "buy", 100, {{100.5, 1000}},
       std::nullopt},
      {"inside the spread", true, 0.0, Book::Depth, "buy", 100.5, {{100.5, 1}}, 0},
      {"quotes only, probability 1", true, 1.0, Book::Quote, "buy", 100, {{100, 1}}, 0},
      {"quotes only, probability 0", true, 0.0, Book::Quote, "buy", 100,
       {{100, 1000}, {100, 1000}}, std::nullopt},
      {"a quote replaces the depth", true, 0.0, Book::DepthThenQuote, "buy", 100,
       {{100, 1000}}, std::nullopt},
      {"empty book, probability 0", true, 0.0, Book::Empty, "buy", 100, {{100, 5}},
       std::nullopt},
      {"queue model off: fills like a bar", false, 1.0, Book::Depth, "buy", 100, {{100, 1}}, 0},
      {"queue model off: the probability", false, 0.0, Book::Depth, "buy", 100,
       {{99.5, 1}, {100, 10000}}, std::nullopt},
      {"sell exhausted", true, 0.0, Book::Depth, "sell", 101, {{101, 400}, {101, 0.5}}, 1},
      {"sell crossed", true, 0.0, Book::Depth, "sell", 101, {{101.5, 1}}, 0},
      {"sell inside the spread", true, 0.0, Book::Depth, "sell", 100.5, {{100.5, 1}}, 0},
      {"print below a sell limit", true, 1.0, Book::Depth, "sell", 101, {{100.5, 1000}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    CONTEXT(row.name);
    Run r(queue_config(row.queue_model, row.fill_prob_limit));
    const bool buy = std::string(row.side) == "buy";
    const std::uint64_t id = r.order(row.side, "limit", row.limit);
    if (row.book == Book::Depth || row.book == Book::DepthThenQuote) {
      r.kernel().update_depth(snapshot({{100, 500}}, {{101, 400}}));
    }
    if (row.book == Book::Quote || row.book == Book::DepthThenQuote) {
      r.kernel().update_quote(100, 101);
    }
    for (std::size_t k = 0; k < row.prints.size(); ++k) {
      CONTEXT("print ", k);
      const std::uint64_t idx = k + 1;
      const Outcome out = r.print(idx, row.prints[k].price, row.prints[k].size);
      // The acceptance queued at submission (for its submitted index) comes with the first step.
      Texts expected;
      if (k == 0) expected.push_back("order_accepted:0");
      if (row.fills_at == k) {
        expected.push_back("order_filled:" + std::to_string(idx));
        expected.push_back("entered:" + std::to_string(idx));
      }
      CHECK_EQ(show_texts(out.texts), show_texts(expected));
      for (const core::Event& e : out.events) {
        if (e.kind != EventKind::OrderFilled) continue;
        CHECK_EQ(e.order_id, id);
        // At the limit with limit slippage, never at a better crossed print.
        CHECK_EQ(e.price, buy ? row.limit * (1.0 + 0.001) : row.limit * (1.0 - 0.001));
        CHECK_EQ(e.size, 10.0);
      }
    }
  }
}

TEST(kernel_wait_draws_no_random_number) {
  // Seeded draws u1, u2 and a probability between them: the limit's first bar-step draw
  // decides whether it fills on bar 3 (u1 below) or, the draw failing, on bar 4 (u2 is
  // then below). Had a waiting print consumed u1, bar 3 would see u2 and the answer flip.
  for (const std::uint64_t seed : {std::uint64_t{7}, std::uint64_t{12345}, std::uint64_t{99}}) {
    CONTEXT("seed ", seed);
    std::uint64_t state = seed;
    const double u1 = reference_draw(state);
    const double u2 = reference_draw(state);
    const double f = (u1 + u2) / 2.0;
    config::BacktestConfig c = queue_config(true, f);
    c.fill_seed = seed;
    Run r(c);
    (void)r.order("buy", "limit", 100.0);
    r.kernel().update_depth(snapshot({{100, 500}}, {{101, 400}}));
    CHECK_EVENTS(r.print(1, 100, 200), "order_accepted:0");  // waits: 200 ≤ 500
    CHECK_EVENTS(r.print(2, 100, 300));                      // waits: 500 is not > 500
    const std::uint64_t fill_bar = u1 < f ? 3 : 4;
    for (std::uint64_t idx = 3; idx <= 4; ++idx) {
      CONTEXT("bar ", idx);
      const Outcome out = r.bar(idx, 100.5, 101, 99.5, 100.5);
      if (idx == fill_bar) {
        CHECK_EVENTS(out, "order_filled:" + std::to_string(idx), "entered:" + std::to_string(idx));
      } else {
        CHECK_EVENTS(out);
      }
      if (idx == fill_bar) break;
    }
  }
}

TEST(kernel_not_applicable_print_draws_as_a_bar_would) {
  // Quotes only: each print at the limit takes one draw, the same sequence a bar would.
  for (const std::uint64_t seed : {std::uint64_t{7}, std::uint64_t{12345}}) {
    CONTEXT("seed ", seed);
    std::uint64_t state = seed;
    const double u1 = reference_draw(state);
    const double u2 = reference_draw(state);
    const double f = (u1 + u2) / 2.0;
    config::BacktestConfig c = queue_config(true, f);
    c.fill_seed = seed;
    Run r(c);
    (void)r.order("buy", "limit", 100.0);
    r.kernel().update_quote(100, 101);
    const Outcome first = r.print(1, 100, 5);
    if (u1 < f) {
      CHECK_EVENTS(first, "order_accepted:0", "order_filled:1", "entered:1");
    } else {
      CHECK_EVENTS(first, "order_accepted:0");
      CHECK_EVENTS(r.print(2, 100, 5), "order_filled:2", "entered:2");
    }
  }
}

TEST(kernel_forgets_ended_orders_and_their_queue_entries) {
  // A quote-chasing loop: each cycle places a limit at the bid, a print there queues it
  // behind the displayed size, and the next cycle cancels it and places another. What is
  // kept must not grow with the cycles, yet every event still names a known order (its
  // client id is read from it) and a cancel of a forgotten order still says no.
  Run r(queue_config(true, 0.0));
  r.kernel().update_depth(snapshot({{100, 500}}, {{101, 400}}));
  std::optional<std::uint64_t> previous;
  for (std::uint64_t idx = 1; idx <= 1000; ++idx) {
    CONTEXT("cycle ", idx);
    if (previous) CHECK(r.kernel().cancel_order(idx, *previous));
    previous = r.order("buy", "limit", 100.0);
    const Outcome out = r.print(idx, 100.0, 10.0);
    CHECK(!out.events.empty());
    for (const core::Event& e : out.events) {
      const bool names_order =
          e.kind >= core::EventKind::OrderAccepted && e.kind <= core::EventKind::OrderRejected;
      CHECK(names_order && r.kernel().find_order(e.order_id) != nullptr);
    }
    CHECK(r.kernel().book().entry(*previous) != nullptr);  // queued behind the 500
    CHECK(r.kernel().orders().size() <= 2);
    CHECK(r.kernel().book().entries() <= 2);
    if (idx > 2) CHECK(!r.kernel().cancel_order(idx, *previous - 2));
  }
  CHECK(r.kernel().cancel_order(1001, *previous));
  (void)r.print(1001, 100.0, 10.0);  // hands out the cancel
  (void)r.print(1002, 100.0, 10.0);
  CHECK_EQ(r.kernel().orders().size(), std::size_t{0});
  CHECK_EQ(r.kernel().book().entries(), std::size_t{0});
}

TEST(kernel_modified_limit_rebuilds_its_entry) {
  Run r(queue_config(true, 0.0));
  const std::uint64_t id = r.order("buy", "limit", 100.0);
  r.kernel().update_depth(snapshot({{100, 500}, {99.5, 800}}, {{101, 400}}));
  CHECK_EVENTS(r.print(1, 100, 300), "order_accepted:0");
  const execution::QueueEntry* e = r.kernel().book().entry(id);
  if (CHECK(e != nullptr)) {
    CHECK_EQ(e->ahead, 500.0);
    CHECK_EQ(e->traded, 300.0);
  }
  core::OrderChange change;
  change.limit_price = 99.5;
  CHECK(r.kernel().modify_order(id, change));
  // At 100 the modified buy is no longer reached at all.
  CHECK_EVENTS(r.print(2, 100, 10000));
  // The first print at 99.5 places it behind that level's 800, counting from 0 (kept at
  // 100 it would have been filled by 300 + 100 + 101 > 500 long before).
  CHECK_EVENTS(r.print(3, 99.5, 100));
  if (CHECK((e = r.kernel().book().entry(id)) != nullptr)) {
    CHECK_EQ(e->ahead, 800.0);
    CHECK_EQ(e->traded, 100.0);
    CHECK_EQ(e->price, 99.5);
  }
  CHECK_EVENTS(r.print(4, 99.5, 700));
  const Outcome filled = r.print(5, 99.5, 1);
  CHECK_EVENTS(filled, "order_filled:5", "entered:5");
  if (!filled.events.empty()) CHECK_EQ(filled.events[0].price, 99.5 * (1.0 + 0.001));
  CHECK(r.kernel().book().entry(id) == nullptr);
}

TEST(kernel_triggered_stop_limit_rests_in_the_queue) {
  // Probability 0: only the queue rule can fill it.
  Run r(queue_config(true, 0.0));
  const std::uint64_t id = r.order("buy", "stop_limit", 101.0, 100.8);
  r.kernel().update_depth(snapshot({{100, 500}}, {{101, 400}}));
  // The trigger print triggers only; the limit is tested from the next step.
  CHECK_EVENTS(r.print(1, 101, 10), "order_accepted:0", "order_triggered:1");
  r.kernel().update_depth(snapshot({{101, 50}, {100, 500}}, {{101.5, 400}}));
  CHECK_EVENTS(r.print(2, 101, 30));
  const Outcome filled = r.print(3, 101, 21);  // 51 > 50
  CHECK_EVENTS(filled, "order_filled:3", "entered:3");
  if (!filled.events.empty()) {
    CHECK_EQ(filled.events[0].order_id, id);
    CHECK_EQ(filled.events[0].price, 101.0 * (1.0 + 0.001));
  }
}

TEST(kernel_auction_orders_wait_through_prints) {
  struct Row {
    const char* tif;
    bool queue_model;  // the wait holds with the queue model off too
    double expected_price;
  };
  // The bar after the prints opens at 102 and closes at 102.5.
  const Row rows[] = {
      {"at_open", true, 102.0},
      {"at_open", false, 102.0},
      {"at_close", true, 102.5},
      {"at_close", false, 102.5},
  };
  for (const Row& row : rows) {
    CONTEXT(row.tif, row.queue_model ? " queue on" : " queue off");
    Run r(queue_config(row.queue_model, 1.0));
    (void)r.order("buy", "market", std::nullopt, std::nullopt, row.tif);
    CHECK_EVENTS(r.print(1, 100, 5), "order_accepted:0");
    CHECK_EVENTS(r.print(2, 100.5, 5));
    const Outcome out = r.bar(3, 102, 103, 101, 102.5);
    CHECK_EVENTS(out, "order_filled:3", "entered:3");
    if (!out.events.empty()) CHECK_EQ(out.events[0].price, row.expected_price);
  }
}

TEST(kernel_book_updates_run_no_step) {
  Run r(queue_config(true, 1.0));
  (void)r.order("buy", "limit", 100.0);
  // The queued acceptance is still waiting for the first step after both updates.
  r.kernel().update_depth(snapshot({{100.0, 10}, {99.9, 20}, {99.8, 30}, {99.7, 40}, {99.6, 50},
                                    {99.5, 60}, {99.4, 70}},
                                   {}, 5));
  CHECK_EQ(int(r.kernel().book().snapshot().bid_count), 5);
  CHECK_EQ(r.kernel().book().snapshot().timestamp, std::int64_t{5});
  CHECK_EQ(r.kernel().recorder().equity_series().size(), std::size_t{0});
  r.kernel().update_quote(100, 0);
  CHECK_EQ(int(r.kernel().book().snapshot().bid_count), 1);
  CHECK_EQ(int(r.kernel().book().snapshot().ask_count), 0);
  CHECK_EVENTS(r.print(1, 100.5, 1), "order_accepted:0");
}

TEST(kernel_print_is_a_bar_at_one_price) {
  // Queue model off: a print must act exactly as a bar whose four prices are the print's,
  // here a signal entry at the close and its stop on a later print.
  config::BacktestConfig c = queue_config(false, 1.0);
  c.fees = 0.001;
  c.stop = config::StopModel::fixed(0.02);
  core::KernelSetup k;
  k.settings = config::engine_settings(c);
  core::Kernel kernel(std::move(k));
  core::Intents in;
  in.entry = true;
  kernel.step_trade(0, 10, 100.0, 3.0, in);
  if (CHECK_EQ(kernel.positions().size(), std::size_t{1})) {
    CHECK_EQ(kernel.positions()[0].entry_price, 100.0);
    CHECK_EQ(kernel.positions()[0].size, 100000.0 / ((1.0 + 0.001) * 1.0 * 100.0));
    CHECK_EQ(kernel.positions()[0].stop, std::optional<double>((1.0 - 0.02) * 100.0));
  }
  kernel.mark(0, core::Bar{10, 100.0, 100.0, 100.0, 100.0, 3.0});
  kernel.step_trade(1, 11, 97.0, 1.0, {});
  if (CHECK_EQ(kernel.trades().size(), std::size_t{1})) {
    CHECK(kernel.trades()[0].exit_reason == metrics::ExitReason::StopLoss);
    // A print through the stop fills at the print (its open).
    CHECK_EQ(kernel.trades()[0].exit_price, 97.0);
    CHECK_EQ(kernel.trades()[0].exit_time, std::int64_t{11});
  }
}
