// The job commands through the dispatch, in one process: the stand-in worker's "hang"
// as the running jobs' worker, the loopback peer hearing their stop notices, outcome
// notices kept by the fixture, the fake shell's opener.
#include "desktop/app/job_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/job_settle.h"
#include "desktop/jobs/partial_files.h"
#include "desktop/store/settings.h"
#include "receive/route/worker_job.h"
#include "tests/desktop/app/command_fixture.h"
#include "tests/desktop/jobs/notice_peer.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// Fills in only the path and one size. The tests compare paths or check that the list is empty, so
// the 5 itself is never looked at.
FileClash clash(std::string path) {
  FileClash c;
  c.path = std::move(path);
  c.local_bytes = 5;
  return c;
}

class JobCommandTest : public test::CommandTestOn<test::NoticePeerTest> {
 protected:
  void SetUp() override {
    NoticePeerTest::SetUp();
    install_job_commands(ctx_);
    // A real runner launches whatever program this names. The script and the log path reach it
    // through the environment a child process inherits, so they have to be set before the first
    // start.
    state_->exe_path = test::program_path("tarlume-fake-worker");
    ::setenv("TARLUME_FAKE_WORKER_SCRIPT", "hang", 1);
    ::setenv("TARLUME_FAKE_WORKER_JOBS", jobs_log().c_str(), 1);
    fs::create_directories(at("in"));
  }
  void TearDown() override {
    // A failed test may leave a worker hanging: it goes now.
    std::vector<std::shared_ptr<RunHandle>> runs;
    {
      // The handles are copied under the lock and the workers killed after it is released, because
      // a runner settling its job needs the same lock. The shared pointers keep each handle alive
      // even if its job lets go of the run in between.
      const std::lock_guard lock(state_->lock);
      for (const Job& j : state_->jobs) {
        if (j.run) runs.push_back(j.run);
      }
    }
    // Their runners are joined with the released threads.
    for (const auto& run : runs) kill_worker(*run, kStopCancel);
    ::unsetenv("TARLUME_FAKE_WORKER_SCRIPT");
    ::unsetenv("TARLUME_FAKE_WORKER_JOBS");
    CommandTestOn::TearDown();
  }

  fs::path jobs_log() const { return dir_.path() / "worker-jobs"; }
  // The jobs the stand-in worker read, in the order it started.
  std::vector<WorkerJob> worker_jobs() const {
    // Reads the whole log again on each call, one job per line, so callers can poll its size to
    // learn that another worker has started. Before the first worker has written anything the file
    // cannot be opened and the list is empty. A line that does not parse fails the test and is
    // left out.
    std::vector<WorkerJob> out;
    std::ifstream in(jobs_log());
    for (std::string line; std::getline(in, line);) {
      Result<WorkerJob> j = WorkerJob::read(line);
      EXPECT_TRUE(j.ok()) << line;
      if (j.ok()) out.push_back(std::move(*j));
    }
    return out;
  }

  // A one-file download of the peer's ticket into "in", in `state`; no ticket text when
  // `ticket` is false.
  uint64_t add_job(JobState s, bool ticket = true, const std::function<void(Job&)>& change = {}) {
    // The parsed ticket is filled in either way; `ticket` decides only whether the text is kept,
    // and without the text a job cannot be started again.
    Job job;
    const std::string text = ticket_text();
    job.set_ticket(ticket_view(Ticket::parse(text).value()));
    if (ticket) job.ticket_text = text;
    job.local = at("in");
    job.driven.state = s;
    // Runs before the job is in the shared list, so it needs no lock and no runner can see a
    // half-changed job. It can set anything but the id, which is assigned below.
    if (change) change(job);
    const std::lock_guard lock(state_->lock);
    job.id = state_->next_id++;
    state_->jobs.push_back(std::move(job));
    return state_->jobs.back().id;
  }
  // An unknown id reads as a default Job instead of crashing the test, so a check on whether a job
  // still exists has to call copy_job itself.
  Job job(uint64_t id) { return copy_job(*state_, id).value_or(Job{}); }
  // Writes `text` at `path`, making its folders.
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::write_text(path, text);
  }
  // `more` is spliced in just before the closing brace and has to bring its own comma: job_args(7,
  // R"(,"lanes":3)") gives {"job":7,"lanes":3}.
  std::string job_args(uint64_t id, std::string more = "") const {
    return R"({"job":)" + std::to_string(id) + more + "}";
  }

  // The real runner on threads of its own; the publisher then only counts, since a
  // runner may hold the lock while the main thread publishes.
  void real_runners() {
    // With both hooks null the scheduler falls back to its own runner and thread. They stay null
    // for the rest of the test, so checks that rely on started() belong before this call.
    state_->hooks.run_job = nullptr;
    state_->hooks.spawn_runner = nullptr;
    state_->publisher = [this](AppState&) {
      const std::lock_guard lock(mu_);
      ++published_;
    };
  }
  // A download running through the stand-in worker, which has read its job.
  uint64_t running_download() {
    real_runners();
    // Workers started earlier in the test have lines in the log too, so the wait is for growth:
    // with one line there already, it ends at two. Waiting for the line and not for the Running
    // state makes sure there is a process for the next command to stop.
    const size_t before = worker_jobs().size();
    const uint64_t id = add_job(JobState::Queued);
    EXPECT_TRUE(start_or_queue_job(*state_, id, true));
    EXPECT_TRUE(test::wait_until([&] { return worker_jobs().size() > before; })) << "the worker never started";
    return id;
  }
  bool settled(uint64_t id) {
    // A job that was not running to begin with counts as settled at once, so this says nothing
    // about which state it ended in; callers check that next.
    return test::wait_until([&] { return job(id).driven.state != JobState::Running; });
  }
  bool stops_heard(size_t n) {
    // Waits for at least n, so a surplus notice does not hang the wait. The tests then compare the
    // whole list, where a surplus one that has arrived shows up.
    return test::wait_until([&] { return files_.stop_bodies().size() >= n; });
  }
  // Gives the exact text the peer should have recorded: stop_body("paused") is
  // {"lane":7,"reason":"paused"}.
  static std::string stop_body(const char* reason) {
    return std::string(R"({"lane":7,"reason":")") + reason + R"("})";
  }
};

// Pausing a queued job takes effect on the spot and publishes once. A paused job and an unknown id
// get the same null reply but change and publish nothing, which is why the count is still 1
// afterwards. Only the job with a worker goes through a settlement and makes the peer hear a
// notice.
TEST_F(JobCommandTest, PauseQueuesNothingAndStopsARunningJobThroughItsSettlement) {
  const uint64_t queued = add_job(JobState::Queued, false, [](Job& j) { j.message = "Waiting its turn"; });
  EXPECT_EQ(reply("pause", job_args(queued)), reply_null());
  EXPECT_EQ(job(queued).driven.state, JobState::Paused);
  EXPECT_EQ(job(queued).message, std::nullopt);
  EXPECT_EQ(published(), 1);

  const uint64_t paused = add_job(JobState::Paused, true, [](Job& j) { j.message = "kept as it is"; });
  // The whole job is compared, so a change to any field the comparison covers would show, the
  // message included.
  const Job before = job(paused);
  EXPECT_EQ(reply("pause", job_args(paused)), reply_null());
  EXPECT_EQ(job(paused), before);
  EXPECT_EQ(reply("pause", job_args(999)), reply_null());
  EXPECT_EQ(published(), 1);
  EXPECT_TRUE(outcomes().empty());
  EXPECT_TRUE(files_.stop_bodies().empty()) << "a job without a worker was stopped";

  // Comes last because it replaces the hooks and the publisher for the rest of the test.
  const uint64_t running = running_download();
  EXPECT_EQ(reply("pause", job_args(running)), reply_null());
  ASSERT_TRUE(settled(running));
  EXPECT_EQ(job(running).driven.state, JobState::Paused) << job(running).details.value_or("");
  // The settlement has to let go of the run as well; a handle left behind would make the paused
  // job look as if it still had a worker.
  EXPECT_EQ(job(running).run, nullptr);
  ASSERT_TRUE(stops_heard(1));
  EXPECT_EQ(files_.stop_bodies(), Paths{stop_body("paused")});
}

TEST_F(JobCommandTest, CancelEndsQueuedPausedAndDoneJobsEachInItsOwnWay) {
  // A paused one-file download: its three hidden files go and the server hears it.
  const uint64_t paused = add_job(JobState::Paused, true, [](Job& j) { j.driven.done = 5; });
  const auto hidden = partial_file_paths(at("in"), "a.bin");
  for (const fs::path& p : hidden) put(p, "part");
  // A finished file under the ticket's own name belongs to the user. The clean-up has to go by the
  // hidden names alone, or it would delete this one too.
  test::write_text(at("in/a.bin"), "the user's");
  EXPECT_EQ(reply("cancel", job_args(paused)), reply_null());
  EXPECT_EQ(job(paused).driven.state, JobState::Cancelled);
  // The 5 bytes counted as done were in the files just deleted, so the progress goes back to
  // nothing.
  EXPECT_EQ(job(paused).driven.done, 0U);
  for (const fs::path& p : hidden) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(test::read_text(at("in/a.bin")), "the user's");
  ASSERT_TRUE(stops_heard(1));
  EXPECT_EQ(files_.stop_bodies(), Paths{stop_body("canceled")});

  // Queued: the outcome "cancelled" only with a ticket text.
  const uint64_t with_text = add_job(JobState::Queued);
  const uint64_t without = add_job(JobState::Queued, false);
  EXPECT_EQ(reply("cancel", job_args(with_text)), reply_null());
  EXPECT_EQ(reply("cancel", job_args(without)), reply_null());
  EXPECT_EQ(job(with_text).driven.state, JobState::Cancelled);
  EXPECT_EQ(job(without).driven.state, JobState::Cancelled);
  // The paused job cancelled above carries the same ticket text, so a second identical line here
  // would mean that an outcome had been kept for it as well.
  EXPECT_EQ(outcomes(), Paths{ticket_text() + " cancelled 0"});

  // Done: unchanged, yet saved and published.
  const uint64_t done = add_job(JobState::Done, false, [](Job& j) {
    j.message = "finished";
    j.waiting_for_link = true;
  });
  const int publishes = published();
  // Earlier commands may have written this file. With it removed, finding it again below proves
  // that this very cancel saved, although the job's state did not change.
  fs::remove(*state_->config_dir / kTransfersFile);
  EXPECT_EQ(reply("cancel", job_args(done)), reply_null());
  EXPECT_EQ(job(done).driven.state, JobState::Done);
  EXPECT_EQ(job(done).message, "finished");
  // The one thing a cancel clears on a finished job: it no longer waits for a new link, while
  // state and message stay.
  EXPECT_FALSE(job(done).waiting_for_link);
  EXPECT_TRUE(fs::exists(*state_->config_dir / kTransfersFile));
  EXPECT_EQ(published(), publishes + 1);
  EXPECT_EQ(files_.stop_bodies().size(), 1U) << "only the paused job's ticket heard a stop";
}

TEST_F(JobCommandTest, CancelOfAJobRunningWithoutARunDropsTheRunnersLateResult) {
  // Held files being sorted: running, the run already let go.
  const auto old_run = std::make_shared<RunHandle>();
  // Running with a null run means there is no worker to stop, so the cancel has to set the state
  // itself instead of leaving that to a settlement.
  const uint64_t id = add_job(JobState::Running, true, [&](Job& j) { j.run = nullptr; });
  EXPECT_EQ(reply("cancel", job_args(id)), reply_null());
  EXPECT_EQ(job(id).driven.state, JobState::Cancelled);
  Outcome ok;
  ok.ok = true;
  ok.bytes = 10;
  // The late result claims a normal finish with 10 bytes and no stop asked for. Its handle is not
  // the job's current run and the job is no longer running, so it must not overwrite Cancelled or
  // leave a message.
  settle_job_attempt(*state_, id, *old_run, kNoStop, ok, "");
  EXPECT_EQ(job(id).driven.state, JobState::Cancelled);
  EXPECT_EQ(job(id).message, std::nullopt);

  // With a worker: the peer hears "canceled" and the settlement cancels.
  const uint64_t running = running_download();
  // Here a worker exists, so the command only asks for the stop; the state changes when the runner
  // settles, hence the wait.
  EXPECT_EQ(reply("cancel", job_args(running)), reply_null());
  ASSERT_TRUE(settled(running));
  EXPECT_EQ(job(running).driven.state, JobState::Cancelled) << job(running).details.value_or("");
  ASSERT_TRUE(stops_heard(1));
  EXPECT_EQ(files_.stop_bodies(), Paths{stop_body("canceled")});
}

TEST_F(JobCommandTest, StartNowAndResumeSayWhyAJobCannotGoOn) {
  // Without a ticket text there is nothing to start from. start_now answers an unknown id with the
  // same words, whereas resume further down has a reply of its own for a job that is gone.
  const uint64_t no_text = add_job(JobState::Failed, false);
  EXPECT_EQ(reply("start_now", job_args(no_text)), reply_error(std::string(kNeedsNewLink)));
  EXPECT_EQ(reply("start_now", job_args(999)), reply_error(std::string(kNeedsNewLink)));

  // One way for resume to fail to start a job: the pages the job knows, whether it is a receive
  // job, and then the reply, the pages opened and whether the job is left waiting for a new link.
  struct Row {
    const char* name;
    std::optional<std::string> again;
    std::optional<std::string> fallback;
    bool receive;
    bool opener_fails;
    CommandReply expected;
    Paths opened;
    bool waiting;  // for a new link
  };
  // The rows fix the order of choice. `again` wins over the fallback page, a receive job is
  // refused even though it has an `again` page, and a job with no page gets an error naming its
  // file. When the browser does not open, the reply is an error but the job still waits for a
  // link. That row stands last, so no other row runs after the opener was made to fail.
  const Row rows[] = {
      {"fallback page", std::nullopt, "https://h.example/t/1", false, false, reply_null(),
       {"browser https://h.example/t/1"}, true},
      {"again before fallback", "https://h.example/again", "https://h.example/t/1", false, false, reply_null(),
       {"browser https://h.example/again"}, true},
      {"a receive page", "https://h.example/again", std::nullopt, true, false,
       reply_error(std::string(kReopenReceivePage)), {}, false},
      {"no page", std::nullopt, std::nullopt, false, false,
       reply_error("This link cannot be used again. Paste a new link for a.bin below and it continues here."), {},
       false},
      {"opener fails", std::nullopt, "https://h.example/t/1", false, true,
       reply_error("Could not open your browser: no browser here"), {}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t id = add_job(JobState::Paused, false, [&](Job& j) {
      j.again = r.again;
      j.fallback_page = r.fallback;
      if (r.receive) j.driven.receive = Receive{};
    });
    if (r.opener_fails) shell_.fail_opener("no browser here");
    // The shell's list grows over all rows, so only the entries added after this point belong to
    // the row at hand.
    const size_t before = shell_.opened_list().size();
    EXPECT_EQ(reply("resume", job_args(id)), r.expected);
    const Paths opened = shell_.opened_list();
    EXPECT_EQ(Paths(opened.begin() + static_cast<std::ptrdiff_t>(before), opened.end()), r.opened);
    EXPECT_EQ(job(id).waiting_for_link, r.waiting);
    EXPECT_EQ(job(id).driven.state, JobState::Paused);
  }
  EXPECT_EQ(reply("resume", job_args(999)), reply_error(std::string(kJobGone)));
  // None of the refusals, nor the unknown id, may have started anything; the comparison at the end
  // of the test also relies on the list being empty here.
  EXPECT_TRUE(started().empty());

  // A job that can start does, without opening anything.
  const uint64_t startable = add_job(JobState::Paused);
  EXPECT_EQ(reply("resume", job_args(startable)), reply_null());
  EXPECT_EQ(started(), std::vector<uint64_t>{startable});
}

TEST_F(JobCommandTest, UseAutomaticSwitchesWhatHeldTheJobBack) {
  {
    const std::lock_guard lock(state_->lock);
    // The first and third entries name the same host apart from letter case, the second a
    // different one. A change by host has to touch the first match only, so the third keeps Udp.
    // The general transport is set to Https to show that freeing a server leaves it alone.
    state_->settings.servers = {ServerSettings{"LOCAL.test", Transport::Tcp},
                                ServerSettings{"Other.Example", Transport::Tcp},
                                ServerSettings{"local.test", Transport::Udp}};
    state_->settings.transport = Transport::Https;
  }
  // This job has no blocked_by, so there is nothing to switch: the reply is an error, no settings
  // file appears and the job is not started.
  const uint64_t nothing = add_job(JobState::Failed);
  EXPECT_EQ(reply("use_automatic", job_args(nothing)), reply_error(std::string(kNothingHoldsBack)));
  EXPECT_FALSE(fs::exists(*state_->config_dir / kSettingsFileName)) << "saved with nothing changed";
  EXPECT_EQ(reply("use_automatic", job_args(999)), reply_error(std::string(kJobGone)));
  EXPECT_TRUE(started().empty());

  // The saved entry's host in another letter case than the ticket's: the first one.
  const uint64_t by_server = add_job(JobState::Failed, true, [](Job& j) {
    j.blocked_by = "server";
    j.ticket.host = "local.TEST";
  });
  EXPECT_EQ(reply("use_automatic", job_args(by_server)), reply_null());
  // Read back from disk, so this checks what was saved and not just what the running state holds.
  const Settings saved = load_settings(state_->config_dir);
  ASSERT_EQ(saved.servers.size(), 3U);
  EXPECT_EQ(saved.servers[0].transport, Transport::Auto);
  EXPECT_EQ(saved.servers[1].transport, Transport::Tcp);
  EXPECT_EQ(saved.servers[2].transport, Transport::Udp);
  EXPECT_EQ(saved.transport, Transport::Https);
  EXPECT_EQ(started(), std::vector<uint64_t>{by_server});

  // Now the general setting is what blocks, so that is what turns to Auto, both on disk and in
  // memory, before the job starts.
  const uint64_t by_settings = add_job(JobState::Failed, true, [](Job& j) { j.blocked_by = "settings"; });
  EXPECT_EQ(reply("use_automatic", job_args(by_settings)), reply_null());
  EXPECT_EQ(load_settings(state_->config_dir).transport, Transport::Auto);
  EXPECT_EQ(settings().transport, Transport::Auto);
  EXPECT_EQ(started(), (std::vector<uint64_t>{by_server, by_settings}));
}

TEST_F(JobCommandTest, ChangeLanesRestartsARunningJobWithTheNewCount) {
  // A job without a worker just takes the new number and stays paused; there is nothing to
  // restart.
  const uint64_t paused = add_job(JobState::Paused, true, [](Job& j) { j.lanes = 4; });
  EXPECT_EQ(reply("change_lanes", job_args(paused, R"(,"lanes":0)")), reply_null());
  EXPECT_EQ(job(paused).lanes, 0) << "0 is automatic";
  EXPECT_EQ(job(paused).driven.state, JobState::Paused);
  // An unknown id is passed over with a null reply here, unlike resume or use_automatic, which
  // report it.
  EXPECT_EQ(reply("change_lanes", job_args(999, R"(,"lanes":3)")), reply_null());

  const uint64_t id = running_download();
  ASSERT_EQ(worker_jobs().size(), 1U);
  // Counts above the limit are cut down, not refused: 40 becomes 16, both in the job and in what
  // the second worker reads.
  EXPECT_EQ(reply("change_lanes", job_args(id, R"(,"lanes":40)")), reply_null());
  EXPECT_EQ(job(id).lanes, 16);
  ASSERT_TRUE(test::wait_until([&] { return worker_jobs().size() == 2; })) << "no second attempt";
  EXPECT_EQ(worker_jobs().back().lanes, 16U);
  // The second attempt has to be told that it continues, since it follows on from the first one's
  // partial download.
  EXPECT_TRUE(worker_jobs().back().continuing);
  // One copy serves both checks, so the state and the restart flag come from the same moment.
  const Job now = job(id);
  EXPECT_EQ(now.driven.state, JobState::Running);
  EXPECT_FALSE(now.restart_pending);
  ASSERT_TRUE(stops_heard(1));
  // The first worker is stopped with "paused", not "canceled", because the transfer goes on with a
  // new one.
  EXPECT_EQ(files_.stop_bodies(), Paths{stop_body("paused")});

  // The second worker hangs too, so the test ends it here and checks that a cancel after a restart
  // still reaches the current run.
  EXPECT_EQ(reply("cancel", job_args(id)), reply_null());
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(job(id).driven.state, JobState::Cancelled);
}

TEST_F(JobCommandTest, ResolveClashesKeepsOrReplacesAsAnswered) {
  // Keeping the server's file of a one-file upload ends the job.
  const uint64_t upload = add_job(JobState::Paused, true, [](Job& x) {
    // Only the parsed ticket is turned into an upload; the ticket text stays as the peer gave it.
    x.ticket.direction = "upload";
    x.clashes = {clash("a.bin")};
  });
  EXPECT_EQ(reply("resolve_clashes", job_args(upload, R"(,"replace":false)")), reply_null());
  Job j = job(upload);
  EXPECT_EQ(j.driven.state, JobState::Cancelled);
  EXPECT_EQ(j.message, std::string(kKeptOnServer));
  EXPECT_TRUE(j.clashes.empty());
  EXPECT_TRUE(j.finished_at.has_value());
  // Keeping the server's file is noted as "kept", which tells it apart from the "cancelled" a
  // cancel leaves, although both jobs end in the state Cancelled.
  EXPECT_EQ(outcomes(), Paths{ticket_text() + " kept 0"});
  EXPECT_EQ(reply("resolve_clashes", job_args(999, R"(,"replace":true)")), reply_error(std::string(kJobGone)));

  // A folder upload still sending the rest only records the answer.
  const uint64_t sending = add_job(JobState::Running, false, [](Job& x) {
    x.ticket.direction = "upload";
    x.ticket.folder = true;
    x.later = {"P/b", "P/c"};
    // P/b stands in `keep` from an earlier answer and clashes again; P/x is not among the clashes.
    // Answering replace has to move P/b over to `replace`, add P/c there and leave P/x where it
    // is.
    x.keep = {"P/b", "P/x"};
    x.clashes = {clash("P/b"), clash("P/c")};
    // The handle marks the job as still having a run, so the command must not start a second one.
    x.run = std::make_shared<RunHandle>();
  });
  EXPECT_EQ(reply("resolve_clashes", job_args(sending, R"(,"replace":true)")), reply_null());
  j = job(sending);
  EXPECT_EQ(j.replace, (Paths{"P/b", "P/c"}));
  EXPECT_EQ(j.keep, Paths{"P/x"});
  EXPECT_EQ(j.driven.state, JobState::Running);
  EXPECT_TRUE(j.clashes.empty());

  // Keep on a paused folder upload that cannot start again.
  const uint64_t stuck = add_job(JobState::Paused, false, [](Job& x) {
    x.ticket.direction = "upload";
    x.ticket.folder = true;
    // The first pass is done and P/b was to be replaced. The new answer moves it to `keep`, and
    // that is recorded even though the reply is an error because there is no ticket text to go on
    // with.
    x.first_done = true;
    x.later = {"P/b"};
    x.replace = {"P/b"};
    x.clashes = {clash("P/b")};
  });
  EXPECT_EQ(reply("resolve_clashes", job_args(stuck, R"(,"replace":false)")), reply_error(std::string(kOpenLinkAgain)));
  EXPECT_EQ(job(stuck).keep, Paths{"P/b"});
  EXPECT_TRUE(job(stuck).replace.empty());
  EXPECT_TRUE(started().empty());

  // Running at the meeting point of the runner and the clash thread: the replacing run
  // starts.
  const uint64_t meeting = add_job(JobState::Running, true, [](Job& x) {
    // Running as in the case above, but with no run. Nobody else would pick up the answer, so the
    // command has to start the replacing run itself.
    x.ticket.direction = "upload";
    x.ticket.folder = true;
    x.first_done = true;
    x.later = {"P/b"};
    x.clashes = {clash("P/b")};
  });
  EXPECT_EQ(reply("resolve_clashes", job_args(meeting, R"(,"replace":true)")), reply_null());
  EXPECT_EQ(started(), std::vector<uint64_t>{meeting});
  EXPECT_EQ(job(meeting).replace, Paths{"P/b"});
  EXPECT_EQ(job(meeting).driven.state, JobState::Running);
}

TEST_F(JobCommandTest, ReplacingHeldCopiesKeepsTheOnesThatCouldNotMove) {
  const fs::path set = at("in/Set");
  const fs::path held = set / ".tarlume-held";
  put(set / "a.txt", "old a");
  put(set / "sub/b.txt", "old b");
  // In the set, c is a folder with a file in it, while the held c is a plain file. A file cannot
  // be moved over a folder, so this one move fails and the other two succeed.
  put(set / "c/inside.txt", "the user's folder");
  put(held / "a.txt", "new a");
  put(held / "sub/b.txt", "new b");
  put(held / "c", "new c");
  // Shared by two jobs below. The ticket's name "Set" under the job's folder "in" leads to the
  // in/Set laid out above.
  const auto set_job = [](Job& j) {
    j.ticket.set = true;
    j.ticket.file_name = "Set";
    j.clashes = {clash("a.txt"), clash("c"), clash("sub/b.txt")};
  };
  const uint64_t id = add_job(JobState::Paused, false, set_job);
  EXPECT_EQ(reply("resolve_clashes", job_args(id, R"(,"replace":true)")), reply_null());
  const Job j = job(id);
  // A copy that could not move does not hold the job open: it still ends as Done, and the message
  // carries the failure.
  EXPECT_EQ(j.driven.state, JobState::Done);
  ASSERT_TRUE(j.message.has_value());
  // Only the start is compared, up to the last colon; what follows is the reason for the failed
  // move, whose wording is not fixed here.
  EXPECT_TRUE(j.message->starts_with("Tarlume could not replace c: cannot move " + (held / "c").string() + " to " +
                                     (set / "c").string() + ": "))
      << *j.message;
  EXPECT_TRUE(j.finished_at.has_value());
  EXPECT_TRUE(j.clashes.empty());
  EXPECT_TRUE(j.keep.empty());
  EXPECT_EQ(test::read_text(set / "a.txt"), "new a");
  EXPECT_EQ(test::read_text(set / "sub/b.txt"), "new b");
  EXPECT_EQ(test::read_text(set / "c/inside.txt"), "the user's folder");
  EXPECT_EQ(test::read_text(held / "c"), "new c") << "the copy that could not move was thrown away";

  // Keeping the user's files: the held copies go, the paths are recorded.
  put(held / "a.txt", "newer a");
  const uint64_t kept = add_job(JobState::Paused, false, set_job);
  EXPECT_EQ(reply("resolve_clashes", job_args(kept, R"(,"replace":false)")), reply_null());
  EXPECT_EQ(job(kept).driven.state, JobState::Done);
  EXPECT_EQ(job(kept).message, std::nullopt);
  // All three answered paths are recorded, although the first job has already moved the held copy
  // of sub/b.txt into place.
  EXPECT_EQ(job(kept).keep, (Paths{"a.txt", "c", "sub/b.txt"}));
  EXPECT_FALSE(fs::exists(held));
  // The text from the first replacement, not "newer a": the held copy was thrown away without
  // being moved.
  EXPECT_EQ(test::read_text(set / "a.txt"), "new a");

  // Every move made: the held folder goes.
  put(held / "a.txt", "newest a");
  const uint64_t all = add_job(JobState::Paused, false, [](Job& x) {
    x.ticket.set = true;
    x.ticket.file_name = "Set";
    x.clashes = {clash("a.txt")};
  });
  EXPECT_EQ(reply("resolve_clashes", job_args(all, R"(,"replace":true)")), reply_null());
  EXPECT_EQ(job(all).message, std::nullopt);
  EXPECT_EQ(test::read_text(set / "a.txt"), "newest a");
  EXPECT_FALSE(fs::exists(held));
}

// A clash path read back from transfers.json names where a held copy goes: one that
// would reach outside the set's folder moves nothing.
TEST_F(JobCommandTest, AClashPathOutsideTheSetMovesNothing) {
  const fs::path set = at("in/Set");
  const fs::path held = set / ".tarlume-held";
  put(held / "x", "held x");
  put(at("in/outside.txt"), "the user's own");
  // From in/Set, "../outside.txt" is the user's file written above, and "sub/../../outside.txt"
  // comes to the same place. "./x" stays inside the set and even has a held copy, yet it is
  // refused too, so ending up inside is not enough for a path.
  for (const char* path : {"../outside.txt", "/etc/hostname", "sub/../../outside.txt", "./x", ""}) {
    SCOPED_TRACE(path);
    const uint64_t id = add_job(JobState::Paused, false, [path](Job& j) {
      j.ticket.set = true;
      j.ticket.file_name = "Set";
      j.clashes = {clash(path)};
    });
    EXPECT_EQ(reply("resolve_clashes", job_args(id, R"(,"replace":true)")), reply_null());
    ASSERT_TRUE(job(id).message.has_value());
    EXPECT_NE(job(id).message->find("the path leaves the transfer's folder"), std::string::npos) << *job(id).message;
    EXPECT_EQ(test::read_text(at("in/outside.txt")), "the user's own");
    // The refused copy stays in the held folder, so a bad path costs the user nothing that was
    // downloaded.
    EXPECT_EQ(test::read_text(held / "x"), "held x");
  }
}

TEST_F(JobCommandTest, RemoveJobsTakesOnlyFinishedOnes) {
  const uint64_t running = add_job(JobState::Running, false);
  const uint64_t done = add_job(JobState::Done, false);
  const uint64_t failed = add_job(JobState::Failed, false);
  // The reply counts what was really removed. Of the three ids the running job and the unknown 999
  // are skipped without an error, which leaves 1.
  EXPECT_EQ(reply("remove_jobs", R"({"jobs":[)" + std::to_string(running) + "," + std::to_string(done) + ",999]}"),
            reply_number(1));
  EXPECT_TRUE(copy_job(*state_, running).has_value());
  EXPECT_FALSE(copy_job(*state_, done).has_value());
  EXPECT_EQ(reply("remove", job_args(failed)), reply_null());
  EXPECT_FALSE(copy_job(*state_, failed).has_value());
  EXPECT_EQ(reply("remove_jobs", R"({"jobs":[]})"), reply_number(0));
}

TEST_F(JobCommandTest, ShowInFolderRevealsAFinishedFileAndOpensFoldersOtherwise) {
  const std::string in = at("in");
  // `opened` is the line the shell should note: "reveal" with a file to point out, or "folder"
  // with a directory to open.
  struct Row {
    const char* name;
    JobState state;
    const char* direction;
    bool folder;
    std::string local;
    std::string opened;
  };
  // A reveal needs a finished single file. For a download that is the ticket's name a.bin below
  // `local`; for an upload `local` is the file itself, so an unfinished one opens its parent. A
  // byte that is not UTF-8 comes out as U+FFFD, the bytes EF BF BD. The literals are split before
  // the "d" because it would otherwise be read as part of the hex escape.
  const Row rows[] = {
      {"a finished download", JobState::Done, "download", false, in, "reveal " + in + "/a.bin"},
      {"a running download", JobState::Running, "download", false, in, "folder " + in},
      {"a finished one-file upload", JobState::Done, "upload", false, in + "/f.txt", "reveal " + in + "/f.txt"},
      {"a paused one-file upload", JobState::Paused, "upload", false, in + "/f.txt", "folder " + in},
      {"a finished folder upload", JobState::Done, "upload", true, in, "folder " + in},
      {"a name that is not UTF-8", JobState::Running, "download", false, in + "/b\xff" "d",
       "folder " + in + "/b\xEF\xBF\xBD" "d"},
      {"a one-file upload without a parent", JobState::Failed, "upload", false, "f.txt", "folder "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t id = add_job(r.state, false, [&](Job& j) {
      j.ticket.direction = r.direction;
      j.ticket.folder = r.folder;
      j.local = r.local;
    });
    EXPECT_EQ(reply("show_in_folder", job_args(id)), reply_null());
    ASSERT_FALSE(shell_.opened_list().empty());
    // Earlier rows have left their lines in the list, so only the last one counts.
    EXPECT_EQ(shell_.opened_list().back(), r.opened);
  }
  EXPECT_EQ(reply("show_in_folder", job_args(999)), reply_error(std::string(kJobGone)));
  // No file manager answered and the folder would not open either, after the reply:
  // the notice line says so.
  shell_.fail_reveal_late("no application is registered for directories");
  {
    const std::lock_guard lock(state_->lock);
    EXPECT_EQ(state_->notice, "Could not open the folder: no application is registered for directories");
  }
  // Now the failure is known before the command answers, so it goes into the reply instead of the
  // notice.
  shell_.fail_opener("no file manager");
  const uint64_t id = add_job(JobState::Done, false);
  EXPECT_EQ(reply("show_in_folder", job_args(id)), reply_error("Could not open the folder: no file manager"));
}

}  // namespace
}  // namespace tarlume
