#include "desktop/app/task_runtime.h"

namespace tarlume {
namespace {

// Initial-exec in the window module too, opened late: see t_faults (proto/crypto_faults.cc).
thread_local TaskPlace current __attribute__((tls_model("initial-exec"))) = TaskPlace::Other;

}  // namespace

TaskRuntime::TaskRuntime() : tasks_("tarlume-task", TaskPlace::Task), blocking_("tarlume-block", TaskPlace::Blocking) {}

TaskRuntime::~TaskRuntime() {
  // Tasks wait for the pool, so the executor ends first.
  tasks_.stop();
  blocking_.stop();
}

Status TaskRuntime::spawn(std::function<void()> task) { return tasks_.submit(std::move(task)); }

TaskPlace TaskRuntime::current_place() { return current; }

size_t TaskRuntime::task_threads() { return tasks_.threads(); }
size_t TaskRuntime::blocking_threads() { return blocking_.threads(); }

Status TaskRuntime::Pool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return Error::msg("the task runtime has stopped");
  queue_.push_back(std::move(job));
  // Every queued job needs a thread of its own: one that waits must not hold up another.
  if (idle_ >= queue_.size()) {
    ready_.notify_one();
    return {};
  }
  Result<Thread<void>> started = spawn_thread(name_, [this] { loop(); });
  if (!started.ok()) {
    if (idle_ > 0) {
      ready_.notify_one();
      return {};
    }
    queue_.pop_back();
    return started.error();
  }
  threads_.push_back(std::move(*started));
  return {};
}

void TaskRuntime::Pool::loop() {
  current = place_;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
}

void TaskRuntime::Pool::stop() {
  std::vector<Thread<void>> threads;
  std::deque<std::function<void()>> dropped;  // let go without the lock: they may hold anything
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    ready_.notify_all();
    threads = std::move(threads_);
  }
  dropped.clear();
  for (Thread<void>& t : threads) (void)t.join();
}

size_t TaskRuntime::Pool::threads() {
  const std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace tarlume
