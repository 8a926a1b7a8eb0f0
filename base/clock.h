// The engine's one clock: monotonic nanoseconds since the process's first reading.
#pragma once

#include <cstdint>

namespace tarlume {

// Nanoseconds on the monotonic clock since a process-wide start instant, which is
// read at the first call (so the first call returns 0 or a little more). Any thread.
uint64_t clock_now_ns();

}  // namespace tarlume
