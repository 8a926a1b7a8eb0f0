// Keeps the first failure among threads that work on one job, with the stop flag that
// tells the others to end.
//
// Any thread records; the first record wins and raises the stop flag, later ones are
// dropped. The owner takes the kept failure once its threads have ended, so a failure
// that crossed a thread arrives as the Error it was (its chain and root fault), never
// as text.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace tarlume {

class FirstFailure {
 public:
  // Keeps `e` unless a failure is kept already, and raises the stop flag either way.
  // Fails: never. Thread: any.
  void record(Error e);

  // Whether a failure was recorded. Fails: never. Thread: any.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Asks the threads to end without a failure (a user's stop, a job done early).
  // Fails: never. Thread: any.
  void request_stop() { stop_.store(true, std::memory_order_release); }

  // Raised by record() and request_stop(); threads look at it between steps.
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
  const std::atomic<bool>& stop_flag() const { return stop_; }

  // The kept failure, taken out (a second take gives none). Fails: never.
  // Thread: any; meant for the owner once the threads have ended.
  std::optional<Error> take();

  // A copy of the kept failure, left in place: for the other threads of the job, which
  // end with it too (a writer that finds the disk full, a lane after another's
  // failure). None before a record or after the take. Fails: never. Thread: any.
  std::optional<Error> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;  // under mutex_
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace tarlume
