// The tests' one clock for every wait that goes by a WaitClock: nothing really
// sleeps; each sleep moves the time on by what was asked (times `speed`), and a hook may
// act at each sleep (set a stop flag, say).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace tarlume::test {

class FakeClock {
 public:
  uint64_t now_ns() const {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  // Time slept so far, and the sleeps asked for.
  uint64_t slept_ns() const {
    std::lock_guard<std::mutex> g(mu_);
    return slept_;
  }
  size_t sleeps() const {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
  }
  // Each sleep moves the time on by `speed` times what it asked: an hour passes in a few
  // tries.
  void set_speed(uint64_t speed) {
    std::lock_guard<std::mutex> g(mu_);
    speed_ = speed;
  }
  // Sets the time, as a test that scripts its moments does.
  void set_now_ns(uint64_t now) {
    std::lock_guard<std::mutex> g(mu_);
    now_ = now;
  }
  // Called after each sleep with the time slept so far.
  void on_sleep(std::function<void(uint64_t slept_ns)> hook) { hook_ = std::move(hook); }
  // Each reading through clock() moves the time on by `ns` afterwards (0, as made: a
  // reading leaves it): a driver that waits on a socket until a deadline of this clock
  // gets past the deadline without a real wait.
  void set_tick(uint64_t ns) {
    std::lock_guard<std::mutex> g(mu_);
    tick_ = ns;
  }

  WaitClock clock() {
    return WaitClock{[this] { return read(); }, [this](uint64_t ns) { sleep(ns); }};
  }

 private:
  uint64_t read() {
    std::lock_guard<std::mutex> g(mu_);
    const uint64_t t = now_;
    now_ += tick_;
    return t;
  }

  void sleep(uint64_t ns) {
    uint64_t slept = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      now_ += ns * speed_;
      slept_ += ns;
      ++sleeps_;
      slept = slept_;
    }
    if (hook_) hook_(slept);
  }

  mutable std::mutex mu_;
  uint64_t now_ = 1'000'000'000'000;  // far from 0, so no subtraction hides below it
  uint64_t slept_ = 0;
  size_t sleeps_ = 0;
  uint64_t speed_ = 1;
  uint64_t tick_ = 0;
  std::function<void(uint64_t)> hook_;
};

}  // namespace tarlume::test
