// The shared data-parallel worker pool: an order-preserving parallel map over independent
// items, used by the calls that run many independent computations with the interpreter lock
// released (the spread batch, the optimizer batch, the Monte Carlo chunks).
//
// Ours on purpose, not a library's: what the callers need is narrow and strict, and no
// general-purpose pool gives all of it at once --
//   - determinism: item i's result goes to slot i, whatever worker ran it and whenever, so
//     a parallel map is bit-identical to the serial loop;
//   - failures as values: an item's error value, a C++ exception or std::bad_alloc on a
//     worker comes back as the error of the lowest failing item index (the one a serial
//     loop would have met first), never as a crash, a terminate() or a hang;
//   - fork: a pool inherited by a child of os.fork() has no threads there; the child notices
//     (pthread_atfork, and a pid check for forks that skip the handlers) and builds a new
//     pool instead of waiting forever on workers that do not exist;
//   - CPU affinity: one worker per processor the process may run on (sched_getaffinity), so
//     a container limited to 2 CPUs gets 2 workers, not one per host core;
//   - no dependency beyond the standard library and POSIX, like the rest of the core.
//
// Concurrency policy: the pool runs one job at a time. A second caller (another Python
// thread, which has released the interpreter lock) waits until the running job is done and
// then gets every worker: at most one worker per processor is ever busy, and each job runs
// at full width. A task that itself calls the pool (a nested map) runs its inner map
// inline on its own thread: the pool is already saturated, and waiting for it from inside
// one of its own jobs would deadlock. The caller of a job does not compute; it sleeps until
// the workers are done (a job of one item, or on a pool whose threads could not start, runs
// inline on the caller's thread, still in its turn).
//
// Scheduling: workers claim the next unclaimed index from one atomic counter, so items are
// started in index order. Once an item fails, items above it are skipped (they cannot change
// the reported outcome) while items below it, already claimed, run to completion.
//
// Cancellation: a job may carry a Cancellation. The caller, who sleeps while the workers
// compute, wakes at the token's interval to ask its poll whether to stop (the binding layer
// answers from the interpreter's pending signals, so Ctrl-C ends a long batch); a waiting
// caller does the same while it waits for its turn. Once stop is requested, workers claim
// no further item, tasks that check the token between their own blocks of work return
// early, and the map fails with TaskFailure::Kind::Cancelled once every worker has left the
// job. A token never requested changes nothing: the items run and combine exactly as
// without one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace quillon::common {

// A task that ended by throwing instead of returning, or a job stopped by its Cancellation
// (Cancelled: no item is at fault, the index reported with it is 0).
struct TaskFailure {
  enum class Kind : std::uint8_t { OutOfMemory, Exception, Cancelled };
  Kind kind = Kind::Exception;
  std::string detail;  // what() of the exception; may be empty (it could not be copied)
};

// The first failing item of a map, in item order, with its error: E for an error value
// the item returned, TaskFailure for one that threw.
struct MapFailure {
  std::size_t index = 0;
  TaskFailure failure;
};

template <class E>
struct ItemError {
  std::size_t index = 0;
  std::variant<E, TaskFailure> error;
};

// The error value of a computation stopped by its Cancellation before it was complete.
struct Cancelled {};

// A request to stop a job early, shared by the caller and the tasks of one job.
class Cancellation {
 public:
  // Asked by the thread that made the token, with no lock of the pool held: true to stop.
  using Poll = bool (*)(void* ctx) noexcept;

  // A token only request() sets.
  Cancellation() = default;
  // A token that `poll(ctx)` can also set, asked at most once per `interval` and only on
  // the thread that constructs it (the caller that waits for the job).
  Cancellation(Poll poll, void* ctx,
               std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void request() noexcept { requested_.store(true, std::memory_order_release); }
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // For tasks between blocks of their work: whether to stop now. On the token's own thread
  // (a job run inline by its caller) this also asks the poll once the interval has passed.
  bool stop_requested() noexcept;
  // Asks the poll now if this is the token's thread; whether stop is requested.
  bool poll_now() noexcept;
  std::chrono::milliseconds interval() const noexcept { return interval_; }

 private:
  std::atomic<bool> requested_{false};
  Poll poll_ = nullptr;
  void* ctx_ = nullptr;
  std::chrono::milliseconds interval_{50};
  std::chrono::steady_clock::time_point next_poll_{};  // the token's thread only
  std::thread::id owner_{};
};

// Processors this process may run on: the size of its CPU affinity mask, at least 1.
std::size_t available_processors();

class WorkerPool {
 public:
  // `workers` threads, started on the first job (0: one per available processor). A thread
  // that cannot be created leaves the pool smaller; a pool with none runs jobs inline.
  explicit WorkerPool(std::size_t workers = 0);
  ~WorkerPool();  // stops and joins the workers (not for a pool inherited across fork)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool, created on first use with one worker per available processor.
  // In a child of fork() the first call builds a fresh pool; the parent's is abandoned
  // (never destroyed: its mutexes may be held by threads that do not exist in the child).
  static WorkerPool& shared();

  // Workers this pool runs jobs on (as requested; threads are started on the first job).
  std::size_t size() const { return requested_; }
  // Worker threads actually running (0 before the first job, or if none could start).
  std::size_t started() const;

  // out[i] = fn(i) for i in [0, n), or the failure of the lowest failing i; with a
  // `cancel` token, a Cancelled failure once it is requested during the job.
  template <class F>
  auto map(std::size_t n, F&& fn, Cancellation* cancel = nullptr)
      -> Result<std::vector<std::invoke_result_t<F&, std::size_t>>, MapFailure>;

  // As map, for fn(i) returning Result<T, E>: the values, or the error (E or TaskFailure)
  // of the lowest failing i.
  template <class F>
  auto try_map(std::size_t n, F&& fn, Cancellation* cancel = nullptr);

  // Whether the calling thread is running a task of some pool (nested calls run inline).
  static bool inside_task();

 private:
  // One type-erased job: run(ctx, i) returns false for an error value. Filled by the
  // caller, read by the workers; lives on the caller's stack until every worker has left.
  struct Job {
    bool (*run)(void* ctx, std::size_t i) = nullptr;
    void* ctx = nullptr;
    std::size_t n = 0;
    Cancellation* cancel = nullptr;
  };
  struct Outcome {
    std::size_t failed = 0;             // lowest failing index; n when none failed
    std::optional<TaskFailure> thrown;  // set when that item threw
    bool cancelled = false;             // stop was requested before the job was done
  };

  Outcome execute(const Job& job);
  Outcome run_inline(const Job& job);
  bool take_turn(std::unique_lock<std::timed_mutex>& turn, Cancellation* cancel);
  void start_workers();
  void worker_loop();
  void work_on(const Job& job);
  void record_failure(std::size_t i, std::optional<TaskFailure> thrown);

  const std::size_t requested_;
  std::timed_mutex job_mutex_;  // held by the one caller whose job the pool runs

  mutable std::mutex mutex_;      // guards the fields down to busy_
  std::condition_variable wake_;  // workers: a new job, or stop
  std::condition_variable done_;  // caller: the last worker left the job
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool stop_ = false;
  std::uint64_t generation_ = 0;
  const Job* job_ = nullptr;
  std::size_t busy_ = 0;  // workers still inside the current job

  // Progress of the current job, reset by its caller before the workers see it.
  std::atomic<std::size_t> next_{0};    // next index to claim
  std::atomic<std::size_t> cutoff_{0};  // lowest failing index so far; items above it are skipped
  std::mutex failure_mutex_;            // guards the two below
  std::size_t failed_ = 0;
  std::optional<TaskFailure> thrown_;
};

// ---- implementation of the templates ------------------------------------------------------

namespace pool_detail {

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {
  using value_type = T;
  using error_type = E;
};

}  // namespace pool_detail

template <class F>
auto WorkerPool::map(std::size_t n, F&& fn, Cancellation* cancel)
    -> Result<std::vector<std::invoke_result_t<F&, std::size_t>>, MapFailure> {
  using T = std::invoke_result_t<F&, std::size_t>;
  using Out = Result<std::vector<T>, MapFailure>;
  // Slots filled in any order, each by the one task that owns its index.
  std::vector<std::optional<T>> slots;
  try {
    slots.resize(n);
  } catch (...) {
    return Out(Err{MapFailure{0, TaskFailure{TaskFailure::Kind::OutOfMemory, {}}}});
  }
  struct Ctx {
    std::remove_reference_t<F>* fn;
    std::optional<T>* slots;
  } ctx{&fn, slots.data()};
  Job job;
  job.ctx = &ctx;
  job.n = n;
  job.cancel = cancel;
  job.run = [](void* c, std::size_t i) -> bool {
    auto* x = static_cast<Ctx*>(c);
    x->slots[i].emplace((*x->fn)(i));
    return true;
  };
  Outcome o = execute(job);
  if (o.cancelled) return Out(Err{MapFailure{0, TaskFailure{TaskFailure::Kind::Cancelled, {}}}});
  if (o.failed < n) {
    return Out(Err{MapFailure{o.failed, o.thrown ? std::move(*o.thrown) : TaskFailure{}}});
  }
  try {
    std::vector<T> values;
    values.reserve(n);
    for (auto& s : slots) values.push_back(std::move(*s));
    return Out(std::move(values));
  } catch (...) {
    return Out(Err{MapFailure{0, TaskFailure{TaskFailure::Kind::OutOfMemory, {}}}});
  }
}

template <class F>
auto WorkerPool::try_map(std::size_t n, F&& fn, Cancellation* cancel) {
  using R = std::invoke_result_t<F&, std::size_t>;
  static_assert(pool_detail::is_result<R>::value, "try_map needs fn(i) -> Result<T, E>");
  using T = typename pool_detail::is_result<R>::value_type;
  using E = typename pool_detail::is_result<R>::error_type;
  using Out = Result<std::vector<T>, ItemError<E>>;
  const auto oom = [](std::size_t i) {
    return Out(Err{ItemError<E>{i, TaskFailure{TaskFailure::Kind::OutOfMemory, {}}}});
  };
  std::vector<std::optional<R>> slots;
  try {
    slots.resize(n);
  } catch (...) {
    return oom(0);
  }
  struct Ctx {
    std::remove_reference_t<F>* fn;
    std::optional<R>* slots;
  } ctx{&fn, slots.data()};
  Job job;
  job.ctx = &ctx;
  job.n = n;
  job.cancel = cancel;
  job.run = [](void* c, std::size_t i) -> bool {
    auto* x = static_cast<Ctx*>(c);
    x->slots[i].emplace((*x->fn)(i));
    return x->slots[i]->ok();
  };
  Outcome o = execute(job);
  if (o.cancelled) {
    return Out(Err{ItemError<E>{0, TaskFailure{TaskFailure::Kind::Cancelled, {}}}});
  }
  if (o.failed < n) {
    if (o.thrown) return Out(Err{ItemError<E>{o.failed, std::move(*o.thrown)}});
    return Out(Err{ItemError<E>{o.failed, std::move(*slots[o.failed]).error()}});
  }
  try {
    std::vector<T> values;
    values.reserve(n);
    for (auto& s : slots) values.push_back(std::move(*s).value());
    return Out(std::move(values));
  } catch (...) {
    return oom(0);
  }
}

}  // namespace quillon::common
