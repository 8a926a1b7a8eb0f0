/*
 * Checks how running workers are stopped: one at a time with stop_job_worker, all together with
 * stop_all_at_exit, and, for jobs read back from disk, how pause_interrupted_job rewrites their
 * state. Real processes are killed, but time comes from a fake clock whose on_sleep callback lets
 * a test look around, or wait for another thread, in the middle of a poll. The peer behind files_
 * receives the stop notices, and its gate can hold back the answers. A test that closes the gate
 * has to open it before join_released_threads, because a held notice keeps its thread alive.
 */
#include "desktop/jobs/job_stop.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "tests/desktop/jobs/notice_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::kMs;

constexpr uint64_t kSecond = 1000 * kMs;

// Whether the process `pid` can no longer run: gone, a zombie, or SIGKILL pending.
bool killed(pid_t pid) {
  // Once a thread has taken the kill off its pending set it is on its way out (the
  // kernel's PF_EXITING, the ninth field of stat) but not yet a zombie: on a loaded
  // machine the notice can come in that moment.
  constexpr unsigned long kExiting = 0x4;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means the process has already been reaped.
  if (!stat) return true;
  const std::string fields((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain spaces or a closing parenthesis, so counting starts
  // after the last one. On an empty read rfind gives npos, npos + 1 wraps to 0, and substr still
  // gets a valid start.
  std::istringstream after_name(fields.substr(fields.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 7; ++i) after_name >> field;  // state, ppid, pgrp, session, tty, tpgid, flags
  // If the text ended too early the stream has failed, and the flags are not parsed; the status
  // file below decides instead.
  if (after_name && (std::stoul(field) & kExiting) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0 && (line.find('Z') != std::string::npos || line.find('X') != std::string::npos)) {
      return true;
    }
    // SigPnd lists signals pending for the thread and ShdPnd those pending for the whole process.
    // Both labels are seven characters long, so one substr(7) serves either.
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      // The mask is hexadecimal and signal n is bit n - 1: SIGKILL is 9, so its bit is 0x100.
      if (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGKILL - 1))) return true;
    }
  }
  return false;
}

// Counts the saves of one file in a folder: each is a rename onto its name.
class SaveCounter {
 public:
  // Non-blocking, so that saves() ends when the queue is empty instead of waiting for another
  // event. Only renames after construction are seen, so the counter has to exist before the code
  // it watches runs.
  SaveCounter(const std::filesystem::path& dir, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_MOVED_TO), 0);
  }
  // Reading empties the queue: a second call would count only the saves made since the first.
  size_t saves() const {
    size_t n = 0;
    // Aligned because the bytes are read in place as inotify_event.
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // The name is present only when len is above zero. It is padded with zero bytes, so it is
        // compared as a C string and not by len.
        if (e->len > 0 && name_ == e->name) ++n;
        // Events vary in size: the header is followed by len bytes of name, and the next event
        // starts right after them.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

class JobStopTest : public test::NoticePeerTest {
 protected:
  test::FakeClock clock_;
};

TEST_F(JobStopTest, AHeldNoticeGetsTwoSecondsOfPollsThenTheWorkerIsKilledWhileItWaits) {
  // With the gate closed the notice gets no answer, so only the time limit can end the wait.
  files_.stop_gate().close();
  test::HangingRun job;
  const pid_t pid = job.placed();
  // Without a real process the checks with killed would say nothing about the worker.
  ASSERT_GT(pid, 0);
  clock_.keep_sleep_lengths();
  std::atomic<bool> named{false};
  std::atomic<size_t> dead_at_sleep{0};
  clock_.on_sleep([&](uint64_t slept) {
    if (slept == kStopperPollNs) {
      // The stopper (this thread) and the notice, which the peer holds.
      named = test::threads_named({"tarlume-stopper"}) == 1 && files_.stop_gate().wait_for_waiting(1, 20'000) &&
              test::threads_named({"tarlume-stop"}) == 1;
    }
    // Counts the polls that began with the worker already dead. It must stay at 0, since the
    // worker is to be killed only after the last poll.
    if (killed(pid)) ++dead_at_sleep;
  });
  stop_job_worker(job.run, kStopPause, ticket_text(), clock_.clock());

  const std::vector<test::StubTable::Settled> settled = job.ended();
  ASSERT_EQ(settled.size(), 1U);
  EXPECT_EQ(settled[0].stop, kStopPause);
  EXPECT_FALSE(settled[0].outcome);
  // Two seconds in 80 polls is 25 ms each. Comparing the whole list also rules out sleeps of any
  // other length.
  EXPECT_EQ(clock_.sleep_lengths(), std::vector<uint64_t>(80, kStopperPollNs));
  EXPECT_EQ(dead_at_sleep.load(), 0U);
  EXPECT_TRUE(named.load());
  // Killed while the notice still waits for its answer.
  EXPECT_EQ(files_.stop_gate().waiting(), 1U);
  EXPECT_EQ(test::threads_named({"tarlume-stop"}), 1U);
  EXPECT_EQ(files_.stop_bodies(), std::vector<std::string>{R"({"lane":7,"reason":"paused"})"});
}

// The opposite of the held case: the callback keeps the stopper inside its first poll until the
// notice thread has ended, so the next look finds nothing to wait for.
TEST_F(JobStopTest, AnAnsweredNoticeLetsTheKillComeAtTheNextPoll) {
  test::HangingRun job;
  ASSERT_GT(job.placed(), 0);
  clock_.on_sleep([&](uint64_t slept) {
    if (slept != kStopperPollNs) return;
    // Held here until the notice has had its answer and ended.
    EXPECT_TRUE(test::wait_until([&] { return files_.stop_bodies().size() == 1; }));
    EXPECT_TRUE(test::no_threads_named({"tarlume-stop"}));
  });
  stop_job_worker(job.run, kStopPause, ticket_text(), clock_.clock());

  const std::vector<test::StubTable::Settled> settled = job.ended();
  ASSERT_EQ(settled.size(), 1U);
  EXPECT_EQ(settled[0].stop, kStopPause);
  // No sleep at all is also right, when the answer comes before the first poll.
  EXPECT_LE(clock_.sleeps(), 1U);
  EXPECT_LT(clock_.slept_ns(), kStopNoticeGraceNs);
  EXPECT_EQ(files_.stop_bodies(), std::vector<std::string>{R"({"lane":7,"reason":"paused"})"});
}

TEST_F(JobStopTest, EachStopSaysItsWordAndAJobWithoutTicketTextIsKilledWithoutAWait) {
  struct Case {
    const char* name;
    StopReason reason;
    bool ticket;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"cancel", kStopCancel, true, {R"({"lane":7,"reason":"canceled"})"}},
      {"no ticket text", kStopPause, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock for each case, so the count of sleeps starts from zero.
    test::FakeClock clock;
    // The peer keeps the bodies of all cases, so each one looks only at those added after this
    // point.
    const size_t before = files_.stop_bodies().size();
    test::HangingRun job;
    ASSERT_GT(job.placed(), 0);
    stop_job_worker(job.run, c.reason, c.ticket ? std::optional(ticket_text()) : std::nullopt, clock.clock());
    const std::vector<test::StubTable::Settled> settled = job.ended();
    ASSERT_EQ(settled.size(), 1U);
    EXPECT_EQ(settled[0].stop, c.reason);
    join_released_threads();  // the stopper and the notice, before the clock goes
    const std::vector<std::string> all = files_.stop_bodies();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()), c.bodies);
    if (!c.ticket) {
      // Without ticket text there is no notice to send, hence nothing to wait for before the kill.
      EXPECT_EQ(clock.sleeps(), 0U);
    }
  }
}

TEST_F(JobStopTest, AHundredHeldStopsLeaveNoThreadOnceTheirAnswersGo) {
  files_.stop_gate().close();
  std::vector<std::shared_ptr<RunHandle>> runs;
  for (int i = 0; i < 100; ++i) {
    // Handles with no process behind them: the stopper has to cope with a run whose worker was
    // never placed.
    runs.push_back(std::make_shared<RunHandle>());
    stop_job_worker(runs.back(), kStopPause, ticket_text(), clock_.clock());
  }
  // Opened before the join, which would otherwise wait on notices that are still held.
  files_.stop_gate().open();
  join_released_threads();
  EXPECT_EQ(released_thread_count(), 0U);
  for (const std::shared_ptr<RunHandle>& run : runs) EXPECT_EQ(run->stop_reason(), kStopPause);
  EXPECT_TRUE(test::no_threads_named({"tarlume-stop", "tarlume-stopper"}));
}

// A table of two running jobs (their workers `a` and `b`), one queued and one done, each
// with a rate, a phase and a message.
std::vector<Job> quit_table(const std::string& ticket, test::HangingRun& a, test::HangingRun& b) {
  std::vector<Job> jobs(4);
  const JobState states[] = {JobState::Running, JobState::Running, JobState::Queued, JobState::Done};
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].id = i + 1;
    jobs[i].driven.state = states[i];
    jobs[i].driven.rate_bps = 5e6;
    jobs[i].driven.phase = "moving";
    jobs[i].ticket_text = ticket;
    jobs[i].message = "as it was";
  }
  // Only the running jobs get a handle. The queued one has no worker to kill and still has to end
  // up paused.
  jobs[0].run = a.run;
  jobs[1].run = b.run;
  return jobs;
}

TEST_F(JobStopTest, QuittingKillsFirstPausesEveryJobSavesOnceAndGivesTheNoticesTwoSecondsInAll) {
  struct Case {
    const char* name;
    bool held;
  };
  for (const Case c : {Case{"held", true}, Case{"answered", false}}) {
    SCOPED_TRACE(c.name);
    test::ScratchDir config;
    test::FakeClock clock;
    clock.keep_sleep_lengths();
    test::HangingRun a;
    test::HangingRun b;
    const pid_t pids[] = {a.placed(), b.placed()};
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    std::shared_ptr<AppState> state = make_app_state();
    state->config_dir = config.path();
    state->jobs = quit_table(ticket_text(), a, b);
    // Created after the table is filled and before the quit, so it sees just the saves of the quit
    // itself.
    SaveCounter saves(config.path(), "transfers.json");
    std::atomic<int> alive_at_notice{0};
    // Runs as each notice reaches the peer and counts the workers still alive then. A total of 0
    // proves that the kills come before the notices.
    files_.on_stop([&] {
      for (const pid_t pid : pids) alive_at_notice += killed(pid) ? 0 : 1;
    });
    if (c.held) files_.stop_gate().close();
    const size_t before = files_.stop_bodies().size();
    clock.on_sleep([&](uint64_t slept) {
      if (c.held || slept != kExitPollNs) return;
      // Held until both notices have had their answers and ended.
      EXPECT_TRUE(test::wait_until([&] { return files_.stop_bodies().size() == before + 2; }));
      EXPECT_TRUE(test::no_threads_named({"tarlume-stop"}));
    });

    stop_all_at_exit(*state, clock.clock());

    if (c.held) {
      // 100 polls of 20 ms make two seconds for both notices together; a wait for each job in turn
      // would double the list.
      EXPECT_EQ(clock.sleep_lengths(), std::vector<uint64_t>(100, kExitPollNs));
    } else {
      EXPECT_LE(clock.sleeps(), 1U);
      EXPECT_LT(clock.slept_ns(), kStopNoticeGraceNs);
    }
    EXPECT_EQ(a.ended().size(), 1U);
    EXPECT_EQ(b.ended().size(), 1U);
    // In the held case both notices are still waiting after the quit has returned, so the quit did
    // not depend on their answers.
    EXPECT_TRUE(files_.stop_gate().wait_for_waiting(c.held ? 2 : 0, 20'000));
    files_.stop_gate().open();
    join_released_threads();
    // The callback refers to pids and alive_at_notice, which end with this pass of the loop, so it
    // is removed before they go.
    files_.on_stop(nullptr);
    const std::vector<std::string> bodies = files_.stop_bodies();
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + static_cast<ptrdiff_t>(before), bodies.end()),
              std::vector<std::string>(2, R"({"lane":7,"reason":"paused"})"));
    EXPECT_EQ(alive_at_notice.load(), 0);
    // Both running jobs and the queued one change state, yet the file is replaced only once.
    EXPECT_EQ(saves.saves(), 1U);
    // The exit handler runs it again after `quit` did: nothing is left to stop or tell.
    stop_all_at_exit(*state, clock.clock());
    join_released_threads();
    EXPECT_EQ(files_.stop_bodies().size(), bodies.size());

    const std::string copying(kClosedWhileCopying);
    const std::string queued(kClosedWhileQueued);
    // The sentence depends on the state before the quit. The finished job keeps its state and
    // message, but the checks below expect its rate and phase to be cleared like the others'.
    const std::vector<std::pair<JobState, std::string>> want = {
        {JobState::Paused, copying}, {JobState::Paused, copying}, {JobState::Paused, queued}, {JobState::Done, "as it was"}};
    const std::vector<Job> saved = load_transfers(config.path());
    ASSERT_EQ(saved.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const Job& job = state->jobs[i];
      EXPECT_EQ(job.driven.state, want[i].first) << i;
      EXPECT_EQ(job.message, want[i].second) << i;
      EXPECT_EQ(job.driven.rate_bps, 0) << i;
      EXPECT_EQ(job.driven.phase, "") << i;
      EXPECT_FALSE(job.run) << i;
      EXPECT_EQ(saved[i].driven.state, want[i].first) << i;
      EXPECT_EQ(saved[i].message, want[i].second) << i;
    }
  }
}

TEST(PauseInterruptedJobTest, AStoredRunningOrQueuedJobComesBackPausedWithItsSentence) {
  struct Case {
    JobState stored;
    JobState want;
    std::string message;
  };
  const Case cases[] = {
      {JobState::Running, JobState::Paused, std::string(kClosedWhileCopying)},
      {JobState::Queued, JobState::Paused, std::string(kClosedWhileQueued)},
      {JobState::Paused, JobState::Paused, "stored"},
      {JobState::Done, JobState::Done, "stored"},
      {JobState::Failed, JobState::Failed, "stored"},
      {JobState::Cancelled, JobState::Cancelled, "stored"},
  };
  std::vector<Job> stored;
  for (const Case& c : cases) {
    Job job;
    job.id = stored.size() + 1;
    job.driven.state = c.stored;
    job.driven.rate_bps = 8e6;
    job.driven.phase = "checking";
    job.message = "stored";
    stored.push_back(std::move(job));
  }
  test::ScratchDir config;
  // The jobs go through the file first, because a job that was interrupted is met in the form
  // load_transfers returns.
  save_transfers(config.path(), stored);
  std::vector<Job> read = load_transfers(config.path());
  ASSERT_EQ(read.size(), std::size(cases));
  for (size_t i = 0; i < read.size(); ++i) {
    pause_interrupted_job(read[i]);
    EXPECT_EQ(read[i].driven.state, cases[i].want) << i;
    EXPECT_EQ(read[i].message, cases[i].message) << i;
    // Expected for all six jobs, including those whose state and message stay as stored: a rate or
    // phase has no meaning without a worker.
    EXPECT_EQ(read[i].driven.rate_bps, 0) << i;
    EXPECT_EQ(read[i].driven.phase, "") << i;
  }
}

}  // namespace
}  // namespace tarlume
