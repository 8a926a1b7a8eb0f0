// The tests' one clock for every wait and time stamp that goes by a WaitClock: nothing
// really sleeps; each sleep moves the time on by what was asked (times `speed`), the
// real time moves with it, and a hook may act at each sleep (set a stop flag, say).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tarlume::test {

class FakeClock {
 public:
  static constexpr uint64_t kStartNs = 1'000'000'000'000;  // far from 0, so no subtraction hides below it
  // The real time at kStartNs, as Unix seconds: a day of 2025, so a stamp is plausible.
  static constexpr uint64_t kStartUnixSecs = 1'750'000'000;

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
  // Whole seconds the time has moved since the clock was made, by sleeps and advances.
  uint64_t seconds() const { return (now_ns() - kStartNs) / 1'000'000'000; }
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
  // The real time the clock reads, in Unix nanoseconds and seconds: kStartUnixSecs at
  // the start, moving with the monotonic time.
  uint64_t unix_ns() const {
    std::lock_guard<std::mutex> g(mu_);
    return unix_at_start_ns_ + (now_ - kStartNs);
  }
  uint64_t unix_secs() const { return unix_ns() / 1'000'000'000; }
  // Sets the real time now (a clock set back or forward, or a chosen "savedAt");
  // the monotonic time stays as it is.
  void set_unix_secs(uint64_t secs) {
    std::lock_guard<std::mutex> g(mu_);
    unix_at_start_ns_ = secs * 1'000'000'000 - (now_ - kStartNs);
  }
  // Moves the time on without a sleep: a step of the test's own (a try that takes its
  // time, say).
  void advance(uint64_t ns) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += ns;
  }
  // Keeps the length of every sleep from now on, for sleep_lengths().
  void keep_sleep_lengths() {
    std::lock_guard<std::mutex> g(mu_);
    keep_lengths_ = true;
  }
  // What each sleep asked for, in order, since keep_sleep_lengths().
  std::vector<uint64_t> sleep_lengths() const {
    std::lock_guard<std::mutex> g(mu_);
    return lengths_;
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
    return WaitClock{[this] { return read(); }, [this](uint64_t ns) { sleep(ns); }, [this] { return unix_ns(); }};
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
      if (keep_lengths_) lengths_.push_back(ns);
      slept = slept_;
    }
    if (hook_) hook_(slept);
    // A wait that sleeps until another thread has done something lets it run.
    std::this_thread::yield();
  }

  mutable std::mutex mu_;
  uint64_t now_ = kStartNs;
  uint64_t unix_at_start_ns_ = kStartUnixSecs * 1'000'000'000;
  uint64_t slept_ = 0;
  size_t sleeps_ = 0;
  uint64_t speed_ = 1;
  uint64_t tick_ = 0;
  bool keep_lengths_ = false;
  std::vector<uint64_t> lengths_;
  std::function<void(uint64_t)> hook_;
};

}  // namespace tarlume::test
