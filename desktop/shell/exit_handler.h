// What the window application does once its main loop has stopped, before the process
// ends: stops the transfers (when set-up registered the application state), raises the
// sync thread's stop flag and wakes its waiters (when the sync start-up registered it).
#pragma once

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "desktop/shell/managed_state.h"

namespace tarlume {

// The sync background thread's stop flag, as the sync start-up registers it with the
// shell; the thread ends at its next check once it is true.
struct SyncStopFlag {
  std::shared_ptr<std::atomic<bool>> stop;
};

// What the exit handler found registered and did.
struct ExitDone {
  bool jobs_stopped = false;  // stop_all_at_exit ran on the application state
  bool sync_stopped = false;  // the sync stop flag was raised
};

// Runs stop_all_at_exit on the registered AppState (waiting by `clock`), then raises
// the registered SyncStopFlag; each is skipped when not registered. Running it after a
// `quit` that already stopped everything stops nothing again and sends no notice.
// Fails: never. Thread: main, after the loop has stopped.
ExitDone run_exit_handler(const ManagedState& managed, const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
