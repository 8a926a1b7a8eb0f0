/*
 * Collects events under one mutex and tells the pusher whether to wake the main thread. The first
 * push after a take gets true, and later ones get false until take clears the flag.
 */
#include "desktop/app/event_outbox.h"

#include <utility>

namespace tarlume {

// The caller must hold mu_.
bool EventOutbox::woken_locked() {
  if (wake_pending_) return false;
  wake_pending_ = true;
  return true;
}

bool EventOutbox::push(std::string name, std::string payload) {
  const std::lock_guard lock(mu_);
  if (name == kStateEvent) {
    state_ = std::move(payload);
  } else {
    events_.push_back({std::move(name), std::move(payload)});
  }
  return woken_locked();
}

bool EventOutbox::push_state(uint64_t serial, std::string payload) {
  const std::lock_guard lock(mu_);
  // Numbers start at 1, since 0 is dropped. take keeps state_serial_, so if 7 was delivered, a
  // late 6 is still refused.
  if (serial <= state_serial_) return false;
  state_serial_ = serial;
  state_ = std::move(payload);
  return woken_locked();
}

EventOutbox::Batch EventOutbox::take() {
  Batch out;
  const std::lock_guard lock(mu_);
  out.events.swap(events_);
  out.state.swap(state_);
  // Cleared under the same lock as the swaps, so a push that misses this batch asks for a new
  // wake.
  wake_pending_ = false;
  return out;
}

}  // namespace tarlume
