#include "common/worker_pool.hpp"

#include <cerrno>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace quillon::common {
namespace {

thread_local bool t_inside_task = false;

// Marks the current thread as running tasks for the scope (restoring what it was before,
// since an inline job may run inside another inline job's task).
class InsideTask {
 public:
  InsideTask() : previous_(t_inside_task) { t_inside_task = true; }
  ~InsideTask() { t_inside_task = previous_; }
  InsideTask(const InsideTask&) = delete;
  InsideTask& operator=(const InsideTask&) = delete;

 private:
  bool previous_;
};

// What the exception in flight was, as a value. Copying what() may itself fail for lack
// of memory; then the failure keeps its kind and loses its text.
TaskFailure current_failure() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return TaskFailure{TaskFailure::Kind::OutOfMemory, {}};
  } catch (const std::exception& e) {
    try {
      return TaskFailure{TaskFailure::Kind::Exception, e.what()};
    } catch (...) {
      return TaskFailure{TaskFailure::Kind::Exception, {}};
    }
  } catch (...) {
    return TaskFailure{TaskFailure::Kind::Exception, {}};
  }
}

}  // namespace

std::size_t available_processors() {
#if defined(__linux__)
  // The mask may be wider than the default cpu_set_t on very large hosts: grow until the
  // kernel accepts it.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (err != EINVAL) break;
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

WorkerPool::WorkerPool(std::size_t workers)
    : requested_(workers > 0 ? workers : available_processors()) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::inside_task() { return t_inside_task; }

Cancellation::Cancellation(Poll poll, void* ctx, std::chrono::milliseconds interval)
    : poll_(poll),
      ctx_(ctx),
      interval_(interval),
      next_poll_(std::chrono::steady_clock::now() + interval),
      owner_(std::this_thread::get_id()) {}

bool Cancellation::poll_now() noexcept {
  if (requested()) return true;
  if (poll_ == nullptr || std::this_thread::get_id() != owner_) return false;
  // The poll may run arbitrary code (a signal handler), which may itself call the pool:
  // as a task's, its calls run inline instead of waiting for the job this thread is in.
  InsideTask inside;
  next_poll_ = std::chrono::steady_clock::now() + interval_;
  if (poll_(ctx_)) request();
  return requested();
}

bool Cancellation::stop_requested() noexcept {
  if (requested()) return true;
  if (poll_ == nullptr || std::this_thread::get_id() != owner_) return false;
  if (std::chrono::steady_clock::now() < next_poll_) return false;
  return poll_now();
}

std::size_t WorkerPool::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

namespace {

#if defined(__linux__)
std::mutex g_shared_mutex;
WorkerPool* g_shared = nullptr;
pid_t g_shared_pid = 0;
bool g_atfork_registered = false;
#else
std::mutex g_shared_mutex;
WorkerPool* g_shared = nullptr;
#endif

}  // namespace

WorkerPool& WorkerPool::shared() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
#if defined(__linux__)
  const pid_t pid = ::getpid();
  // A pool from before a fork that bypassed the handlers: its threads stayed behind in
  // the parent. It is abandoned, not destroyed (joining them would wait forever).
  if (g_shared != nullptr && g_shared_pid != pid) g_shared = nullptr;
  if (!g_atfork_registered) {
    // The creation lock is held across fork by the forking thread, so the child never
    // inherits it locked by a thread it does not have; the child drops the parent's pool.
    ::pthread_atfork(+[] { g_shared_mutex.lock(); }, +[] { g_shared_mutex.unlock(); },
                     +[] {
                       g_shared = nullptr;
                       g_shared_mutex.unlock();
                     });
    g_atfork_registered = true;
  }
  if (g_shared == nullptr) {
    g_shared = new WorkerPool(0);  // never deleted: see the header
    g_shared_pid = pid;
  }
#else
  if (g_shared == nullptr) g_shared = new WorkerPool(0);
#endif
  return *g_shared;
}

void WorkerPool::start_workers() {
  // Under mutex_, once. A thread that cannot start (resource limits) leaves the pool
  // smaller; a pool without threads runs its jobs inline.
  started_ = true;
  try {
    threads_.reserve(requested_);
  } catch (...) {
    return;
  }
#if defined(__linux__)
  // Workers never handle signals: a signal meant for the process goes to a Python thread,
  // whose handler the interpreter runs.
  sigset_t all, previous;
  ::sigfillset(&all);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &all, &previous) == 0;
#endif
  for (std::size_t k = 0; k < requested_; ++k) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
    } catch (...) {
      break;
    }
  }
#if defined(__linux__)
  if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
}

void WorkerPool::worker_loop() {
  t_inside_task = true;
  std::uint64_t seen = 0;
  for (;;) {
    const Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
    }
    work_on(*job);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }
}

void WorkerPool::record_failure(std::size_t i, std::optional<TaskFailure> thrown) {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (i < failed_) {
    failed_ = i;
    thrown_ = std::move(thrown);
    cutoff_.store(i, std::memory_order_relaxed);
  }
}

void WorkerPool::work_on(const Job& job) {
  for (;;) {
    if (job.cancel != nullptr && job.cancel->requested()) return;
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.n) return;
    // An item above a known failure cannot change the outcome; items below it (claimed
    // earlier, since indices go out in order) still run, as one of them may fail first.
    if (i > cutoff_.load(std::memory_order_relaxed)) continue;
    bool ok = false;
    try {
      ok = job.run(job.ctx, i);
    } catch (...) {
      record_failure(i, current_failure());
      continue;
    }
    if (!ok) record_failure(i, std::nullopt);
  }
}

WorkerPool::Outcome WorkerPool::run_inline(const Job& job) {
  InsideTask inside;
  Cancellation* const cancel = job.cancel;
  for (std::size_t i = 0; i < job.n; ++i) {
    // Run by the caller itself, so the token's poll is asked here, between items.
    if (cancel != nullptr && cancel->stop_requested()) return {i, std::nullopt, true};
    try {
      if (!job.run(job.ctx, i)) return {i, std::nullopt, cancel != nullptr && cancel->requested()};
    } catch (...) {
      return {i, current_failure(), cancel != nullptr && cancel->requested()};
    }
  }
  return {job.n, std::nullopt, cancel != nullptr && cancel->requested()};
}

bool WorkerPool::take_turn(std::unique_lock<std::timed_mutex>& turn, Cancellation* cancel) {
  if (cancel == nullptr) {
    turn.lock();
    return true;
  }
  // Another caller's job may take long: this caller can be stopped while it waits.
  while (!turn.try_lock_for(cancel->interval())) {
    if (cancel->poll_now()) return false;
  }
  return true;
}

WorkerPool::Outcome WorkerPool::execute(const Job& job) {
  if (job.n == 0) return {0, std::nullopt};
  // Inside a task the pool is busy with the job this task belongs to.
  if (t_inside_task) return run_inline(job);
  std::unique_lock<std::timed_mutex> turn(job_mutex_, std::defer_lock);
  if (!take_turn(turn, job.cancel)) return {job.n, std::nullopt, true};
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) start_workers();
  // One item gains nothing from a hand-off; a pool without threads has no one to hand to.
  if (threads_.empty() || job.n == 1) {
    lock.unlock();
    return run_inline(job);
  }
  next_.store(0, std::memory_order_relaxed);
  cutoff_.store(job.n, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> f(failure_mutex_);
    failed_ = job.n;
    thrown_.reset();
  }
  job_ = &job;
  busy_ = threads_.size();
  ++generation_;
  wake_.notify_all();
  const auto left = [&] { return busy_ == 0; };
  if (job.cancel == nullptr) {
    done_.wait(lock, left);
  } else {
    // The job lives on this stack: even once stop is requested, wait for every worker to
    // leave it (each finishes at most the item it is in).
    while (!done_.wait_for(lock, job.cancel->interval(), left)) {
      if (job.cancel->requested()) continue;
      lock.unlock();
      job.cancel->poll_now();
      lock.lock();
    }
  }
  job_ = nullptr;
  const bool cancelled = job.cancel != nullptr && job.cancel->requested();
  std::lock_guard<std::mutex> f(failure_mutex_);
  return {failed_, std::move(thrown_), cancelled};
}

}  // namespace quillon::common
