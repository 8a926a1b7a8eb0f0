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
    const bool opened = changed_.wait_for(lock, limit(), [this] { return open_; });
    ++passed_;
    return opened;
  }
  // Counts an arrival without waiting: for a thread held by something else (a stop
  // flag), or one that only asks arrived() again later. Thread: any.
  void arrive() {
    const std::lock_guard lock(mu_);
    ++arrived_;
    changed_.notify_all();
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
  // Threads that arrived so far. Thread: any.
  size_t arrived() {
    const std::lock_guard lock(mu_);
    return arrived_;
  }
  // Threads that went on past pass(), opened or timed out. Thread: any.
  size_t passed() {
    const std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  static std::chrono::nanoseconds limit() { return std::chrono::nanoseconds(kLoopbackLimitNs); }

  std::mutex mu_;
  std::condition_variable changed_;
  size_t arrived_ = 0;
  size_t passed_ = 0;
  bool open_ = false;
};

}  // namespace tarlume::test
