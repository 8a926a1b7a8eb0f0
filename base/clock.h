// The engine's one clock: monotonic nanoseconds since the process's first reading; and
// the wall clock's Unix seconds, for times that are stored or sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tarlume {

// Nanoseconds on the monotonic clock since a process-wide start instant, which is
// read at the first call (so the first call returns 0 or a little more). Any thread.
uint64_t clock_now_ns();

// Whole Unix seconds of a real-time reading, rounded down; 0 for a reading before 1970
// (a clock set that far back tells no usable time, and the stored fields are unsigned).
// Fails: never. Thread: any.
uint64_t unix_secs_at(std::chrono::system_clock::time_point at);

// unix_secs_at of the real-time clock now: "finishedAt", "savedAt" and the like.
// Fails: never. Thread: any.
uint64_t unix_now_secs();

// The clock that waits and their limits go by: the engine's own, or a test's, so that a
// 30 s or 120 s window passes without a real wait.
struct WaitClock {
  std::function<uint64_t()> now_ns;          // monotonic nanoseconds
  std::function<void(uint64_t)> sleep_ns;    // sleeps about that long
  // clock_now_ns and nanosleep (EINTR resumed). Fails: never. Thread: any.
  static WaitClock system();
};

}  // namespace tarlume
