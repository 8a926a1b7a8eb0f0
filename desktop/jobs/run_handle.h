// The run handle of a running job: the stop asked for it and the worker child it runs,
// each behind a lock of its own, so that a stop from the window reaches a worker at any
// moment of its attempt, even one that is only being started.
//
//   stopper thread                     job's runner (drive_transfer_worker)
//   record stop ──> kill the placed    place child ──> stop recorded? kill it
//                   child, if any       ... read lines ... take child ──> wait
//
// Each side writes its half before it looks at the other's, so a stop and a child
// placed at the same moment always meet: whichever comes second kills.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/sys/child_process.h"

namespace tarlume {

// The job table's stop codes; kNoStop when none was asked, so the two stops are the
// non-zero codes (the words the server hears are "paused" and "canceled").
using StopReason = uint8_t;
inline constexpr StopReason kNoStop = 0;
inline constexpr StopReason kStopPause = 1;   // the pause command and a new lane count
inline constexpr StopReason kStopCancel = 2;

class RunHandle {
 public:
  // Records `reason` over any earlier one and raises stop_flag().
  // Fails: never. Thread: any.
  void record_stop(StopReason reason);

  // The stop recorded, kNoStop when none. Fails: never. Thread: any.
  StopReason stop_reason() const;

  // Raised with the first stop: for loops of the attempt that wait (the receive
  // page's closing calls). Fails: never. Thread: any.
  const std::atomic<bool>& stop_flag() const { return stopped_; }

  // Whether this run keeps a set download's clashing files aside, for its held-files
  // step and its settlement alike; set by the runner before its worker starts.
  // Fails: never. Thread: any.
  void set_holds_files(bool holds) { holds_files_.store(holds, std::memory_order_relaxed); }
  bool holds_files() const { return holds_files_.load(std::memory_order_relaxed); }

  // Puts `child` in the slot; descriptors of a child still there are closed.
  // Fails: never. Thread: the job's runner.
  void place_child(ChildProcess child);

  // Takes the child out of the slot, leaving it empty. Fails: never. Thread: the runner.
  std::optional<ChildProcess> take_child();

  // Runs `fn` on the placed child under the child lock; false when the slot is empty.
  // Fails: never. Thread: any.
  bool with_child(const std::function<void(ChildProcess&)>& fn);

 private:
  mutable std::mutex stop_lock_;
  StopReason reason_ = kNoStop;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> holds_files_{false};
  std::mutex child_lock_;
  std::optional<ChildProcess> child_;
};

// Records `reason`, then kills the placed child, if any, by its process descriptor and
// otherwise by its pid. Failures to signal are ignored. Never holds both locks at once.
// Fails: never. Thread: any.
void kill_worker(RunHandle& run, StopReason reason);

}  // namespace tarlume
