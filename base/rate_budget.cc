/*
 * Turns bytes into waiting time by keeping one due time, the moment the bytes taken so far are
 * paid for. Taking pushes it forward and answers the wait; granting spends only time already past.
 * Both start no earlier than one burst before now, so longer idle time is lost. The budget runs
 * both under its mutex, and the waiting happens outside it.
 */
#include "base/rate_budget.h"

#include <algorithm>

namespace tarlume {
namespace {

// Nanoseconds that `bytes` cost at `rate`, saturated.
uint64_t cost_ns(uint64_t bytes, uint64_t rate) {
  // 1.8e19 lies just below 2^64, so the cast cannot overflow.
  const double ns = static_cast<double>(bytes) * 1e9 / static_cast<double>(rate);
  return ns >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ns);
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

constexpr uint64_t kPaceSliceNs = 50'000'000;

uint64_t banked_from(uint64_t now_ns) { return now_ns > kPaceBurstNs ? now_ns - kPaceBurstNs : 0; }

}  // namespace

uint64_t PaceSchedule::take(uint64_t bytes, uint64_t rate, uint64_t now_ns) {
  if (rate == 0) {
    due_ns = 0;
    return 0;
  }
  // At 1,000,000 bytes/s, 300,000 bytes taken at 1 s on an idle schedule count from 0.9 s, are due
  // at 1.2 s and wait 200 ms.
  due_ns = sat_add(std::max(due_ns, banked_from(now_ns)), cost_ns(bytes, rate));
  return due_ns > now_ns ? due_ns - now_ns : 0;
}

uint64_t PaceSchedule::grant(uint64_t want, uint64_t rate, uint64_t now_ns) {
  if (rate == 0 || want == 0) return 0;
  const uint64_t from = std::max(due_ns, banked_from(now_ns));
  if (from >= now_ns) return 0;
  const double paid = static_cast<double>(now_ns - from) * static_cast<double>(rate) / 1e9;
  const uint64_t granted = paid >= static_cast<double>(want) ? want : static_cast<uint64_t>(paid);
  // Whole bytes only: the fraction left stays banked.
  due_ns = from + cost_ns(granted, rate);
  return granted;
}

uint64_t RateBudget::take(uint64_t bytes, uint64_t now_ns) {
  const std::lock_guard lock(mutex_);
  return schedule_.take(bytes, rate_, now_ns);
}

uint64_t RateBudget::grant(uint64_t want, uint64_t now_ns) {
  const std::lock_guard lock(mutex_);
  return schedule_.grant(want, rate_, now_ns);
}

bool pace_through(RateBudget* budget, uint64_t bytes, const WaitClock& clock, const std::atomic<bool>* stop) {
  if (budget == nullptr) return true;
  const uint64_t start = clock.now_ns();
  // The bytes are charged before the wait, so a stop gives none back. The sum cannot wrap: the
  // wait is at most UINT64_MAX - start.
  const uint64_t until = start + budget->take(bytes, start);
  for (uint64_t now = start; now < until; now = clock.now_ns()) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    clock.sleep_ns(std::min<uint64_t>(until - now, kPaceSliceNs));
  }
  return stop == nullptr || !stop->load(std::memory_order_relaxed);
}

}  // namespace tarlume
