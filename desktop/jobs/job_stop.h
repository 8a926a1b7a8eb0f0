// Stops a running job's worker the way the ticket server expects (the stop notice
// first, the child killed once the notice is answered or after about 2 s), quits with
// every worker killed and every unfinished job paused, and pauses the jobs a previous
// run left running or queued.
//
//   command ─ record stop ─ spawn "tarlume-stop" ─ spawn "tarlume-stopper" (released)
//   stopper: notice finished? or 2 s gone? ─ no: sleep 25 ms ─ yes: release it ─ kill_worker
//   quit:    lock ─ kill every worker ─ pause every job ─ save ─ unlock ─ notices
//            ─ watch them for 2 s in all, 20 ms polls ─ release them
//
// Every wait goes by the WaitClock handed in; a notice still running when its time is
// up is let go (release_thread), never detached and never joined past the 2 s.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "desktop/jobs/run_handle.h"

namespace tarlume {

// The time a stop notice is given before its worker is killed anyway, and the polls of
// the stopper and of the quit.
inline constexpr uint64_t kStopNoticeGraceNs = 2'000'000'000;
inline constexpr uint64_t kStopperPollNs = 25'000'000;
inline constexpr uint64_t kExitPollNs = 20'000'000;

// The messages of a job the application went away from.
inline constexpr std::string_view kClosedWhileCopying =
    "Tarlume Desktop was closed while this was copying. What arrived is kept.";
inline constexpr std::string_view kClosedWhileQueued =
    "Tarlume Desktop was closed while this waited its turn. Resume to start it.";

// Records `reason` in `run` (the runner sees the stop from here on), starts the stop
// notice of `ticket_text` and a released thread "tarlume-stopper" that holds the run
// and kills its worker (kill_worker with `reason`) once the notice has ended or
// kStopNoticeGraceNs of `clock` have gone by, polling every kStopperPollNs; at once
// when no notice was sent. When the stopper cannot start, the worker is killed here at
// once. `clock` must outlive the stopper (join_released_threads).
// Fails: never. Thread: any, without the AppState lock.
void stop_job_worker(std::shared_ptr<RunHandle> run, StopReason reason, const std::optional<std::string>& ticket_text,
                     const WaitClock& clock = WaitClock::system());

// Quits: under the lock kills every job's worker (kStopPause), then takes each job's run
// and pauses it (pause_interrupted_job) and saves transfers.json once; without the lock,
// starts a "paused" stop notice for each job that had a run and watches them for at
// most kStopNoticeGraceNs of `clock` in all, polling every kExitPollNs, and lets go of
// those still running. The server hears of the stops only after every worker is killed.
// Fails: never. Thread: any, without the lock.
void stop_all_at_exit(AppState& state, const WaitClock& clock = WaitClock::system());

// A job the application went away from: its run let go, rate 0 and phase empty; a
// running one paused with kClosedWhileCopying, a queued one with kClosedWhileQueued;
// any other keeps its state and message. Fails: never. Thread: any, holding the lock
// of the table it is in (or at start-up, before it joins one).
void pause_interrupted_job(Job& job);

}  // namespace tarlume
