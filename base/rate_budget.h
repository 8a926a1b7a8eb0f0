// Keeps the bytes of one job to one rate, however many threads and routes move them:
// each takes what it moves and waits as long as it is told, or asks how much it may
// move now without waiting. Nothing here reads a clock but
// pace_through's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace tarlume {

// Time a quiet stretch may bank for a burst afterwards: 100 ms of the rate.
inline constexpr uint64_t kPaceBurstNs = 100'000'000;

// The schedule of one rate: when the bytes taken so far are paid for.
struct PaceSchedule {
  uint64_t due_ns = 0;  // 0 while nothing was taken

  // The nanoseconds to wait at `now_ns` after taking `bytes` at `rate` bytes per second
  // (0: no limit, and nothing owed any more), so that the bytes taken come to at most
  // the rate times the time passed plus kPaceBurstNs of it. The rate may differ from
  // call to call. Fails: never. Thread: one at a time.
  uint64_t take(uint64_t bytes, uint64_t rate, uint64_t now_ns);

  // Takes at most `want` bytes at `rate` (above 0) that are paid for by `now_ns`, and
  // answers how many: 0 when the schedule is ahead of the clock.
  // Fails: never. Thread: one at a time.
  uint64_t grant(uint64_t want, uint64_t rate, uint64_t now_ns);
};

// One rate shared by every thread of a job.
class RateBudget {
 public:
  // `rate`: bytes per second, above 0.
  explicit RateBudget(uint64_t rate) : rate_(rate > 0 ? rate : 1) {}
  RateBudget(const RateBudget&) = delete;
  RateBudget& operator=(const RateBudget&) = delete;

  uint64_t rate() const { return rate_; }

  // PaceSchedule::take under the budget's lock. Fails: never. Thread: any.
  uint64_t take(uint64_t bytes, uint64_t now_ns);

  // PaceSchedule::grant under the budget's lock. Fails: never. Thread: any.
  uint64_t grant(uint64_t want, uint64_t now_ns);

 private:
  const uint64_t rate_;
  std::mutex mutex_;
  PaceSchedule schedule_;  // under mutex_
};

// Takes `bytes` from `budget` (null: no limit) and sleeps on `clock` until they are
// paid for, in slices of at most 50 ms so that a stop is seen: false as soon as `stop`
// (may be null) is seen set, true once the wait has passed.
// Fails: never. Thread: any.
bool pace_through(RateBudget* budget, uint64_t bytes, const WaitClock& clock, const std::atomic<bool>* stop);

}  // namespace tarlume
