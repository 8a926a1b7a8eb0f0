// How long a lock is held at the most: a thread that takes it over and over, so that
// each wait it sees is (nearly all of) one hold by someone else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "base/thread.h"

namespace tarlume::bench {

class LockWatch {
 public:
  explicit LockWatch(std::mutex& lock) {
    Result<Thread<void>> t = spawn_thread("bench-watch", [this, &lock] {
      using Clock = std::chrono::steady_clock;
      while (!stop_.load(std::memory_order_relaxed)) {
        const Clock::time_point before = Clock::now();
        lock.lock();
        const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
        lock.unlock();
        if (waited > longest_ns_.load(std::memory_order_relaxed)) longest_ns_.store(waited);
        std::this_thread::yield();
      }
    });
    if (t.ok()) watcher_.emplace(std::move(t).value());
  }
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;
  ~LockWatch() { (void)finish(); }

  // Starts a new measure.
  void reset() { longest_ns_.store(0); }
  // The longest wait since the last reset.
  int64_t longest_ns() const { return longest_ns_.load(); }
  // Stops the watcher; false when it never ran or failed.
  bool finish() {
    stop_ = true;
    if (!watcher_) return false;
    const bool ok = watcher_->join().ok();
    watcher_.reset();
    return ok;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_ns_{0};
  std::optional<Thread<void>> watcher_;
};

}  // namespace tarlume::bench
