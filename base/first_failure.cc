/*
 * Guards one Error slot with a mutex. failed_, not the slot, decides whether a record is the
 * first, so a failure recorded after take() has emptied the slot is still dropped.
 */
#include "base/first_failure.h"

#include <utility>

namespace tarlume {

void FirstFailure::record(Error e) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_.load(std::memory_order_relaxed)) {
      failure_ = std::move(e);
      failed_.store(true, std::memory_order_release);
    }
  }
  stop_.store(true, std::memory_order_release);
}

std::optional<Error> FirstFailure::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Error> out = std::move(failure_);
  // A moved-from optional still holds a value, so it is emptied explicitly.
  failure_.reset();
  return out;
}

std::optional<Error> FirstFailure::peek() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

}  // namespace tarlume
