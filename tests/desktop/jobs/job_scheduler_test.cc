/*
 * Checks how the job table turns into runs: which queued jobs start and in what order, what each
 * runner is handed, and how a run's end changes the job. No transfer takes place, because the
 * run_job hook just records its JobStart. A test fills the table with set_jobs, calls the
 * scheduler, then compares the records with copies of the jobs. Nothing settles a job when the
 * recording runner returns, so a started job stays Running with its run handle until the test ends
 * it. The records, outcomes and publish count share mu_, while the table has the state's own lock.
 */
#include "desktop/jobs/job_scheduler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/support/gate.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// The host in the tickets of make_job. The lane and transport cases match their server entries
// against it.
constexpr const char* kHost = "files.example.com";

// What a runner was handed.
struct Started {
  uint64_t id = 0;
  uint64_t max_rate_bps = 0;
  bool continuing = false;
  uint8_t lanes = 0;
  std::string transport;
  bool hold = false;
  bool upload = false;
  bool single_send_check = false;
  // The same shared handle that the job holds, so a stop recorded through the job can be seen from
  // here.
  std::shared_ptr<RunHandle> run;
  StopReason stop_seen = kNoStop;  // the run's stop once the runner passed its gate
};

// Without a ticket only ticket_text stays empty, the view is filled in all the same. The scheduler
// goes by the text, so such a job can be listed but not started. The size of 4096 comes back as
// the byte count of a skipped job.
Job make_job(uint64_t id, JobState state, uint64_t started_at = 100, bool ticket = true) {
  Job job;
  job.id = id;
  job.started_at = started_at;
  job.driven.state = state;
  if (ticket) job.ticket_text = "tl2:ticket-" + std::to_string(id);
  TicketView view;
  view.host = kHost;
  view.direction = "download";
  view.remote_path = "report.pdf";
  view.file_name = "report.pdf";
  view.size = 4096;
  job.set_ticket(view);
  return job;
}

// A state whose runners only record what they were handed. By default each runner's
// body runs on the thread that starts it, so the records keep the order of the starts;
// use_threads() makes them real released threads that wait at `gate`.
class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the whole run. It starts no worker and leaves the job as it is.
    state_->hooks.run_job = [this](JobStart& start) {
      // An inline runner must not wait here: it runs on the test's own thread, which is also the
      // one that opens the gate.
      if (threaded_) (void)gate_.pass();
      const std::lock_guard lock(mu_);
      started_.push_back(Started{start.id, start.max_rate_bps, start.continuing, start.lanes, start.transport,
                                 start.hold, start.upload, start.single_send_check, start.run,
                                 start.run->stop_reason()});
    };
    test::run_runners_inline(*state_);
    test::keep_outcomes(*state_, mu_, outcomes_);
    state_->publisher = [this](AppState& s) {
      // Never called with the lock held.
      ASSERT_TRUE(s.lock.try_lock());
      s.lock.unlock();
      const std::lock_guard lock(mu_);
      ++published_;
    };
  }

  // Clearing the hook set in SetUp brings back the scheduler's own way of starting a runner. From
  // then on the test has to open the gate and join the threads before it reads what they recorded.
  void use_threads() {
    threaded_ = true;
    state_->hooks.spawn_runner = nullptr;
  }

  // Replaces the whole table, so jobs left Running by an earlier case no longer take up places
  // under the limit.
  void set_jobs(std::vector<Job> jobs) {
    const std::lock_guard lock(state_->lock);
    state_->jobs = std::move(jobs);
  }
  Settings& settings() { return state_->settings; }  // before any runner starts
  // A missing id adds a failure and answers a default job, so the test goes on with its other
  // checks.
  Job job(uint64_t id) {
    std::optional<Job> copy = copy_job(*state_, id);
    EXPECT_TRUE(copy) << id;
    return copy.value_or(Job{});
  }
  // Answers a copy taken under the lock, as runners on threads may still be adding records.
  std::vector<Started> started() {
    const std::lock_guard lock(mu_);
    return started_;
  }
  void clear_started() {
    const std::lock_guard lock(mu_);
    started_.clear();
  }
  std::vector<uint64_t> started_ids() {
    std::vector<uint64_t> ids;
    for (const Started& s : started()) ids.push_back(s.id);
    return ids;
  }
  std::vector<std::string> outcomes() {
    const std::lock_guard lock(mu_);
    return outcomes_;
  }
  int published() {
    const std::lock_guard lock(mu_);
    return published_;
  }

  std::shared_ptr<AppState> state_ = make_app_state();
  test::Gate gate_;
  bool threaded_ = false;
  std::mutex mu_;
  std::vector<Started> started_;
  std::vector<std::string> outcomes_;
  int published_ = 0;
};

struct SchedulerCase {
  const char* name;
  uint8_t parallel;
  StartMode mode;
  std::vector<Job> jobs;
  std::vector<uint64_t> started;  // in the order they start
};

// Each startedAt is 100 plus the id, so the order by startedAt is the order of the ids.
std::vector<Job> queued_ids(std::initializer_list<uint64_t> ids) {
  std::vector<Job> jobs;
  for (uint64_t id : ids) jobs.push_back(make_job(id, JobState::Queued, 100 + id));
  return jobs;
}

// 25 candidates listed from id 25 down, startedAt (id * 7) % 10: the order is by
// startedAt, then id, over repeated startedAt values.
std::vector<Job> many_candidates() {
  std::vector<Job> jobs;
  // Ids 10 and 20 get startedAt 0, ids 3, 13 and 23 get 1, ids 6 and 16 get 2, ids 9 and 19 get 3.
  // The first eight in order are therefore 10, 20, 3, 13, 23, 6, 16, 9.
  for (uint64_t id = 25; id >= 1; --id) jobs.push_back(make_job(id, JobState::Queued, id * 7 % 10));
  return jobs;
}

TEST_F(SchedulerTest, PublishStartsTheQueuedJobsThatMayStart) {
  // In Queue mode the limit is held between 1 and 8, and running jobs use up places first. In Now
  // mode the limit plays no part: with a limit of 1 and job 1 running, jobs 4, 2 and 5 all start,
  // in table order although their startedAt values are 300, 200 and 100.
  const std::vector<SchedulerCase> cases = {
      {"parallel 0 starts one", 0, StartMode::Queue, queued_ids({1, 2, 3}), {1}},
      {"parallel 12 starts at most 8", 12, StartMode::Queue, queued_ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"now starts every queued job with a ticket in table order",
       1,
       StartMode::Now,
       {make_job(1, JobState::Running), make_job(4, JobState::Queued, 300), make_job(2, JobState::Queued, 200),
        make_job(3, JobState::Queued, 100, false), make_job(5, JobState::Queued, 100)},
       {4, 2, 5}},
      {"equal startedAt start in id order",
       2,
       StartMode::Queue,
       {make_job(5, JobState::Queued, 100), make_job(3, JobState::Queued, 100), make_job(4, JobState::Queued, 100)},
       {3, 4}},
      {"a queued job without a ticket stays and does not count",
       2,
       StartMode::Queue,
       {make_job(1, JobState::Queued, 1, false), make_job(2, JobState::Queued, 2), make_job(3, JobState::Queued, 3)},
       {2, 3}},
      {"a running job without a ticket counts",
       2,
       StartMode::Queue,
       {make_job(1, JobState::Running, 1, false), make_job(2, JobState::Queued, 2), make_job(3, JobState::Queued, 3)},
       {2}},
      {"at the limit nothing starts",
       1,
       StartMode::Queue,
       {make_job(1, JobState::Running), make_job(2, JobState::Queued)},
       {}},
      {"more than 20 candidates keep the order", 8, StartMode::Queue, many_candidates(),
       {10, 20, 3, 13, 23, 6, 16, 9}},
  };
  for (const SchedulerCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_started();
    settings().parallel = c.parallel;
    settings().start_mode = c.mode;
    set_jobs(c.jobs);
    publish_jobs(*state_);
    EXPECT_EQ(started_ids(), c.started);
    for (const Job& before : c.jobs) {
      const Job after = job(before.id);
      const bool was_started = std::find(c.started.begin(), c.started.end(), before.id) != c.started.end();
      EXPECT_EQ(after.driven.state, was_started ? JobState::Running : before.driven.state) << before.id;
      // A job that the table lists as Running from the beginning has no handle either, since a
      // handle comes with a start.
      EXPECT_EQ(after.run != nullptr, was_started) << before.id;
    }
    // The started ones are running now: a second publish starts nothing more.
    publish_jobs(*state_);
    EXPECT_EQ(started_ids(), c.started);
    // The bounds of 1 and 8 apply where the limit is used and are not written back to the
    // settings.
    EXPECT_EQ(settings().parallel, c.parallel) << "the stored value is kept";
  }
}

TEST_F(SchedulerTest, AStartedJobGetsTheSpeedLimitAndHandsOnItsContinuingFlag) {
  test::ScratchDir scratch;
  state_->config_dir = scratch.path();
  settings().speed_limit_mbps = 50;
  Job queued = make_job(1, JobState::Queued);
  // This flag and the three fields after it are left from before the start. The flag has to reach
  // the runner, the others have to be cleared.
  queued.continuing = true;
  queued.message = "Waiting";
  queued.finished_at = 77;
  queued.blocked_by = "settings";
  // A queued job without a ticket cannot start, so this publish has no change to save.
  set_jobs({make_job(2, JobState::Queued, 100, false)});
  publish_jobs(*state_);
  EXPECT_FALSE(fs::exists(scratch.path() / "transfers.json")) << "nothing started, nothing saved";
  set_jobs({queued});
  publish_jobs(*state_);
  EXPECT_EQ(load_transfers(state_->config_dir).at(0).driven.state, JobState::Running) << "saved as started";
  ASSERT_EQ(started().size(), 1U);
  // 50 megabits per second are handed on as 50 * 1,000,000 bits per second.
  EXPECT_EQ(started()[0].max_rate_bps, 50'000'000U);
  EXPECT_TRUE(started()[0].continuing);
  const Job now = job(1);
  // The flag passes from the job to the runner, so it does not stay behind for a later start.
  EXPECT_FALSE(now.continuing);
  EXPECT_FALSE(now.message);
  EXPECT_FALSE(now.finished_at);
  EXPECT_EQ(now.blocked_by, "");
  EXPECT_EQ(now.run, started()[0].run) << "the runner holds the job's own run";
}

// One call of start_or_queue_job on job 5. The fields from answer on are what is expected of it.
struct StartCase {
  const char* name;
  JobState state;
  bool force;
  bool at_limit;  // another job runs and the limit is 1
  bool continuing = false;
  bool ticket = true;
  bool needs_new_link = false;
  bool missing = false;
  // Expected.
  bool answer = true;
  JobState after = JobState::Running;
  bool handed_continuing = false;  // when it starts, now or after the wait in the queue
};

TEST_F(SchedulerTest, StartOrQueueStartsQueuesOrRefuses) {
  // A paused or failed job has its continuing flag set when it is started or queued, so the runner
  // goes on from what arrived. A job already queued keeps the flag it has: false stays false and
  // true stays true. Force gets past the limit, but not past a missing ticket, a needed new link,
  // or a state of Running, Done or Cancelled.
  const std::vector<StartCase> cases = {
      {"force starts a paused job at the limit", JobState::Paused, true, true, false, true, false, false, true,
       JobState::Running, true},
      {"without force a paused job at the limit queues", JobState::Paused, false, true, false, true, false, false,
       true, JobState::Queued, true},
      {"a failed job queued goes on when it starts", JobState::Failed, false, true, false, true, false, false, true,
       JobState::Queued, true},
      {"a paused job under the limit starts", JobState::Paused, false, false, false, true, false, false, true,
       JobState::Running, true},
      {"a queued job keeps its own flag", JobState::Queued, false, false, false, true, false, false, true,
       JobState::Running, false},
      {"a queued job waiting keeps its flag", JobState::Queued, false, true, true, true, false, false, true,
       JobState::Queued, true},
      {"a missing job", JobState::Paused, true, false, false, true, false, true, false, JobState::Paused},
      {"no ticket text", JobState::Paused, true, false, false, false, false, false, false, JobState::Paused},
      {"needs a new link", JobState::Failed, true, false, false, true, true, false, false, JobState::Failed},
      {"running", JobState::Running, true, false, false, true, false, false, false, JobState::Running},
      {"done", JobState::Done, true, false, false, true, false, false, false, JobState::Done},
      {"cancelled", JobState::Cancelled, true, false, false, true, false, false, false, JobState::Cancelled},
  };
  // With a limit of 1, the running job 9 of the at_limit cases takes the one place.
  settings().parallel = 1;
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_started();
    Job target = make_job(5, c.state, 100, c.ticket);
    target.continuing = c.continuing;
    target.needs_new_link = c.needs_new_link;
    // Message and details are filled so that an accepted start can be seen to clear them and a
    // refused one to leave them.
    target.message = "Paused.";
    target.details = "earlier";
    std::vector<Job> jobs = {target};
    if (c.at_limit) jobs.push_back(make_job(9, JobState::Running));
    set_jobs(jobs);

    // Id 6 is never in the table, which makes it the missing job, and job 5 is then checked to be
    // untouched.
    EXPECT_EQ(start_or_queue_job(*state_, c.missing ? 6 : 5, c.force), c.answer);
    const Job after = job(5);
    EXPECT_EQ(after.driven.state, c.after);
    if (!c.answer) {
      EXPECT_EQ(after, target) << "refused: nothing changed";
      EXPECT_TRUE(started().empty());
      continue;
    }
    EXPECT_FALSE(after.message);
    EXPECT_FALSE(after.details);
    if (c.after == JobState::Queued) {
      EXPECT_TRUE(started().empty());
      EXPECT_EQ(after.continuing, c.handed_continuing);
      // Once the place is free, the queued job starts and hands its flag on.
      {
        const std::lock_guard lock(state_->lock);
        // Ending job 9 by hand frees the place. Nothing starts from this change alone, the publish
        // after it picks up the queued job.
        find_job(*state_, 9)->driven.state = JobState::Done;
      }
      publish_jobs(*state_);
      EXPECT_EQ(job(5).driven.state, JobState::Running);
    }
    // Reached by jobs started at once and by those that waited, so the same checks hold for both
    // ways: one start, with the expected flag, which is then cleared on the job.
    ASSERT_EQ(started().size(), 1U);
    EXPECT_EQ(started()[0].id, 5U);
    EXPECT_EQ(started()[0].continuing, c.handed_continuing);
    EXPECT_FALSE(job(5).continuing);
  }
}

// The job's own lanes, the server entries and the settings go in. Out come the lanes and transport
// of the run, each with the word for where it was taken from.
struct LaneCase {
  const char* name;
  uint8_t job_lanes;
  std::vector<ServerSettings> servers;
  uint8_t settings_lanes;
  Transport settings_transport;
  // Expected.
  uint8_t lanes;
  const char* lanes_from;
  const char* word;
  std::optional<Transport> transport;
  const char* transport_from;
};

ServerSettings server(const char* host, uint8_t lanes, Transport transport, bool auto_update) {
  ServerSettings s;
  s.host = host;
  s.lanes = lanes;
  s.transport = transport;
  s.auto_update = auto_update;
  return s;
}

TEST_F(SchedulerTest, SpawnChoosesTheLanesAndTransportOfTheRun) {
  // Lanes come from the first of job, server entry and settings that is not 0, else they are 0
  // from "auto". The transport comes from the server entry unless that is Auto or kept up
  // automatically, then from the settings. In the fourth case the first entry for the host has 0
  // lanes and Auto, and the 7 lanes and Udp of the second are not looked at, so the run gets 0
  // lanes and "auto".
  const std::vector<LaneCase> cases = {
      {"card", 4, {server(kHost, 6, Transport::Tcp, false)}, 2, Transport::Udp, 4, "card", "tcp", Transport::Tcp,
       "server"},
      {"server, host in other case", 0, {server("FILES.Example.com", 6, Transport::Https, false)}, 2,
       Transport::Udp, 6, "server", "https", Transport::Https, "server"},
      {"an automatic entry never gives the transport", 0, {server(kHost, 0, Transport::Udp, true)}, 2,
       Transport::Tcp, 2, "settings", "tcp", Transport::Tcp, "settings"},
      {"only the first matching entry counts", 0,
       {server("Files.example.com", 0, Transport::Auto, false), server(kHost, 7, Transport::Udp, false)}, 0,
       Transport::Auto, 0, "auto", "auto", std::nullopt, ""},
      {"another host's entry", 0, {server("example.com", 5, Transport::Tcp, false)}, 3, Transport::Auto, 3,
       "settings", "auto", std::nullopt, ""},
  };
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_started();
    settings().servers = c.servers;
    settings().lanes = c.settings_lanes;
    settings().transport = c.settings_transport;
    Job paused = make_job(5, JobState::Paused);
    paused.lanes = c.job_lanes;
    // Values of an earlier run have to be replaced at each start. The cases that end in "auto"
    // would show them if they stayed, as they expect no transport and an empty source.
    paused.transport = Transport::Udp;  // the last run's
    paused.transport_from = "server";
    set_jobs({paused});
    ASSERT_TRUE(start_or_queue_job(*state_, 5, true));
    ASSERT_EQ(started().size(), 1U);
    EXPECT_EQ(started()[0].lanes, c.lanes);
    EXPECT_EQ(started()[0].transport, c.word);
    const Job after = job(5);
    EXPECT_EQ(after.lanes_from, c.lanes_from);
    EXPECT_EQ(after.transport, c.transport);
    EXPECT_EQ(after.transport_from, c.transport_from);
    EXPECT_EQ(after.lanes, c.job_lanes) << "the job's own setting is kept";
  }
}

// Hold is expected for a set download whose clashes are not simply replaced, and single_send_check
// for an upload that is not a folder.
struct HoldCase {
  const char* name;
  bool set;
  const char* direction;
  bool folder;
  IfExists if_exists;
  // Expected.
  bool hold;
  bool upload;
  bool single_send_check;
};

TEST_F(SchedulerTest, SpawnHoldsASetDownloadsClashesAndEveryStartEmptiesItsHeldFolder) {
  const std::vector<HoldCase> cases = {
      {"a set download that asks", true, "download", false, IfExists::Ask, true, false, false},
      {"a set download that compares", true, "download", false, IfExists::Compare, true, false, false},
      {"a set download that replaces", true, "download", false, IfExists::Replace, false, false, false},
      {"one file's download", false, "download", false, IfExists::Ask, false, false, false},
      {"a folder upload", false, "upload", true, IfExists::Ask, false, true, false},
      {"one file's upload", false, "upload", false, IfExists::Ask, false, false, true},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_started();
    test::ScratchDir scratch;
    settings().if_exists = c.if_exists;
    Job paused = make_job(5, JobState::Paused);
    // The job saves under this folder. With the ticket's file name "Photos" the set lies in Photos
    // below it, and the held folder inside that.
    paused.local = scratch.path();
    TicketView view = paused.ticket;
    view.set = c.set;
    view.folder = c.folder;
    view.direction = c.direction;
    view.file_name = "Photos";
    paused.set_ticket(view);
    const fs::path held = scratch.path() / "Photos" / ".tarlume-held";
    fs::create_directories(held / "trip");
    // The stream is a temporary, so the file is written and closed at the end of the statement,
    // before the job starts.
    std::ofstream(held / "trip" / "a.jpg") << "kept aside";
    std::ofstream(scratch.path() / "Photos" / "b.jpg") << "already there";
    set_jobs({paused});

    ASSERT_TRUE(start_or_queue_job(*state_, 5, true));
    ASSERT_EQ(started().size(), 1U);
    EXPECT_EQ(started()[0].hold, c.hold);
    EXPECT_EQ(started()[0].upload, c.upload);
    EXPECT_EQ(started()[0].single_send_check, c.single_send_check);
    // A set download's held folder goes with or without hold: it is an earlier run's.
    EXPECT_EQ(fs::exists(held), !c.set);
    EXPECT_TRUE(fs::exists(scratch.path() / "Photos" / "b.jpg")) << "only the held folder goes";
  }
}

TEST_F(SchedulerTest, ARunnerThatCannotStartLeavesTheJobFailedNotRunning) {
  // Takes the place of the hook that runs inline and answers an error instead of a thread, so
  // run_job is never called.
  state_->hooks.spawn_runner = [](std::function<void()>) -> Result<Thread<void>> { return Error::os(EAGAIN); };
  set_jobs({make_job(5, JobState::Paused)});
  // The answer is still true, because the job was accepted. That its runner did not start is told
  // by the job's state and message.
  ASSERT_TRUE(start_or_queue_job(*state_, 5, true));
  EXPECT_TRUE(started().empty());
  const Job after = job(5);
  EXPECT_EQ(after.driven.state, JobState::Failed);
  // Nothing of it had arrived, so nothing is said to be kept.
  EXPECT_EQ(after.message, "The transfer stopped before anything arrived. Choose Retry to try again.");
  EXPECT_EQ(after.details, "cannot start the transfer process: " + Error::os(EAGAIN).text());
  // The handle made for the start is let go, so the failed job does not look as if a run still
  // held it.
  EXPECT_FALSE(after.run);
  EXPECT_TRUE(after.finished_at);
  EXPECT_EQ(after.driven.phase, "");
}

TEST_F(SchedulerTest, EveryRunnerIsAReleasedThreadUntilItEnds) {
  (void)join_released_threads();
  ASSERT_EQ(released_thread_count(), 0U);
  use_threads();
  // Room for all three jobs at once, since the gate is waited on until three runners have arrived.
  settings().parallel = 3;
  set_jobs(queued_ids({1, 2, 3}));
  publish_jobs(*state_);
  // Counting before all three have arrived could miss a runner that is still being started.
  ASSERT_TRUE(gate_.wait_arrived(3));
  EXPECT_EQ(released_thread_count(), 3U) << "held at the gate, every runner is in the registry";
  // The gate has to open before the join, which would otherwise wait for runners that cannot go
  // on.
  gate_.open();
  EXPECT_EQ(join_released_threads(), 3U);
  EXPECT_EQ(released_thread_count(), 0U);
  EXPECT_EQ(started().size(), 3U);
}

TEST_F(SchedulerTest, APauseOrCancelReachesTheRunnersHandle) {
  for (const StopReason code : {kStopPause, kStopCancel}) {
    SCOPED_TRACE(static_cast<int>(code));
    // A new gate for each stop code, because the one of the pass before is already open and would
    // not hold the runner.
    test::Gate gate;
    state_->hooks.run_job = [&](JobStart& start) {
      (void)gate.pass();
      const std::lock_guard lock(mu_);
      started_.push_back(Started{start.id, 0, false, 0, "", false, false, false, start.run, start.run->stop_reason()});
    };
    use_threads();
    clear_started();
    set_jobs({make_job(5, JobState::Paused)});
    ASSERT_TRUE(start_or_queue_job(*state_, 5, true));
    ASSERT_TRUE(gate.wait_arrived(1));
    const std::shared_ptr<RunHandle> run = job(5).run;
    ASSERT_TRUE(run);
    // An empty text changes no phase and just asks whether the run is still going, which it is
    // until the stop.
    EXPECT_TRUE(refresh_job_phase(*state_, 5, ""));
    // No worker process exists in this test, so what counts is that the stop is recorded on the
    // handle. The runner reads it there after the gate opens.
    kill_worker(*run, code);
    // Once a stop is recorded the answer is false and the text is not written, so the phase is
    // still empty at the end.
    EXPECT_FALSE(refresh_job_phase(*state_, 5, "Reading your copy to compare: 10%"));
    gate.open();
    (void)join_released_threads();
    ASSERT_EQ(started().size(), 1U);
    EXPECT_EQ(started()[0].stop_seen, code);
    EXPECT_NE(started()[0].stop_seen, kNoStop);
    EXPECT_EQ(job(5).driven.phase, "");
  }
}

TEST_F(SchedulerTest, RefreshPhaseAnswersLivenessAndPublishesOnlyAChange) {
  set_jobs({make_job(5, JobState::Paused), make_job(6, JobState::Paused)});
  // The inline runner has already returned, but nothing settled the job. It keeps its handle and
  // counts as live for the calls below.
  ASSERT_TRUE(start_or_queue_job(*state_, 5, true));
  // Taken after the start, which publishes too, so the counts below cover just the refresh calls.
  const int before = published();
  EXPECT_TRUE(refresh_job_phase(*state_, 5, ""));
  EXPECT_EQ(published(), before) << "an empty text publishes nothing";
  EXPECT_TRUE(refresh_job_phase(*state_, 5, "Hashing"));
  EXPECT_EQ(job(5).driven.phase, "Hashing");
  EXPECT_EQ(published(), before + 1);
  EXPECT_TRUE(refresh_job_phase(*state_, 5, "Hashing"));
  EXPECT_EQ(published(), before + 1) << "the same text publishes nothing";
  EXPECT_FALSE(refresh_job_phase(*state_, 6, "Hashing")) << "a job without a run";
  EXPECT_FALSE(refresh_job_phase(*state_, 7, "")) << "a missing job";
  // job(5) is a copy, but its handle is shared with the job in the table, so the stop reaches the
  // real run.
  job(5).run->record_stop(kStopCancel);
  EXPECT_FALSE(refresh_job_phase(*state_, 5, "Other"));
  EXPECT_EQ(job(5).driven.phase, "Hashing");
  EXPECT_EQ(published(), before + 1);
}

TEST_F(SchedulerTest, RemoveListedJobsLeavesRunningAndQueuedOnes) {
  test::ScratchDir scratch;
  state_->config_dir = scratch.path();
  // Job 3 has no ticket, so the publish after a removal cannot start it and it stays Queued
  // whatever the limit is.
  set_jobs({make_job(1, JobState::Running), make_job(2, JobState::Done), make_job(3, JobState::Queued, 100, false),
            make_job(4, JobState::Failed), make_job(5, JobState::Paused)});
  // Job 1 is running, job 3 is queued and 42 is not in the table, so of these four just job 2 goes
  // and the answer is 1.
  const std::vector<uint64_t> listed = {1, 2, 3, 42};
  const int before = published();
  EXPECT_EQ(remove_listed_jobs(*state_, listed), 1U);
  std::vector<uint64_t> kept;
  // The kept ids are read from the saved file, which shows that the removal was written to disk as
  // well.
  for (const Job& j : load_transfers(state_->config_dir)) kept.push_back(j.id);
  EXPECT_EQ(kept, (std::vector<uint64_t>{1, 3, 4, 5}));
  EXPECT_EQ(published(), before + 1);
  const std::vector<uint64_t> rest = {4, 5, 1};
  EXPECT_EQ(remove_listed_jobs(*state_, rest), 2U);
  EXPECT_EQ(remove_listed_jobs(*state_, {}), 0U);
  // Three calls and three publishes, the last of them for an empty list.
  EXPECT_EQ(published(), before + 3) << "published also when nothing went";
  kept.clear();
  for (const Job& j : load_transfers(state_->config_dir)) kept.push_back(j.id);
  EXPECT_EQ(kept, (std::vector<uint64_t>{1, 3}));
}

TEST_F(SchedulerTest, TheEndingsLetTheRunGoAndReportTheirOutcome) {
  test::ScratchDir scratch;
  state_->config_dir = scratch.path();
  Job running = make_job(5, JobState::Paused);
  running.details = "earlier";
  // With no ticket text, finishing this job must not report an outcome.
  Job untracked = make_job(6, JobState::Paused, 100, false);
  set_jobs({running, untracked});
  ASSERT_TRUE(start_or_queue_job(*state_, 5, true));
  // Sets a phase, so that the pause below can be seen to clear it.
  set_job_phase(*state_, 5, "Checking the server's copy");

  const FileClash clash{"a/b.txt", 10, 1700000000, 12, "2026-01-01T00:00:00Z", std::nullopt};
  pause_job_waiting(*state_, 5, "tl2:ticket-5", {clash}, {"c.txt"}, "Some files differ.");
  Job after = job(5);
  EXPECT_EQ(after.driven.state, JobState::Paused);
  EXPECT_FALSE(after.run);
  EXPECT_EQ(after.driven.phase, "");
  EXPECT_EQ(after.clashes, std::vector<FileClash>{clash});
  EXPECT_EQ(after.same, std::vector<std::string>{"c.txt"});
  EXPECT_EQ(after.message, "Some files differ.");
  EXPECT_EQ(load_transfers(state_->config_dir).at(0).driven.state, JobState::Paused) << "saved";

  // A job that waits for an answer is Paused, so it can be started again and gets a new run to
  // finish.
  ASSERT_TRUE(start_or_queue_job(*state_, 5, true));
  finish_job_skipped(*state_, 5);
  finish_job_skipped(*state_, 6);  // no ticket text: nothing reported
  after = job(5);
  EXPECT_EQ(after.driven.state, JobState::Done);
  EXPECT_FALSE(after.run);
  EXPECT_EQ(after.verified, true);
  // Nothing was sent, yet the job counts as complete: done is the size from its ticket, 4096, and
  // the ticket's file name is listed as the same.
  EXPECT_EQ(after.driven.done, 4096U);
  EXPECT_FALSE(after.message);
  EXPECT_FALSE(after.details);
  EXPECT_TRUE(after.finished_at);
  EXPECT_EQ(after.same, std::vector<std::string>{"report.pdf"});
  // The pause reports 0 bytes and the skip reports 4096. Job 6 was finished as well but has no
  // line.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"tl2:ticket-5 waiting 0", "tl2:ticket-5 skipped 4096"}));

  EXPECT_FALSE(start_or_queue_job(*state_, 5, false)) << "done: not started again";
  // Job 6 is Done by now through the skip above, and fail_job still sets it to Failed.
  fail_job(*state_, 6, "The transfer stopped.", "reason");
  after = job(6);
  EXPECT_EQ(after.driven.state, JobState::Failed);
  EXPECT_EQ(after.message, "The transfer stopped.");
  EXPECT_EQ(after.details, "reason");
  EXPECT_TRUE(after.finished_at);
  // The saved table keeps the order of set_jobs, so index 1 is job 6.
  EXPECT_EQ(load_transfers(state_->config_dir).at(1).driven.state, JobState::Failed) << "saved";
}

TEST_F(SchedulerTest, AStateWithoutAnOwnerStartsNothingButStillPublishes) {
  // Built directly and not by make_app_state, so no shared pointer owns it. A publish then leaves
  // the queued job alone but still calls the publisher, once.
  AppState alone;
  int published = 0;
  alone.publisher = [&](AppState&) { ++published; };
  alone.jobs = {make_job(1, JobState::Queued)};
  publish_jobs(alone);
  EXPECT_EQ(alone.jobs[0].driven.state, JobState::Queued);
  EXPECT_EQ(published, 1);
}

}  // namespace
}  // namespace tarlume
