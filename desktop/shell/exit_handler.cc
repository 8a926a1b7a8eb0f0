/*
 * Shuts down the background work found in the managed state, transfers first and then syncing, and
 * reports which of the two it reached.
 */
#include "desktop/shell/exit_handler.h"

#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_stop.h"

namespace tarlume {

ExitDone run_exit_handler(const ManagedState& managed, const WaitClock& clock) {
  ExitDone done;
  if (std::shared_ptr<AppState> state = managed.get<AppState>()) {
    stop_all_at_exit(*state, clock);
    done.jobs_stopped = true;
  }
  // An entry registered with a null flag counts as absent, so sync_stopped stays false.
  if (std::shared_ptr<SyncStopFlag> sync = managed.get<SyncStopFlag>(); sync && sync->stop) {
    sync->stop->store(true);
    sync->stop->notify_all();  // the sync thread waits on the flag itself
    done.sync_stopped = true;
  }
  return done;
}

}  // namespace tarlume
