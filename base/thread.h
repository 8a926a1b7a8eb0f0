// Starts named threads whose result (or escaped exception) comes back as a Result.
//
// A thread runs a callable that returns void, a plain value, a `Status` or a
// `Result<T>`; `join` answers it as a `Result`. An exception that escapes the callable
// does not end the process: it becomes an error whose root is a `ThreadPanic`, so a
// caller can tell a thread that failed from one that ended abnormally
// (`error.holds<ThreadPanic>()`).
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fatal.h"
#include "base/result.h"

namespace tarlume {

// Longest thread name the kernel keeps: 16 bytes with the terminating NUL.
inline constexpr std::size_t kThreadNameMax = 15;

// Root cause of a thread that ended by an exception instead of returning. Its text is
// "thread <name> panicked: <what>", where <what> is the exception's what(), "unknown
// exception" for one that is not a std::exception, or "exited without returning" for
// a thread that called pthread_exit.
class ThreadPanic final : public Fault {
 public:
  ThreadPanic(std::string thread_name, std::string what);
  const std::string& thread_name() const { return thread_name_; }
  const std::string& what() const { return what_; }
  std::string text() const override;

 private:
  std::string thread_name_;
  std::string what_;
};

namespace detail {

template <class R>
struct ThreadOutput {
  using type = R;
};
template <class U>
struct ThreadOutput<Result<U>> {
  using type = U;
};

// What the thread leaves for its owner. `result` is written once by the thread before
// `done` is set (release), and read by the owner after the join.
template <class T>
struct ThreadState {
  explicit ThreadState(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::optional<Result<T>> result;
  std::atomic<bool> done{false};
};

// The name as the kernel will keep it: longer names are a programming error (asserts
// in debug builds) and are cut to kThreadNameMax bytes otherwise.
std::string checked_thread_name(std::string_view name);
// Names the calling thread; a failure (which only a bad name could cause) is ignored.
void set_current_thread_name(const std::string& name);
// Runs run(arg). An exception escaping it is answered as a ThreadPanic error; the
// forced unwinding of pthread_exit passes through, since swallowing it aborts.
std::optional<Error> run_catching(void (*run)(void*), void* arg, const std::string& thread_name);
// For a thread that unwound without a result (pthread_exit).
Error exit_without_result(const std::string& thread_name);
// Ends the process when the calling thread is `id`: a thread cannot join itself.
void check_not_self(pthread_t id);

// One system thread, joinable until joined. Held by Thread, which gives it its body.
class OsThread {
 public:
  OsThread() = default;
  OsThread(OsThread&& other) noexcept : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  OsThread& operator=(OsThread&& other) noexcept {
    if (this != &other) {
      if (joinable_) fatal("thread moved over a running one");
      id_ = other.id_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  // A running thread must be joined first: std::thread ends the process alike.
  ~OsThread() {
    if (joinable_) fatal("thread dropped without a join");
  }

  // Starts body(arg) with a stack of `stack_bytes` (0: the system's default). Answers
  // the system's error number (EAGAIN, EINVAL for a stack below the minimum), 0 once
  // started.
  int start(void* (*body)(void*), void* arg, std::size_t stack_bytes);
  bool joinable() const { return joinable_; }
  pthread_t id() const { return id_; }
  void join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

}  // namespace detail

// What `join` answers for a thread running F: void for callables returning void or
// Status, U for Result<U>, and the returned type otherwise.
template <class F>
using thread_result_t = typename detail::ThreadOutput<std::invoke_result_t<std::decay_t<F>>>::type;

template <class T>
class Thread;

// The stack of a thread that needs more than the default (a deep one-off build).
struct ThreadStack {
  std::size_t bytes = 0;  // 0: the system's default
};

template <class F>
Result<Thread<thread_result_t<F>>> spawn_thread(std::string_view name, ThreadStack stack, F&& fn);

// Owner of one running thread. Joins on destruction unless joined or released before;
// move-assigning over a thread that was not joined joins it first (its result is
// dropped). Not copyable; one owner at a time uses it.
template <class T>
class Thread {
 public:
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      wait_and_forget();
      os_ = std::move(other.os_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { wait_and_forget(); }

  // True until joined (and false for a moved-from Thread).
  bool joinable() const { return os_.joinable(); }

  // True once the callable has returned or thrown, without waiting; `join` then
  // answers at once. Only on a joinable thread; from the owner's thread.
  bool finished() const {
    assert(state_ && "finished() of a thread that was joined");
    return state_->done.load(std::memory_order_acquire);
  }

  // The name the thread runs under (cut to kThreadNameMax bytes). Only on a joinable
  // thread.
  const std::string& name() const { return state_->name; }

  // Waits for the thread to end and answers what it returned, or a ThreadPanic error
  // when it ended by an exception. Only on a joinable thread, and never from the
  // thread itself (both end the process); from the owner's thread.
  Result<T> join() {
    if (!os_.joinable()) fatal("join of a thread that was joined");
    detail::check_not_self(os_.id());
    os_.join();
    Result<T> out = std::move(*state_->result);
    state_.reset();
    return out;
  }

 private:
  template <class F>
  friend Result<Thread<thread_result_t<F>>> spawn_thread(std::string_view name, ThreadStack stack, F&& fn);

  Thread(detail::OsThread os, std::shared_ptr<detail::ThreadState<T>> state)
      : os_(std::move(os)), state_(std::move(state)) {}

  void wait_and_forget() {
    if (!os_.joinable()) return;
    detail::check_not_self(os_.id());
    os_.join();
    state_.reset();
  }

  detail::OsThread os_;
  // Shared with the running thread, which leaves its result there. Null once joined.
  std::shared_ptr<detail::ThreadState<T>> state_;
};

// Starts a thread named `name` (at most kThreadNameMax bytes, see
// detail::checked_thread_name) running `fn`, which is moved into the thread, on a stack
// of `stack.bytes` (the system's default when 0). The name is set by the thread itself
// before `fn` runs.
// Fails with the operating system's error when no thread can be started (EAGAIN when
// the process or user is out of threads or memory for the stack). Any thread.
template <class F>
Result<Thread<thread_result_t<F>>> spawn_thread(std::string_view name, ThreadStack stack, F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>>;
  using T = thread_result_t<F>;
  static_assert(!std::is_reference_v<R>, "a thread cannot return a reference");
  static_assert(!std::is_same_v<std::decay_t<R>, Error>, "return Status or Result<T>, not Error");

  auto state = std::make_shared<detail::ThreadState<T>>(detail::checked_thread_name(name));
  auto body = [state, call = std::decay_t<F>(std::forward<F>(fn))]() mutable {
    detail::set_current_thread_name(state->name);
    // Runs on normal return, on a caught exception and on the forced unwinding of
    // pthread_exit alike, so that `done` is always set.
    struct Publish {
      detail::ThreadState<T>& s;
      ~Publish() {
        if (!s.result) s.result.emplace(detail::exit_without_result(s.name));
        s.done.store(true, std::memory_order_release);
      }
    } publish{*state};
    auto run = [&] {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::move(call));
        state->result.emplace();
      } else {
        state->result.emplace(std::invoke(std::move(call)));
      }
    };
    using Run = decltype(run);
    std::optional<Error> panic =
        detail::run_catching([](void* r) { (*static_cast<Run*>(r))(); }, &run, state->name);
    if (panic) state->result.emplace(std::move(*panic));
  };
  using Body = decltype(body);
  auto held = std::make_unique<Body>(std::move(body));
  detail::OsThread os;
  const int rc = os.start(
      [](void* p) -> void* {
        // Freed on return and on the unwinding of pthread_exit alike.
        std::unique_ptr<Body> own(static_cast<Body*>(p));
        (*own)();
        return nullptr;
      },
      held.get(), stack.bytes);
  if (rc != 0) return Error::os(rc);
  held.release();  // the thread owns it now
  return Thread<T>(std::move(os), std::move(state));
}

// The same on the system's default stack.
template <class F>
Result<Thread<thread_result_t<F>>> spawn_thread(std::string_view name, F&& fn) {
  return spawn_thread(name, ThreadStack{}, std::forward<F>(fn));
}

namespace detail {
// Adds a thread to the process's registry: `finished` tells without waiting whether it
// has ended, `join` waits for it. Ended entries are joined and dropped on the way.
void register_released(std::function<bool()> finished, std::function<void()> join);
}  // namespace detail

// Hands a thread that is meant to end on its own (a dropped sink's writer finishing
// what is queued) to the process-wide registry instead of waiting for it here; its
// result is dropped. The registry joins threads that have ended whenever another is
// handed over, so it holds only those still running. A thread that is not joinable is
// ignored. Cannot fail; any thread.
template <class T>
void release_thread(Thread<T>&& thread) {
  if (!thread.joinable()) return;
  auto held = std::make_shared<Thread<T>>(std::move(thread));
  detail::register_released([held] { return held->finished(); }, [held] { (void)held->join(); });
}

// Waits for every released thread to end and joins it; answers how many were joined.
// `main` and the test programs call it before they return, so no thread outlives the
// objects it uses. Threads released meanwhile are joined too. Cannot fail; any thread
// but a released one.
std::size_t join_released_threads();

// Joins the released threads that have ended, without waiting for the others; answers
// how many. A process that ends with _exit calls it first, so that no thread is left
// ended but never joined (a leak to a thread checker). Cannot fail; any thread but a
// released one.
std::size_t join_ended_released_threads();

// Released threads not yet joined (tests). Cannot fail; any thread.
std::size_t released_thread_count();

// Threads started together and joined together, in the order they were started. The
// destructor joins those not yet joined and drops their results. Used by one owner
// thread.
template <class T = void>
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(ThreadGroup&&) noexcept = default;
  ThreadGroup& operator=(ThreadGroup&&) noexcept = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() = default;

  // Starts one more thread, as spawn_thread does. Fails with the operating system's
  // error; the threads already started keep running and stay in the group.
  template <class F>
  Status spawn(std::string_view name, F&& fn) {
    static_assert(std::is_same_v<thread_result_t<F>, T>,
                  "the group's threads share one result type");
    // The failure moved out at once: g++ 12 warns of a null dereference in a Release
    // build when the Result holding it is destroyed at the end instead.
    Result<Thread<T>> t = spawn_thread(name, std::forward<F>(fn));
    if (!t.ok()) return std::move(t).error();
    threads_.push_back(std::move(t).value());
    return {};
  }

  // Threads started and not yet joined.
  std::size_t size() const { return threads_.size(); }

  // Joins every thread in start order and answers each one's result in that order.
  // The group is empty afterwards.
  std::vector<Result<T>> join_each() {
    std::vector<Result<T>> out;
    out.reserve(threads_.size());
    for (Thread<T>& t : threads_) out.push_back(t.join());
    threads_.clear();
    return out;
  }

  // Hands every thread not yet joined to release_thread, to end on its own; their
  // results are dropped. The group is empty afterwards.
  void release() {
    for (Thread<T>& t : threads_) release_thread(std::move(t));
    threads_.clear();
  }

  // Joins every thread in start order and answers the first failure in that order (a
  // returned error or a ThreadPanic); later failures and all values are dropped. The
  // group is empty afterwards.
  Status join_all() {
    std::optional<Error> first;
    for (Thread<T>& t : threads_) {
      Result<T> r = t.join();
      if (!r.ok() && !first) first.emplace(std::move(r).error());
    }
    threads_.clear();
    if (first) return std::move(*first);
    return {};
  }

 private:
  std::vector<Thread<T>> threads_;
};

// Threads kept for a series of rounds of data-parallel work (the blocks of one file),
// so that each round starts at once instead of waiting for new threads, which costs
// milliseconds a round on a busy or virtual machine. A round runs job(0) .. job(n - 1),
// each once, on the pool's threads and the calling thread, jobs taken in index order.
// The destructor ends the threads and joins them. Not movable; used by one owner
// thread.
class WorkerPool {
 public:
  // Starts up to `workers` threads named `name` (as spawn_thread); those that cannot
  // be started leave their share to the others and the caller. Cannot fail; any
  // thread.
  WorkerPool(std::string_view name, std::size_t workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Threads that started: 0..workers.
  std::size_t size() const { return threads_.size(); }

  // Runs job(i) for every i in [0, n) and returns once every one has ended. An
  // exception that escapes a job ends no thread: the round runs to its end, then the
  // first one is thrown again here, as if the caller had run that job itself (so a
  // panic reaches the owner, and through spawn_thread its owner, as a ThreadPanic).
  // From the owner's thread.
  template <class F>
  void run(std::size_t n, F& job) {
    run_round(n, [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); }, &job);
  }

 private:
  void run_round(std::size_t n, void (*call)(void*, std::size_t), void* job);
  void work();
  // Takes jobs of the round until none is left; called and returns with mu_ held.
  void take_jobs(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable wake_;      // workers: a new round, or stopping
  std::condition_variable finished_;  // owner: the round's last job ended
  // The round, guarded by mu_.
  void (*call_)(void*, std::size_t) = nullptr;
  void* job_ = nullptr;
  std::size_t next_ = 0;        // next job to take, 0..jobs_
  std::size_t jobs_ = 0;
  std::size_t unfinished_ = 0;  // jobs of the round not ended yet
  uint64_t round_ = 0;
  bool stopping_ = false;
  std::exception_ptr panic_;  // the round's first escaped exception
  // Last: started once everything above exists, joined before any of it goes.
  ThreadGroup<void> threads_;
};

}  // namespace tarlume
