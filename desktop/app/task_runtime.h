// Runs the commands that wait (for a picker, the network, a long listing) off the main
// thread: an executor for tasks and a pool for blocking work, both growing on demand.
//
//   main thread ── spawn ──> executor "tarlume-task" (grows: a task that waits for a
//                              picker holds its thread, so an idle thread is reused or
//                              a new one started)
//   task ── run_blocking ──> pool "tarlume-block" (grows: a long wait, such as the
//                              sync loop's, never starves the others) ── result ──> task
//
// Threads are owned and joined by the destructor, which lets the running work end and
// drops work not yet begun. Threads are never ended while the runtime lives: the most
// that ever ran at once stay idle until it goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread.h"

namespace tarlume {

// Where the calling thread belongs.
enum class TaskPlace : uint8_t { Other, Task, Blocking };

class TaskRuntime {
 public:
  TaskRuntime();
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on an executor thread. Fails: the system's error when no thread is idle
  // and none can be started; `task` is then dropped. Thread: any.
  Status spawn(std::function<void()> task);

  // Runs `work` on the blocking pool and waits for it; on the calling thread itself
  // when no pool thread is idle and none can be started. Fails: never. Thread: a task's
  // (any other but a pool thread may call it too).
  template <class F>
  auto run_blocking(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "blocking work answers a value");
    struct Wait {
      std::mutex mu;
      std::condition_variable done_cv;
      bool done = false;
      std::optional<R> result;
    } wait;
    const auto body = [&] {
      std::optional<R> out;
      out.emplace(work());
      const std::lock_guard lock(wait.mu);
      wait.result = std::move(out);
      wait.done = true;
      wait.done_cv.notify_all();
    };
    if (!blocking_.submit(body).ok()) return work();
    std::unique_lock lock(wait.mu);
    wait.done_cv.wait(lock, [&] { return wait.done; });
    return std::move(*wait.result);
  }

  // Where the calling thread belongs. Fails: never. Thread: any.
  static TaskPlace current_place();

  // Threads started so far by the executor and the pool (tests). Thread: any.
  size_t task_threads();
  size_t blocking_threads();

 private:
  class Pool {
   public:
    Pool(std::string name, TaskPlace place) : name_(std::move(name)), place_(place) {}
    Status submit(std::function<void()> job);
    void stop();
    size_t threads();

   private:
    void loop();

    const std::string name_;
    const TaskPlace place_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<Thread<void>> threads_;  // joined by stop()
  };

  Pool tasks_;
  Pool blocking_;
};

}  // namespace tarlume
