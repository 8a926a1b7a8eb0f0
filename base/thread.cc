/*
 * Wraps pthreads so that an escaped exception becomes an error, keeps released threads until they
 * are joined, and runs rounds of indexed jobs on standing workers. Released threads sit in a
 * process-wide registry as pairs of callbacks, taken out under its lock and joined after it is
 * dropped. The pool guards its round with a mutex: the owner publishes the round, takes jobs
 * beside the workers, waits until none is unfinished, then rethrows the first escaped exception.
 */
#include "base/thread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cassert>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fatal.h"

namespace tarlume {

ThreadPanic::ThreadPanic(std::string thread_name, std::string what)
    : thread_name_(std::move(thread_name)), what_(std::move(what)) {}

std::string ThreadPanic::text() const { return "thread " + thread_name_ + " panicked: " + what_; }

namespace detail {

std::string checked_thread_name(std::string_view name) {
  assert(name.size() <= kThreadNameMax && "thread name longer than the kernel keeps");
  return std::string(name.substr(0, kThreadNameMax));
}

void set_current_thread_name(const std::string& name) {
  // Only ERANGE is possible, and checked_thread_name rules it out.
  static_cast<void>(pthread_setname_np(pthread_self(), name.c_str()));
}

// Catching abi::__forced_unwind binds a reference to no object, which the
// null-reference check of UBSan reports; the binding is the documented way to let
// thread exit pass.
__attribute__((no_sanitize("null"))) std::optional<Error> run_catching(
    void (*run)(void*), void* arg, const std::string& thread_name) {
  try {
    run(arg);
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    // Must stand ahead of the catch-all, which would otherwise turn the unwinding of pthread_exit
    // into an error.
    throw;
  } catch (const std::exception& e) {
    return Error::make<ThreadPanic>(thread_name, e.what());
  } catch (...) {
    return Error::make<ThreadPanic>(thread_name, "unknown exception");
  }
}

Error exit_without_result(const std::string& thread_name) {
  return Error::make<ThreadPanic>(thread_name, "exited without returning");
}

void check_not_self(pthread_t id) {
  if (pthread_equal(id, pthread_self())) fatal("a thread cannot join itself");
}

int OsThread::start(void* (*body)(void*), void* arg, std::size_t stack_bytes) {
  if (joinable_) fatal("thread started twice");
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  if (stack_bytes != 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&id_, &attr, body, arg);
  pthread_attr_destroy(&attr);
  // Set only after a successful create, so a failed start leaves an object that can be destroyed
  // or started again.
  if (rc == 0) joinable_ = true;
  return rc;
}

void OsThread::join() {
  if (!joinable_) fatal("join of a thread that was joined");
  const int rc = pthread_join(id_, nullptr);
  if (rc != 0) fatal("pthread_join failed");
  joinable_ = false;
}

namespace {

struct Released {
  std::function<bool()> finished;
  std::function<void()> join;
};

struct Registry {
  std::mutex mu;
  std::vector<Released> threads;  // guarded by mu
};

// Never destroyed: a thread released during static destruction still finds it.
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

// Moves the entries whose threads have ended out of `all`. Under the registry's lock.
std::vector<Released> take_ended(std::vector<Released>& all) {
  std::vector<Released> ended;
  for (auto it = all.begin(); it != all.end();) {
    if (it->finished()) {
      ended.push_back(std::move(*it));
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

}  // namespace

void register_released(std::function<bool()> finished, std::function<void()> join) {
  // Declared outside the locked block so that the joins, and the destruction of the entries'
  // callbacks, happen with the lock free.
  std::vector<Released> ended;
  {
    std::lock_guard lock(registry().mu);
    std::vector<Released>& all = registry().threads;
    ended = take_ended(all);
    all.push_back(Released{std::move(finished), std::move(join)});
  }
  // Outside the lock: these have ended, so the joins return at once.
  for (Released& r : ended) r.join();
}

}  // namespace detail

std::size_t join_ended_released_threads() {
  std::vector<detail::Released> ended;
  {
    std::lock_guard lock(detail::registry().mu);
    ended = detail::take_ended(detail::registry().threads);
  }
  for (detail::Released& r : ended) r.join();
  return ended.size();
}

std::size_t join_released_threads() {
  std::size_t joined = 0;
  // Repeats until a pass finds the registry empty: if one of 3 joined threads released another,
  // the next pass joins it and the answer is 4.
  for (;;) {
    std::vector<detail::Released> batch;
    {
      std::lock_guard lock(detail::registry().mu);
      batch.swap(detail::registry().threads);
    }
    if (batch.empty()) return joined;
    // Outside the lock: a thread being joined may release another one meanwhile.
    for (detail::Released& r : batch) r.join();
    joined += batch.size();
  }
}

std::size_t released_thread_count() {
  std::lock_guard lock(detail::registry().mu);
  return detail::registry().threads.size();
}

WorkerPool::WorkerPool(std::string_view name, std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) {
    // Stops at the first failure. Even with no worker at all, run_round gets through its jobs on
    // the calling thread.
    if (!threads_.spawn(name, [this] { work(); }).ok()) break;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so that a worker between testing its condition and falling asleep cannot miss
    // the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  static_cast<void>(threads_.join_each());
}

void WorkerPool::run_round(std::size_t n, void (*call)(void*, std::size_t), void* job) {
  if (n == 0) return;
  std::unique_lock lock(mu_);
  call_ = call;
  job_ = job;
  next_ = 0;
  jobs_ = n;
  unfinished_ = n;
  // Workers compare this number with the last one they saw, so each enters a round at most once;
  // one that wakes late finds next_ == jobs_ and sleeps again.
  ++round_;
  lock.unlock();
  wake_.notify_all();
  lock.lock();
  take_jobs(lock);
  // Having no job left to take is not enough: workers may still be inside jobs that use the
  // caller's `job`, so the return waits for the last to end.
  finished_.wait(lock, [this] { return unfinished_ == 0; });
  // Taken out under the lock, so the next round starts with no exception left over.
  std::exception_ptr panic = std::exchange(panic_, nullptr);
  lock.unlock();
  if (panic) std::rethrow_exception(panic);
}

void WorkerPool::work() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    take_jobs(lock);
  }
}

void WorkerPool::take_jobs(std::unique_lock<std::mutex>& lock) {
  while (next_ < jobs_) {
    const std::size_t i = next_++;
    // Copied while mu_ is held, since the job itself runs unlocked.
    void (*const call)(void*, std::size_t) = call_;
    void* const job = job_;
    lock.unlock();
    std::exception_ptr panic;
    try {
      call(job, i);
    } catch (...) {
      panic = std::current_exception();
    }
    lock.lock();
    // Later exceptions are dropped. A job that threw still counts as ended below, or the owner
    // would wait forever.
    if (panic && !panic_) panic_ = std::move(panic);
    if (--unfinished_ == 0) finished_.notify_all();
  }
}

}  // namespace tarlume
