/*
 * Holds the two halves a stopping thread and the job's runner exchange: a stop reason and a child
 * slot. kill_worker releases the stop lock before it takes the child lock, so the two are never
 * nested.
 */
#include "desktop/jobs/run_handle.h"

#include <utility>

namespace tarlume {

void RunHandle::record_stop(StopReason reason) {
  {
    const std::lock_guard<std::mutex> hold(stop_lock_);
    reason_ = reason;
  }
  // Raised after the reason is stored, so a loop that sees the flag finds the reason set.
  stopped_.store(true);
}

StopReason RunHandle::stop_reason() const {
  const std::lock_guard<std::mutex> hold(stop_lock_);
  return reason_;
}

void RunHandle::place_child(ChildProcess child) {
  std::optional<ChildProcess> old;
  {
    const std::lock_guard<std::mutex> hold(child_lock_);
    old = std::exchange(child_, std::move(child));
  }
  // `old` closes its descriptors here, outside the lock.
}

std::optional<ChildProcess> RunHandle::take_child() {
  const std::lock_guard<std::mutex> hold(child_lock_);
  return std::exchange(child_, std::nullopt);
}

bool RunHandle::with_child(const std::function<void(ChildProcess&)>& fn) {
  const std::lock_guard<std::mutex> hold(child_lock_);
  if (!child_) return false;
  // Runs under child_lock_, which is not recursive: `fn` must not call back into the slot's
  // methods.
  fn(*child_);
  return true;
}

void kill_worker(RunHandle& run, StopReason reason) {
  run.record_stop(reason);
  (void)run.with_child([](ChildProcess& child) { kill_child(child); });
}

}  // namespace tarlume
