/*
 * Checks the job runner's decisions without a working worker or server: the helper functions for
 * percentages, times, paths and questions, the steps run_job takes before a worker starts, and the
 * sorting of held files. The fixture puts a running job straight into the shared table and hands
 * back a matching JobStart, which a test adjusts before calling run_job. For held files the job's
 * run is dropped first, since sort_held_files settles a job that is still marked running but has
 * no run. Results are read back as copies from the table.
 */
#include "desktop/jobs/job_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/jobs/job_scheduler.h"
#include "engine/ticket/ticket.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace job_runner_test {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes exactly as given, which the size and comparison checks depend on.
  std::ofstream(path, std::ios::binary) << text;
}

std::string ticket_text(const std::string& direction) {
  Ticket t;
  t.v = 2;
  t.h = "files.example.com";
  t.p = 4000;
  t.i = {1};
  t.s = "secret";
  t.d = direction;
  t.n = "Photos";
  t.b = 10;
  return canonical_ticket_text(t);
}

// The worker path names no existing file and the client hook refuses each request, so a test can
// get no further than the runner's own decisions.
class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    state_->exe_path = scratch_.path() / "no-such-worker";
    state_->publisher = [](AppState&) {};
    state_->hooks.make_server_client = [this](AppState&, const std::string& origin) -> Result<ServerClient> {
      // Recorded before the refusal, so asked_ shows that a question was attempted even though it
      // gets no answer.
      asked_.push_back(origin);
      return Error::msg("no server in this test");
    };
  }

  // A running job of `direction` with its run, in the table, and the start of its run.
  JobStart start_of(uint64_t id, const std::string& direction) {
    Job job;
    job.id = id;
    job.ticket_text = ticket_text(direction);
    Result<Ticket> t = Ticket::parse(*job.ticket_text);
    job.set_ticket(ticket_view(t.value()));
    job.local = scratch_.path();
    job.driven.state = JobState::Running;
    job.run = std::make_shared<RunHandle>();
    {
      const std::lock_guard lock(state_->lock);
      state_->jobs.push_back(job);
    }
    JobStart s;
    s.state = state_;
    s.run = job.run;
    s.id = id;
    s.ticket_text = *job.ticket_text;
    s.job = job;
    return s;
  }
  Job job(uint64_t id) { return copy_job(*state_, id).value_or(Job{}); }

  // A settled folder download with held files: running, no run.
  void settled_with_held(uint64_t id) {
    (void)start_of(id, "download");
    const std::lock_guard lock(state_->lock);
    // Without its run the job looks like one whose attempt has ended; a job with a run counts as
    // started again and is left alone.
    find_job(*state_, id)->run.reset();
  }

  test::ScratchDir scratch_;
  std::shared_ptr<AppState> state_ = make_app_state();
  std::vector<std::string> asked_;
};

// Covers the edges: a total of 0 counts as complete, and 1 of 3 is rounded down to 33.
TEST(RunnerPartsTest, PercentsTimesAndPaths) {
  EXPECT_EQ(whole_percent(5, 0), 100U);
  EXPECT_EQ(whole_percent(1, 3), 33U);
  // UINT64_MAX / 2 times 100 does not fit in 64 bits; the product stops at UINT64_MAX, and
  // dividing that by the same total gives 1.
  EXPECT_EQ(whole_percent(UINT64_MAX / 2, UINT64_MAX), 1U) << "the product is held, then divided";
  // The highest nanosecond part accepted; it is dropped, not rounded up. One more, a full second,
  // is refused below, as are negative seconds.
  EXPECT_EQ(time_from_parts(1'700'000'000, 999'999'999), 1'700'000'000U);
  EXPECT_EQ(time_from_parts(-1, 0), std::nullopt);
  EXPECT_EQ(time_from_parts(5, 1'000'000'000), std::nullopt);
  Job job;
  job.local = "/home/a/in";
  job.ticket.file_name = "Photos";
  EXPECT_EQ(held_folder_path(job), fs::path("/home/a/in/Photos/.tarlume-held"));
}

TEST(RunnerPartsTest, TheQuestionFollowsWhatTheServerToldOfItsCopy) {
  const std::string tail = "cannot tell whether the files are identical. Send yours and replace it, or keep the server's?";
  const std::string different =
      "The server already has a different file with this name. Replace it, or keep the server's?";
  struct Case {
    std::optional<uint64_t> bytes;
    std::optional<std::string> checksum;
    std::optional<std::string> unavailable;
    std::string question;
  };
  // The local size is 10 throughout. A size of 11 proves a difference even without a checksum,
  // while an equal size without one proves nothing and brings in the reason. A checksum without a
  // size does not settle it either, and an unknown or absent reason gives the sentence without an
  // explanation.
  const std::vector<Case> cases = {
      {10, "ab", std::nullopt, different},
      {11, std::nullopt, "disabled", different},
      {10, std::nullopt, "disabled", "This server has file comparison turned off, so Tarlume " + tail},
      {std::nullopt, "ab", "unavailable",
       "The server could not create a checksum for its copy, so Tarlume " + tail},
      {std::nullopt, std::nullopt, "notStored",
       "The server does not have a checksum for its copy and is not set to create one, so Tarlume " + tail},
      {std::nullopt, std::nullopt, "other", "Tarlume " + tail},
      {std::nullopt, std::nullopt, std::nullopt, "Tarlume " + tail},
  };
  for (const Case& c : cases) {
    RemoteFile r;
    r.bytes = c.bytes;
    r.checksum = c.checksum;
    r.checksum_unavailable = c.unavailable;
    EXPECT_EQ(server_copy_question(r, 10), c.question);
  }
  EXPECT_EQ(held_clash_message(3),
            "Everything else is in the folder. It already has different files with 3 of these names. Replace them "
            "with the new ones, or keep yours?");
}

// The lists folder is derived from config_dir and stays unset without one; the other values pass
// unchanged from the start into the worker's job.
TEST_F(RunnerTest, TheWorkerGetsListsOnlyWithAConfigurationFolder) {
  JobStart s = start_of(1, "upload");
  s.lanes = 3;
  s.transport = "tcp";
  EXPECT_EQ(worker_job_of(*state_, s, {"a"}).lists, std::nullopt);
  state_->config_dir = scratch_.path() / "config";
  const WorkerJob w = worker_job_of(*state_, s, {"a"});
  EXPECT_EQ(w.lists, scratch_.path() / "config" / "lists");
  EXPECT_EQ(w.skip, std::vector<std::string>{"a"});
  EXPECT_EQ(w.lanes, 3U);
  EXPECT_EQ(w.transport, "tcp");
  EXPECT_EQ(w.ticket, s.ticket_text);
}

TEST_F(RunnerTest, ARefusedServerVersionFailsTheJobBeforeAnything) {
  state_->hooks.check_server_version = [](AppState&, const std::string&) -> std::optional<std::string> {
    return "files.example.com runs a version too old for this Tarlume Desktop.";
  };
  JobStart s = start_of(2, "upload");
  // Turned on so that the empty asked_ means something: the check would have asked the server had
  // the version not been refused first.
  s.single_send_check = true;
  run_job(s);
  EXPECT_EQ(job(2).driven.state, JobState::Failed);
  EXPECT_EQ(job(2).message, "files.example.com runs a version too old for this Tarlume Desktop.");
  EXPECT_EQ(job(2).details, std::nullopt);
  EXPECT_TRUE(asked_.empty()) << "no server question";
}

// The stop is already recorded when run_job begins, yet the single-send check still runs and asks
// once in the last case. The stop takes effect after the check and before the worker.
TEST_F(RunnerTest, AJobStoppedBeforeTheAttemptIsSettledWithoutAWorker) {
  struct Case {
    const char* name;
    IfExists mode;
    bool in_replace;
    bool asks;
  };
  write_file(scratch_.path() / "file.bin", "0123456789");
  for (const Case& c : {Case{"replace asks nothing", IfExists::Replace, false, false},
                        Case{"a name in replace asks nothing", IfExists::Ask, true, false},
                        Case{"ask asks the server", IfExists::Ask, false, true}}) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    state_->settings.if_exists = c.mode;
    JobStart s = start_of(3, "upload");
    s.single_send_check = true;
    // Changed only in the start's copy, as is replace below, so the check must be reading s.job
    // and not the table.
    s.job.local = scratch_.path() / "file.bin";
    if (c.in_replace) s.job.replace = {s.job.ticket.file_name};
    s.run->record_stop(kStopPause);
    run_job(s);
    EXPECT_EQ(asked_.size(), c.asks ? 1U : 0U);
    EXPECT_EQ(job(3).driven.state, JobState::Paused) << "paused, no worker start";
    EXPECT_FALSE(job(3).run);
    const std::lock_guard lock(state_->lock);
    // Each round uses id 3 again, so the old entry has to go or a lookup by id could find it
    // instead.
    state_->jobs.clear();
  }
}

TEST_F(RunnerTest, HeldFilesAllIdenticalEndTheJobDoneAndTheFolderGone) {
  state_->settings.if_exists = IfExists::Compare;
  settled_with_held(4);
  const Job j = job(4);
  const fs::path dest = j.local / j.ticket.file_name;
  // Created out of order, so the sorted list expected below does not come from the order of
  // writing.
  for (const std::string name : {"b/2.jpg", "a.jpg"}) {
    write_file(dest / name, "same " + name);
    write_file(held_folder_path(j) / name, "same " + name);
  }
  sort_held_files(*state_, 4);
  const Job after = job(4);
  EXPECT_EQ(after.driven.state, JobState::Done);
  EXPECT_TRUE(after.finished_at);
  EXPECT_EQ(after.same, (std::vector<std::string>{"a.jpg", "b/2.jpg"}));
  EXPECT_TRUE(after.clashes.empty());
  EXPECT_FALSE(fs::exists(held_folder_path(j)));
}

// With Ask, all three names clash, even a.jpg with equal bytes. With Compare, a.jpg moves to the
// same list, and b.jpg and c.jpg remain.
TEST_F(RunnerTest, HeldFilesThatDifferOrAreNotComparedAreClashes) {
  for (const IfExists mode : {IfExists::Ask, IfExists::Compare}) {
    state_->settings.if_exists = mode;
    settled_with_held(5);
    const Job j = job(5);
    const fs::path dest = j.local / j.ticket.file_name;
    write_file(dest / "a.jpg", "same");
    write_file(held_folder_path(j) / "a.jpg", "same");
    write_file(dest / "b.jpg", "ours");
    write_file(held_folder_path(j) / "b.jpg", "theirs!");
    write_file(held_folder_path(j) / "c.jpg", "new");  // the existing one went meanwhile
    sort_held_files(*state_, 5);
    const Job after = job(5);
    EXPECT_EQ(after.driven.state, JobState::Paused);
    std::vector<std::string> paths;
    for (const FileClash& c : after.clashes) paths.push_back(c.path);
    if (mode == IfExists::Ask) {
      EXPECT_EQ(paths, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"})) << "ask compares nothing";
      EXPECT_EQ(after.message, held_clash_message(3));
    } else {
      EXPECT_EQ(paths, (std::vector<std::string>{"b.jpg", "c.jpg"}));
      EXPECT_EQ(after.same, std::vector<std::string>{"a.jpg"});
      EXPECT_EQ(after.message, held_clash_message(2));
    }
    ASSERT_EQ(after.clashes.size(), paths.size());
    // Sorted last, this is c.jpg, which has no local file: its size is 0 and its time unset. The
    // remote size is that of the held copy, 3 bytes for "new".
    const FileClash& gone = after.clashes.back();
    EXPECT_EQ(gone.local_bytes, 0U);
    EXPECT_EQ(gone.local_modified, std::nullopt);
    EXPECT_EQ(gone.remote_bytes, 3U);
    EXPECT_TRUE(fs::exists(held_folder_path(j))) << "kept for the answer";
    // Removes the held folder too, since it lies inside the destination, and so gives the next
    // mode a clean start.
    fs::remove_all(dest);
    const std::lock_guard lock(state_->lock);
    state_->jobs.clear();
  }
}

// A job that was cancelled or started again must keep its newer state. The held file would make a
// clash under Ask, so applying the result anyway would show as a pause.
TEST_F(RunnerTest, TheHeldFilesResultLeavesAJobChangedMeanwhile) {
  state_->settings.if_exists = IfExists::Ask;
  for (const JobState meanwhile : {JobState::Cancelled, JobState::Running}) {
    settled_with_held(6);
    const Job j = job(6);
    write_file(held_folder_path(j) / "a.jpg", "x");
    {
      const std::lock_guard lock(state_->lock);
      Job* now = find_job(*state_, 6);
      now->driven.state = meanwhile;
      // The settled job is already Running, so the state alone would change nothing here; the new
      // run is what marks it as started again.
      if (meanwhile == JobState::Running) now->run = std::make_shared<RunHandle>();  // started again
    }
    const Job before = job(6);
    sort_held_files(*state_, 6);
    // Compares the whole job, so a stray message, clash or finish time would fail as well as a
    // changed state.
    EXPECT_EQ(job(6), before);
    fs::remove_all(j.local / j.ticket.file_name);
    const std::lock_guard lock(state_->lock);
    state_->jobs.clear();
  }
}

}  // namespace job_runner_test
}  // namespace tarlume
