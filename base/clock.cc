/*
 * Reads the steady and the real-time clock as unsigned numbers, turning a negative reading into 0,
 * and builds deadline waits on them. The waits use the function members of WaitClock, so they
 * follow whatever clock the object holds. Both compare now with the deadline before subtracting,
 * since the unsigned difference would wrap once the deadline has passed.
 */
#include "base/clock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tarlume {

uint64_t clock_now_ns() {
  using clock = std::chrono::steady_clock;
  static const clock::time_point start = clock::now();
  const auto elapsed = clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

uint64_t unix_secs_at(std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<uint64_t>(since);
}

uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

uint64_t unix_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

void WaitClock::sleep_until(uint64_t deadline_ns) const {
  const uint64_t now = now_ns();
  if (now < deadline_ns) sleep_ns(deadline_ns - now);
}

bool WaitClock::wait_until(uint64_t deadline_ns, uint64_t step_ns, const std::function<bool()>& woken) const {
  for (;;) {
    if (woken()) return true;
    const uint64_t now = now_ns();
    if (now >= deadline_ns) return false;
    // The smaller of the two keeps the last step from overshooting: with 30 ns left and a step of
    // 100, it sleeps 30.
    sleep_ns(std::min(step_ns, deadline_ns - now));
  }
}

WaitClock WaitClock::system() {
  return WaitClock{
      [] { return clock_now_ns(); },
      [](uint64_t ns) {
        // nanosleep writes the unslept rest back into `left`, so resuming after a signal does not
        // start the whole wait again.
        timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
      },
      unix_now_ns,
  };
}

}  // namespace tarlume
