#include "desktop/jobs/job_stop.h"

#include <utility>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/ticket_notices.h"

namespace tarlume {
namespace {

// Polls until the notice has ended or the deadline has come, then lets it go: a silent
// server's notice runs on to its own limit without anyone waiting for it.
void watch_notice(Thread<void>& notice, const WaitClock& clock, uint64_t deadline_ns, uint64_t poll_ns) {
  while (!notice.finished() && clock.now_ns() < deadline_ns) clock.sleep_ns(poll_ns);
  release_thread(std::move(notice));
}

}  // namespace

void stop_job_worker(std::shared_ptr<RunHandle> run, StopReason reason, const std::optional<std::string>& ticket_text,
                     const WaitClock& clock) {
  run->record_stop(reason);
  std::optional<Thread<void>> notice = ticket_post_stop(ticket_text, reason);
  // The notice goes to the stopper inside a shared slot: a thread that cannot start
  // leaves it here to be let go.
  auto held = std::make_shared<std::optional<Thread<void>>>(std::move(notice));
  Result<Thread<void>> stopper = spawn_thread("tarlume-stopper", [run, reason, held, clock] {
    if (*held) watch_notice(**held, clock, clock.now_ns() + kStopNoticeGraceNs, kStopperPollNs);
    kill_worker(*run, reason);
  });
  if (stopper.ok()) {
    release_thread(std::move(stopper).value());
    return;
  }
  // Without a stopper nobody would ever kill the worker: the notice is not waited for.
  if (*held) release_thread(std::move(**held));
  kill_worker(*run, reason);
}

void stop_all_at_exit(AppState& state, const WaitClock& clock) {
  std::vector<std::optional<std::string>> stopped;  // the ticket texts of the jobs that had a run
  {
    const std::lock_guard lock(state.lock);
    for (Job& job : state.jobs) {
      if (job.run) kill_worker(*job.run, kStopPause);
    }
    for (Job& job : state.jobs) {
      if (job.run) stopped.push_back(job.ticket_text);
      pause_interrupted_job(job);
    }
    save_transfers(state.config_dir, state.jobs);
  }
  std::vector<Thread<void>> notices;
  notices.reserve(stopped.size());
  for (const std::optional<std::string>& text : stopped) {
    if (std::optional<Thread<void>> notice = ticket_post_stop(text, kStopPause)) notices.push_back(std::move(*notice));
  }
  // One deadline for them all: once it has passed the rest are let go without a wait.
  const uint64_t deadline_ns = clock.now_ns() + kStopNoticeGraceNs;
  for (Thread<void>& notice : notices) watch_notice(notice, clock, deadline_ns, kExitPollNs);
}

void pause_interrupted_job(Job& job) {
  job.run.reset();
  job.driven.rate_bps = 0;
  job.driven.phase.clear();
  if (job.driven.state == JobState::Running) {
    job.driven.state = JobState::Paused;
    job.message = std::string(kClosedWhileCopying);
  } else if (job.driven.state == JobState::Queued) {
    job.driven.state = JobState::Paused;
    job.message = std::string(kClosedWhileQueued);
  }
}

}  // namespace tarlume
