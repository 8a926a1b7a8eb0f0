// The one clock: monotonic nanoseconds since the process's first reading, the real
// time in Unix seconds or nanoseconds for times that are stored or sent, and sleeping.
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

// Nanoseconds since 1970 on the real-time clock; 0 for a reading before 1970.
// Fails: never. Thread: any.
uint64_t unix_now_ns();

// The one clock of the program: monotonic time for waits and their limits, the real
// time for what is stored or sent, and sleeping. Product code reads the time and
// sleeps through one of these (scripts/check-clock holds it); a test passes its own
// (tests/support/fake_clock.h), so that a 30 s or 120 s window passes without a real
// wait and a stored "savedAt" is the test's choice.
struct WaitClock {
  std::function<uint64_t()> now_ns;        // monotonic nanoseconds
  std::function<void(uint64_t)> sleep_ns;  // sleeps about that long
  // Real time in nanoseconds since 1970; a clock made with only the two above reads
  // the system's.
  std::function<uint64_t()> unix_ns = unix_now_ns;

  // Whole Unix seconds of unix_ns: "finishedAt", "savedAt" and the like.
  // Fails: never. Thread: as the clock's functions.
  uint64_t unix_secs() const { return unix_ns() / 1'000'000'000; }

  // Sleeps until now_ns reaches `deadline_ns` (at once when it has).
  // Fails: never. Thread: as the clock's functions.
  void sleep_until(uint64_t deadline_ns) const;

  // Sleeps in steps of at most `step_ns` until `woken` answers true (asked first
  // before any sleep, then after each step) or now_ns reaches `deadline_ns`; answers
  // whether it was woken. Fails: never. Thread: as the clock's functions.
  bool wait_until(uint64_t deadline_ns, uint64_t step_ns, const std::function<bool()>& woken) const;

  // clock_now_ns, nanosleep (EINTR resumed) and unix_now_ns. Fails: never. Thread: any.
  static WaitClock system();
};

}  // namespace tarlume
