// The engine's one clock: monotonic nanoseconds since the process's first reading.
#pragma once

#include <cstdint>
#include <functional>

namespace tarlume {

// Nanoseconds on the monotonic clock since a process-wide start instant, which is
// read at the first call (so the first call returns 0 or a little more). Any thread.
uint64_t clock_now_ns();

// The clock that waits and their limits go by: the engine's own, or a test's, so that a
// 30 s or 120 s window passes without a real wait.
struct WaitClock {
  std::function<uint64_t()> now_ns;          // monotonic nanoseconds
  std::function<void(uint64_t)> sleep_ns;    // sleeps about that long
  // clock_now_ns and nanosleep (EINTR resumed). Fails: never. Thread: any.
  static WaitClock system();
};

}  // namespace tarlume
