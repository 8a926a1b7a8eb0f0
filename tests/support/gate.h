// A gate that the threads of a test wait at until the test opens it, counting those that
// arrived: a test orders its threads with it instead of sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "tests/support/threads.h"

namespace tarlume::test {

class Gate {
 public:
  // Arrives, then waits until the gate is open, for at most kLoopbackLimitNs; answers
  // whether it was opened. Thread: any.
  bool pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, limit(), [this] { return open_; });
  }
  // Lets every waiter through, now and later. Thread: any.
  void open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` threads arrived, for at most kLoopbackLimitNs; answers whether they
  // did. Thread: any.
  bool wait_arrived(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit(), [&] { return arrived_ >= n; });
  }

 private:
  static std::chrono::nanoseconds limit() { return std::chrono::nanoseconds(kLoopbackLimitNs); }

  std::mutex mu_;
  std::condition_variable changed_;
  size_t arrived_ = 0;
  bool open_ = false;
};

}  // namespace tarlume::test
