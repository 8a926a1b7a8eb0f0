// Paces the stream receiver's reads to a rate the user set: how long to wait after
// taking some bytes, so that what is taken keeps to the rate. Nothing on the wire
// changes: a receiver that takes its frames late leaves the sender's TCP windows full,
// and the sender slows down by itself. Nothing here reads a clock.
#pragma once

#include <cstdint>

#include "base/rate_budget.h"

namespace tarlume {

// Time a quiet stretch may bank for a burst afterwards: 100 ms of the rate.
inline constexpr uint64_t READ_PACE_BURST_NS = kPaceBurstNs;

class ReadPacer {
 public:
  // The nanoseconds to wait at `now_ns` after taking `bytes` at `rate` bytes per second
  // (0: no limit, and nothing owed any more), so that the bytes taken since the rate
  // came in come to at most the rate times the time passed plus READ_PACE_BURST_NS of
  // it. The rate may differ from call to call. Fails: never. Thread: one at a time.
  uint64_t take(uint64_t bytes, uint64_t rate, uint64_t now_ns);

 private:
  PaceSchedule schedule_;
};

}  // namespace tarlume
