/*
 * Checks what runs at exit: the handler looks up the job state and the sync stop flag in a
 * registry keyed by type, stops those it finds and reports which they were. Running jobs end up
 * paused, in memory and in the saved transfers, and a thread sleeping on the flag is woken.
 */
#include "desktop/shell/exit_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/thread.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "desktop/jobs/job_stop.h"
#include "desktop/shell/managed_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

TEST(ManagedStateTest, TheFirstRegistrationOfATypeStays) {
  ManagedState managed;
  EXPECT_EQ(managed.get<SyncStopFlag>(), nullptr);
  auto first = std::make_shared<SyncStopFlag>();
  EXPECT_TRUE(managed.manage(first));
  // A second object of the same type is turned down, and the lookup still returns the first
  // pointer.
  EXPECT_FALSE(managed.manage(std::make_shared<SyncStopFlag>()));
  EXPECT_EQ(managed.get<SyncStopFlag>(), first);
  EXPECT_EQ(managed.get<AppState>(), nullptr);
  EXPECT_TRUE(managed.manage(make_app_state()));
  EXPECT_NE(managed.get<AppState>(), nullptr);
}

TEST(ExitHandlerTest, StopsWhatIsRegisteredAndSkipsWhatIsNot) {
  test::FakeClock clock;
  {
    ManagedState none;
    const ExitDone done = run_exit_handler(none, clock.clock());
    EXPECT_FALSE(done.jobs_stopped);
    EXPECT_FALSE(done.sync_stopped);
  }
  test::ScratchDir config;
  std::shared_ptr<AppState> state = make_app_state();
  state->config_dir = config.path();
  Job job;
  job.id = 1;
  job.driven.state = JobState::Running;
  state->jobs.push_back(job);
  auto flag = std::make_shared<SyncStopFlag>();
  flag->stop = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    bool app, sync;
  };
  // `state` and `flag` are shared by all three rounds. The job is already paused when the last
  // round runs, so jobs_stopped tells that the state was registered, not that a job was still
  // running.
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    ManagedState managed;
    if (c.app) managed.manage(state);
    if (c.sync) managed.manage(flag);
    // Lowered again each round, so that a flag raised earlier can't satisfy the check below.
    flag->stop->store(false);
    const ExitDone done = run_exit_handler(managed, clock.clock());
    EXPECT_EQ(done.jobs_stopped, c.app);
    EXPECT_EQ(done.sync_stopped, c.sync);
    EXPECT_EQ(flag->stop->load(), c.sync);
  }
  EXPECT_EQ(state->jobs[0].driven.state, JobState::Paused);
  EXPECT_EQ(state->jobs[0].message, std::string(kClosedWhileCopying));
  // Read back from the config folder, which shows that the pause was also written to disk.
  const std::vector<Job> saved = load_transfers(config.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].driven.state, JobState::Paused);
}

// The sync thread sleeps on the flag itself: the exit must wake it, not only raise it.
TEST(ExitHandlerTest, WakesAThreadWaitingOnTheSyncFlag) {
  auto flag = std::make_shared<SyncStopFlag>();
  flag->stop = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own share of the atomic. wait(false) returns at once if the flag is
  // already up, so it does not matter whether the exit comes before or after the thread goes to
  // sleep.
  auto waiter = spawn_thread("tarlume-sync-bg", [stop = flag->stop] {
    while (!stop->load()) stop->wait(false);
  });
  ASSERT_TRUE(waiter.ok());
  ManagedState managed;
  managed.manage(flag);
  test::FakeClock clock;
  EXPECT_TRUE(run_exit_handler(managed, clock.clock()).sync_stopped);
  // Raising the flag without a notify could leave the thread asleep, and this join would then
  // hang.
  EXPECT_TRUE(waiter->join().ok());
}

}  // namespace
}  // namespace tarlume
