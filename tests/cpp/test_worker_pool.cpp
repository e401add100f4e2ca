// The shared worker pool: results in item order and equal to a serial loop, failures (error
// values, exceptions, std::bad_alloc) as the error of the lowest failing item whatever the
// scheduling, nested and concurrent callers, and a child of fork() that gets working
// threads of its own. Pools of more workers than the machine has processors are used on
// purpose: they interleave items more than a pool of the right size would.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "check.hpp"
#include "common/result.hpp"
#include "common/worker_pool.hpp"

using quillon::common::Err;
using quillon::common::ItemError;
using quillon::common::MapFailure;
using quillon::common::Result;
using quillon::common::TaskFailure;
using quillon::common::WorkerPool;

namespace {

// A deterministic floating-point workload whose result depends on every bit of the
// arithmetic order, so any sharing or reordering between items would show.
double workload(std::size_t i) {
  double x = 1.0 + static_cast<double>(i) * 1e-3;
  double acc = 0.0;
  for (int k = 0; k < 2000; ++k) {
    x = x * 1.0000001 + std::sin(x) * 1e-7;
    acc += x / (1.0 + static_cast<double>(k));
  }
  return acc;
}

struct Refused {
  std::size_t index;
};

int affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

}  // namespace

TEST(map_preserves_item_order) {
  WorkerPool pool(4);
  auto r = pool.map(10000, [](std::size_t i) { return i * 3 + 1; });
  CHECK(r.ok());
  if (!r.ok()) return;
  CHECK_EQ(r.value().size(), std::size_t{10000});
  bool in_order = true;
  for (std::size_t i = 0; i < r.value().size(); ++i) in_order = in_order && r.value()[i] == i * 3 + 1;
  CHECK(in_order);
}

TEST(map_equals_the_serial_loop_bit_for_bit) {
  std::vector<double> serial(300);
  for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = workload(i);
  for (std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
    CONTEXT("workers ", workers);
    WorkerPool pool(workers);
    for (int round = 0; round < 3; ++round) {
      auto r = pool.map(serial.size(), workload);
      CHECK(r.ok());
      if (!r.ok()) continue;
      for (std::size_t i = 0; i < serial.size(); ++i) CHECK_EQ(r.value()[i], serial[i]);
    }
  }
}

TEST(empty_and_single_item_maps) {
  WorkerPool pool(3);
  auto none = pool.map(0, [](std::size_t) -> int { throw std::runtime_error("never called"); });
  CHECK(none.ok());
  CHECK(none.ok() && none.value().empty());
  auto one = pool.map(1, [](std::size_t i) { return static_cast<int>(i) + 41; });
  CHECK(one.ok() && one.value() == std::vector<int>{41});
}

TEST(the_lowest_failing_item_is_reported_whatever_the_scheduling) {
  WorkerPool pool(8);
  // Failures scattered so that a later item often fails before an earlier one: the slow
  // early failure must still win.
  for (int round = 0; round < 50; ++round) {
    CONTEXT("round ", round);
    std::vector<std::atomic<bool>> ran(400);
    auto r = pool.try_map(400, [&](std::size_t i) -> Result<std::size_t, Refused> {
      ran[i] = true;
      if (i == 137) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return Err{Refused{i}};
      }
      if (i == 138 || i == 250 || i == 399) return Err{Refused{i}};
      return i;
    });
    CHECK(!r.ok());
    if (r.ok()) continue;
    CHECK_EQ(r.error().index, std::size_t{137});
    const auto* refused = std::get_if<Refused>(&r.error().error);
    CHECK(refused != nullptr && refused->index == 137);
    // Every item below the reported one ran: the report is what a serial loop would meet.
    bool all_below_ran = true;
    for (std::size_t i = 0; i < 137; ++i) all_below_ran = all_below_ran && ran[i];
    CHECK(all_below_ran);
  }
}

TEST(exceptions_come_back_as_values) {
  WorkerPool pool(4);
  auto thrown = pool.map(100, [](std::size_t i) -> int {
    if (i == 5 || i == 60) throw std::runtime_error("boom at " + std::to_string(i));
    return static_cast<int>(i);
  });
  CHECK(!thrown.ok());
  if (!thrown.ok()) {
    CHECK_EQ(thrown.error().index, std::size_t{5});
    CHECK(thrown.error().failure.kind == TaskFailure::Kind::Exception);
    CHECK_EQ(thrown.error().failure.detail, std::string("boom at 5"));
  }

  auto oom = pool.map(100, [](std::size_t i) -> int {
    if (i >= 20) throw std::bad_alloc();
    return 0;
  });
  CHECK(!oom.ok());
  if (!oom.ok()) {
    CHECK_EQ(oom.error().index, std::size_t{20});
    CHECK(oom.error().failure.kind == TaskFailure::Kind::OutOfMemory);
  }

  auto odd = pool.map(10, [](std::size_t i) -> int {
    if (i == 3) throw 42;  // not a std::exception
    return 0;
  });
  CHECK(!odd.ok());
  if (!odd.ok()) {
    CHECK_EQ(odd.error().index, std::size_t{3});
    CHECK(odd.error().failure.kind == TaskFailure::Kind::Exception);
    CHECK(odd.error().failure.detail.empty());
  }
  // The pool is still usable after failures.
  auto after = pool.map(50, [](std::size_t i) { return i; });
  CHECK(after.ok() && after.value().size() == 50 && after.value()[49] == 49);
}

TEST(an_error_value_below_a_throw_wins_and_vice_versa) {
  WorkerPool pool(4);
  auto value_first = pool.try_map(50, [](std::size_t i) -> Result<int, Refused> {
    if (i == 9) throw std::bad_alloc();
    if (i == 4) return Err{Refused{i}};
    return 0;
  });
  CHECK(!value_first.ok() && value_first.error().index == 4 &&
        std::holds_alternative<Refused>(value_first.error().error));
  auto throw_first = pool.try_map(50, [](std::size_t i) -> Result<int, Refused> {
    if (i == 4) throw std::bad_alloc();
    if (i == 9) return Err{Refused{i}};
    return 0;
  });
  CHECK(!throw_first.ok() && throw_first.error().index == 4);
  if (!throw_first.ok()) {
    const auto* f = std::get_if<TaskFailure>(&throw_first.error().error);
    CHECK(f != nullptr && f->kind == TaskFailure::Kind::OutOfMemory);
  }
}

TEST(nested_maps_run_inline_without_deadlock) {
  WorkerPool pool(3);
  auto r = pool.map(12, [&](std::size_t i) {
    CHECK(WorkerPool::inside_task());
    // Both the pool running this task and the shared pool are used from inside a task.
    auto inner = pool.map(5, [i](std::size_t j) { return i * 10 + j; });
    auto shared = WorkerPool::shared().map(5, [i](std::size_t j) { return i * 100 + j; });
    std::size_t sum = 0;
    if (inner.ok()) for (auto v : inner.value()) sum += v;
    if (shared.ok()) for (auto v : shared.value()) sum += v;
    return sum;
  });
  CHECK(r.ok());
  if (!r.ok()) return;
  for (std::size_t i = 0; i < 12; ++i) CHECK_EQ(r.value()[i], (i * 10 * 5 + 10) + (i * 100 * 5 + 10));
  CHECK(!WorkerPool::inside_task());
}

TEST(concurrent_callers_share_the_pool_without_oversubscription) {
  constexpr std::size_t kWorkers = 3;
  WorkerPool pool(kWorkers);
  std::atomic<int> running{0}, most{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        auto r = pool.map(40, [&](std::size_t i) {
          const int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          const double v = workload(i + static_cast<std::size_t>(c));
          --running;
          return v;
        });
        if (!r.ok()) {
          ++wrong;
          continue;
        }
        for (std::size_t i = 0; i < 40; ++i) {
          if (r.value()[i] != workload(i + static_cast<std::size_t>(c))) ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  CHECK_EQ(wrong.load(), 0);
  // One job at a time: never more tasks at once than the pool has workers.
  CHECK(most.load() <= static_cast<int>(kWorkers));
  CHECK(most.load() >= 1);
}

TEST(the_pool_has_one_worker_per_processor_of_the_affinity_mask) {
  const int cpus = affinity_count();
  CHECK(cpus > 0);
  CHECK_EQ(quillon::common::available_processors(), static_cast<std::size_t>(cpus));
  WorkerPool& shared = WorkerPool::shared();
  CHECK_EQ(shared.size(), static_cast<std::size_t>(cpus));
  auto r = shared.map(64, [](std::size_t i) { return i; });
  CHECK(r.ok());
  CHECK_EQ(shared.started(), shared.size());
}

namespace {

// Runs `child` in a forked process (killed by an alarm if it hangs) and returns its exit
// status: 0 only when it returned true.
int in_child(bool (*child)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    _exit(child() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool child_maps_on_the_shared_pool() {
  auto r = WorkerPool::shared().map(200, workload);
  if (!r.ok()) return false;
  for (std::size_t i = 0; i < 200; ++i) {
    if (r.value()[i] != workload(i)) return false;
  }
  return WorkerPool::shared().started() == WorkerPool::shared().size();
}

bool child_limited_to_one_processor_gets_one_worker() {
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE && first < 0; ++c) {
    if (CPU_ISSET(c, &mine)) first = c;
  }
  CPU_SET(first, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
  // The pool inherited from the parent was sized for the parent's mask; the child's own
  // pool is sized for its own.
  return WorkerPool::shared().size() == 1 && child_maps_on_the_shared_pool();
}

}  // namespace

TEST(a_forked_child_gets_a_working_pool) {
  // The parent's shared pool has running threads before the fork.
  auto warm = WorkerPool::shared().map(100, workload);
  CHECK(warm.ok());
  CHECK_EQ(in_child(child_maps_on_the_shared_pool), 0);
  CHECK_EQ(in_child(child_limited_to_one_processor_gets_one_worker), 0);
  // And the parent's pool still works after its children.
  auto again = WorkerPool::shared().map(100, workload);
  CHECK(again.ok() && again.value()[99] == workload(99));
}

TEST(a_child_forked_while_the_pool_is_busy_gets_a_working_pool) {
  // Another thread keeps the shared pool busy (holding its job lock, its workers inside a
  // job) at the moment of the fork: the child must not inherit that state.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      auto r = WorkerPool::shared().map(64, workload);
      (void)r;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int k = 0; k < 5; ++k) CHECK_EQ(in_child(child_maps_on_the_shared_pool), 0);
  stop = true;
  busy.join();
}

TEST(every_worker_takes_part_in_a_job) {
  // Each item waits until all items of the job have started: only a pool that runs as
  // many items at once as it has workers gets through. The wait is bounded so that a
  // broken pool fails the check instead of hanging the suite.
  for (std::size_t workers : {std::size_t{2}, std::size_t{4}}) {
    CONTEXT("workers ", workers);
    WorkerPool pool(workers);
    std::mutex m;
    std::condition_variable cv;
    std::size_t arrived = 0;
    auto r = pool.map(workers, [&](std::size_t) {
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      return cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == workers; });
    });
    CHECK(r.ok());
    if (!r.ok()) continue;
    for (bool met : r.value()) CHECK(met);
  }
}

// ---- cancellation ------------------------------------------------------------------------

using quillon::common::Cancellation;

namespace {

// A poll that says stop from its `after`-th call on, counting its calls and the thread
// each ran on.
struct StopAfter {
  int after = 1;
  std::atomic<int> calls{0};
  std::thread::id thread{};
  bool nested_runs_inline = false;
  static bool poll(void* self) noexcept {
    auto* s = static_cast<StopAfter*>(self);
    s->thread = std::this_thread::get_id();
    // Whatever the poll runs (a signal handler) may call the pool again without deadlock.
    s->nested_runs_inline = WorkerPool::inside_task();
    return ++s->calls >= s->after;
  }
};

}  // namespace

TEST(a_token_never_requested_changes_nothing) {
  WorkerPool pool(3);
  StopAfter never{1 << 30};
  Cancellation token(&StopAfter::poll, &never, std::chrono::milliseconds(1));
  auto r = pool.map(300, [](std::size_t i) { return workload(i); }, &token);
  CHECK(r.ok());
  if (!r.ok()) return;
  for (std::size_t i = 0; i < 300; ++i) CHECK_EQ(r.value()[i], workload(i));
  CHECK(!token.requested());
}

TEST(a_poll_that_says_stop_ends_the_map_between_items) {
  for (const std::size_t workers : {1u, 3u}) {
    qtest::Context ctx("workers ", workers);
    WorkerPool pool(workers);
    StopAfter stop{2};
    Cancellation token(&StopAfter::poll, &stop, std::chrono::milliseconds(5));
    std::atomic<std::size_t> ran{0};
    // 2000 items of 2 ms (over a second even on three workers); the poll says stop on its
    // second call, some 10 ms in.
    auto r = pool.map(2000, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return ++ran;
    }, &token);
    CHECK(!r.ok());
    if (r.ok()) continue;
    CHECK(r.error().failure.kind == TaskFailure::Kind::Cancelled);
    CHECK(ran.load() < 2000);
    // The caller asked, on its own thread, and as inside a task.
    CHECK(stop.thread == std::this_thread::get_id());
    CHECK(stop.nested_runs_inline);
    CHECK(!WorkerPool::inside_task());
    // The pool runs the next job whole.
    auto again = pool.map(50, [](std::size_t i) { return workload(i); });
    CHECK(again.ok());
    if (again.ok()) CHECK_EQ(again.value()[49], workload(49));
  }
}

TEST(a_cancelled_try_map_reports_cancellation_before_an_item_error) {
  WorkerPool pool(2);
  Cancellation token;
  auto r = pool.try_map(100, [&](std::size_t i) -> Result<int, Refused> {
    // The item that fails is also where the stop comes from: the stop is what is reported.
    if (i == 1) {
      token.request();
      return Err{Refused{i}};
    }
    return static_cast<int>(i);
  }, &token);
  CHECK(!r.ok());
  if (r.ok()) return;
  const auto* failure = std::get_if<TaskFailure>(&r.error().error);
  CHECK(failure != nullptr && failure->kind == TaskFailure::Kind::Cancelled);
}

TEST(tasks_on_the_callers_thread_ask_the_poll_themselves) {
  // One item runs inline on the caller; the task checks the token between its blocks.
  WorkerPool pool(2);
  StopAfter stop{1};
  Cancellation token(&StopAfter::poll, &stop, std::chrono::milliseconds(1));
  std::size_t blocks = 0;
  auto r = pool.map(1, [&](std::size_t) {
    while (blocks < 100000 && !token.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++blocks;
    }
    return blocks;
  }, &token);
  CHECK(!r.ok());
  if (!r.ok()) CHECK(r.error().failure.kind == TaskFailure::Kind::Cancelled);
  CHECK(blocks < 100000);
  CHECK(stop.calls.load() >= 1);
}

TEST(a_caller_waiting_for_its_turn_can_be_stopped) {
  WorkerPool pool(2);
  std::atomic<bool> release{false}, busy{false};
  std::thread first([&] {
    auto r = pool.map(2, [&](std::size_t) {
      busy = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    });
    CHECK(r.ok());
  });
  while (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  StopAfter stop{3};
  Cancellation token(&StopAfter::poll, &stop, std::chrono::milliseconds(2));
  std::atomic<int> ran{0};
  auto r = pool.map(4, [&](std::size_t) { return ++ran; }, &token);
  CHECK(!r.ok());
  if (!r.ok()) CHECK(r.error().failure.kind == TaskFailure::Kind::Cancelled);
  CHECK_EQ(ran.load(), 0);
  release = true;
  first.join();
}
