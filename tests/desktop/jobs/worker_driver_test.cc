/*
 * Checks how a transfer worker's output becomes the state of a job. The first group feeds
 * ready-made lines to apply_worker_line with hand-picked nanosecond times, so rates, counts and
 * phases are checked without a process. The second runs drive_transfer_worker, mostly with the
 * fake worker, whose script is named by the job's ticket text, and reads back what StubTable
 * recorded: published copies, phases, the settlement and closed pages. Stops are tried both before
 * the child is placed and, from the publish callback, while it runs. The last two tests cover the
 * pipe drain and the command alone.
 */
#include "desktop/jobs/worker_driver.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "tests/desktop/jobs/stub_job_table.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

constexpr uint64_t kJob = test::kStubJob;
using test::job_of;
using test::running_job;
using test::StubTable;
// The weight of a new sample in the smoothed rate: 100e6 followed by 200e6 gives 100e6 + 100e6 *
// 0.18127, about 118.1e6.
constexpr double kAlpha = 0.18126924692201818;

// Lines as the readers give them.
WorkerStatus live(uint64_t bytes, double rate, WorkerPhase phase = WorkerPhase::Moving,
                  std::optional<uint8_t> pct = std::nullopt) {
  return WorkerStatus{std::nullopt, bytes, rate, pct, false, phase};
}
// The phase stays Moving although the line is final, so the "Finishing" expected of it below must
// come from the final flag and not from the phase.
WorkerStatus final_line(uint64_t bytes, std::optional<double> elapsed) {
  return WorkerStatus{elapsed, bytes, 0, std::nullopt, true, WorkerPhase::Moving};
}

TEST(WorkerDriverLinesTest, RouteStepReusedAndLanesLinesSetTheirFields) {
  DrivenJob job = running_job();
  // The step and the pending mark are set beforehand so that the lines which clear them have
  // something to clear.
  job.step = Step{"compare", 1, 2};
  job.lanes_pending = true;
  EXPECT_TRUE(apply_worker_line(job, RouteLine{"udp", false, 3}, 0));
  EXPECT_EQ(job.route, "udp");
  EXPECT_EQ(job.https_beside, 3);
  // A new route drops the step that was under way.
  EXPECT_FALSE(job.step);
  EXPECT_TRUE(apply_worker_line(job, RouteLine{"https", true, 0}, 0));
  EXPECT_TRUE(job.checking);
  EXPECT_EQ(job.https_beside, 0);
  EXPECT_TRUE(apply_worker_line(job, StepLine{Step{"reuse", 4, 8}}, 0));
  EXPECT_EQ(job.step, (Step{"reuse", 4, 8}));
  // A step line without a step clears the current one.
  EXPECT_TRUE(apply_worker_line(job, StepLine{}, 0));
  EXPECT_FALSE(job.step);
  EXPECT_TRUE(apply_worker_line(job, LanesLine{8, "history:1.2Gb/s"}, 0));
  EXPECT_EQ(job.lanes_running, 8);
  EXPECT_EQ(job.lanes_why, "history:1.2Gb/s");
  EXPECT_FALSE(job.lanes_pending);
  // False tells the caller that the line did not touch the job. The driver hands a note's sentence
  // to set_phase instead of publishing for it.
  EXPECT_FALSE(apply_worker_line(job, NoteLine{"Hi", "tarlume: hi"}, 0));
  EXPECT_FALSE(apply_worker_line(job, OtherLine{"x"}, 0));

  // A reused count of a job not begun starts its counts afresh; later it only raises done.
  job.moved_secs = 3;
  // Done is still 0 here, which is what marks the job as not begun.
  job.moved_bytes = 30;
  EXPECT_TRUE(apply_worker_line(job, ReusedLine{1000}, 0));
  EXPECT_EQ(job.reused, 1000U);
  EXPECT_EQ(job.done, 1000U);
  EXPECT_EQ(job.moved_secs, 0);
  EXPECT_EQ(job.moved_bytes, 0U);
  job.moved_bytes = 5;
  // Done is 1000 by now, so a count of 10 neither lowers it nor clears the 5 moved bytes.
  EXPECT_TRUE(apply_worker_line(job, ReusedLine{10}, 0));
  EXPECT_EQ(job.done, 1000U);
  EXPECT_EQ(job.moved_bytes, 5U);
}

TEST(WorkerDriverLinesTest, AStatusLineChangesOnlyARunningJob) {
  DrivenJob job = running_job();
  job.state = JobState::Paused;
  // Comparing with a full copy catches a change in the attempt's counts as well as in the visible
  // fields.
  const DrivenJob before = job;
  EXPECT_FALSE(apply_worker_line(job, live(100, 1e6), 5));
  EXPECT_EQ(job, before);
}

TEST(WorkerDriverLinesTest, AnAttemptCountsItsTimeAndBytesOnceFromItsFirstStatusLine) {
  DrivenJob job = running_job(9000);
  // A resumed job: 5000 of 9000 bytes were there before this attempt, moved in 2 seconds.
  job.done = 5000;
  job.moved_secs = 2;
  job.moved_bytes = 5000;
  EXPECT_TRUE(apply_worker_line(job, live(6000, 1e6), 100));
  EXPECT_EQ(job.attempt.started_ns, 100U);
  // The attempt starts from what was done before its first line, not from the 6000 that line
  // reports; the final count is taken from here.
  EXPECT_EQ(job.attempt.start_bytes, 5000U);
  EXPECT_EQ(job.attempt.last_sample_bytes, 6000U);
  EXPECT_EQ(job.moved_bytes, 5000U);  // kept: done was not 0
  EXPECT_TRUE(apply_worker_line(job, final_line(9000, 10.0), 200));
  // The attempt adds 9000 - 5000 = 4000 bytes to the 5000 moved earlier, and its 10 seconds to the
  // 2.
  EXPECT_EQ(job.moved_bytes, 9000U);
  EXPECT_EQ(job.moved_secs, 12);
  EXPECT_TRUE(job.attempt.counted);
  EXPECT_EQ(job.attempt.last_sample_ns, 200U);
  // A final line may be drawn again. Once the attempt is counted, repeats add nothing, and the
  // last sample stays at 200 rather than moving to 300.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(apply_worker_line(job, final_line(9000, 10.0), 300));
  EXPECT_EQ(job.moved_bytes, 9000U);
  EXPECT_EQ(job.moved_secs, 12);
  EXPECT_EQ(job.attempt.last_sample_ns, 200U);

  // A final line without a time counts nothing.
  DrivenJob fresh = running_job(9000);
  fresh.moved_secs = 4;
  EXPECT_TRUE(apply_worker_line(fresh, final_line(9216, std::nullopt), 1));
  EXPECT_EQ(fresh.moved_secs, 0);  // done was 0: a new start
  EXPECT_FALSE(fresh.attempt.counted);
}

// The final line's size is rounded to its unit: within that rounding the ticket's exact
// size stands for it, otherwise what arrived is the size, whatever the ticket said.
TEST(WorkerDriverLinesTest, AFinishedJobsSizeIsWhatArrived) {
  // A shown 9216 against a ticket of 9000 passes as rounding, as does 2097152 against 2139095, so
  // the ticket's figure is kept. A shown 10 against 9000 does not, and neither does anything
  // against a ticket size of 0 or UINT64_MAX, so the shown figure wins.
  const struct {
    uint64_t ticket;
    uint64_t shown;
    uint64_t done;
  } cases[] = {
      {9000, 9216, 9000},                     // "9.0 KiB"
      {4194304, 4194304, 4194304},            // "4.0 MiB"
      {2139095, 2097152, 2139095},            // 2.04 MiB shown as "2.0 MiB"
      {9000, 10, 10},                         // less arrived than the ticket said
      {10, 9000, 9000},                       // more arrived
      {UINT64_MAX, 4194304, 4194304},         // a size no file has
      {0, 4194304, 4194304},                  // no size known
  };
  for (const auto& c : cases) {
    DrivenJob job = running_job(c.ticket);
    EXPECT_TRUE(apply_worker_line(job, final_line(c.shown, 1.0), 1));
    EXPECT_EQ(job.done, c.done) << c.ticket << " " << c.shown;
  }
}

// A server that stops sending while the line keeps drawing a falling rate: once nothing
// has arrived for five seconds of the attempt the card shows no rate (so no time left)
// and says the server is not answering; the next bytes bring the rate back.
TEST(WorkerDriverLinesTest, NothingArrivingForFiveSecondsShowsNoRate) {
  constexpr uint64_t kS = 1'000'000'000;
  DrivenJob job = running_job();
  // The first bytes arrive at 10 s, which starts the five seconds of silence that run out at 15 s.
  EXPECT_TRUE(apply_worker_line(job, live(100, 100e6), 10 * kS));
  // One nanosecond short of the limit the rate is still shown, even though no byte has come since.
  EXPECT_TRUE(apply_worker_line(job, live(100, 50e6), 15 * kS - 1));
  EXPECT_GT(job.rate_bps, 0);
  EXPECT_EQ(job.phase, "");
  const uint64_t carried = job.carried_bps;
  // Exactly five seconds already counts as silence.
  EXPECT_TRUE(apply_worker_line(job, live(100, 40e6), 15 * kS));
  EXPECT_EQ(job.rate_bps, 0);
  EXPECT_EQ(job.phase, "The server is not answering");
  EXPECT_EQ(job.carried_bps, carried);  // what it carried while it moved
  EXPECT_TRUE(apply_worker_line(job, live(200, 30e6), 16 * kS));
  // The rate was 0, so the new sample is taken whole instead of being smoothed against the rate
  // from before the silence.
  EXPECT_EQ(job.rate_bps, 30e6);
  EXPECT_EQ(job.phase, "");
}

TEST(WorkerDriverLinesTest, RateStepAndPhaseFollowTheStatusLine) {
  DrivenJob job = running_job();
  EXPECT_TRUE(apply_worker_line(job, live(100, 100e6), 1));
  // There is no earlier rate to smooth against, so the first sample is taken as it is.
  EXPECT_EQ(job.rate_bps, 100e6);
  EXPECT_TRUE(apply_worker_line(job, live(200, 200e6), 2));
  EXPECT_DOUBLE_EQ(job.rate_bps, 100e6 + 100e6 * kAlpha);
  // The carried rate is a whole number with the fraction cut off: 118126924.69 becomes 118126924,
  // where rounding would give 118126925.
  EXPECT_EQ(job.carried_bps, 118126924U);
  EXPECT_EQ(job.phase, "");

  struct Case {
    WorkerStatus line;
    std::optional<Step> step;
    std::string phase;
  };
  // A percentage becomes a step out of 100. Without one the step is 0 of 0, a stage whose progress
  // is not known.
  const std::vector<Case> cases = {
      {live(1, 5, WorkerPhase::Checking, 42), Step{"verify", 42, 100}, "Verifying"},
      {live(1, 5, WorkerPhase::Checking), Step{"verify", 0, 0}, "Verifying"},
      {live(1, 5, WorkerPhase::Writing), Step{"settle", 0, 0}, "Writing to disk"},
      {live(1, 5, WorkerPhase::Closing), std::nullopt, "Finishing"},
      {final_line(1, 3.0), std::nullopt, "Finishing"},
  };
  for (const Case& c : cases) {
    DrivenJob j = running_job();
    // Both rates start at 7 so the test can tell them apart: a line that moves no data zeroes the
    // shown rate but leaves the carried one.
    j.rate_bps = 7;
    j.carried_bps = 7;
    // A left-over step must be replaced, or cleared when the new phase has none, as in the closing
    // case.
    j.step = Step{"compare", 1, 2};
    EXPECT_TRUE(apply_worker_line(j, c.line, 1));
    EXPECT_EQ(j.step, c.step) << c.phase;
    EXPECT_EQ(j.phase, c.phase);
    EXPECT_EQ(j.rate_bps, 0);
    EXPECT_EQ(j.carried_bps, 7U);  // kept from the moving lines
  }
}

TEST(WorkerDriverTest, AWorkersLinesDriveTheJobAndItsOutcomeSettlesIt) {
  StubTable table(running_job(4 << 20));
  RunHandle run;
  test::FakeClock clock;
  const std::optional<std::string> blake3 =
      drive_transfer_worker(table, kJob, run, job_of("lines"), clock.clock());
  // The return value is the digest from the worker's successful outcome; the failed and missing
  // outcomes below give none.
  EXPECT_EQ(blake3, "ab12");
  ASSERT_EQ(table.settled.size(), 1U);
  EXPECT_EQ(table.settled[0].run, &run) << "the settlement names the run that ended";
  EXPECT_EQ(table.settled[0].stop, kNoStop);
  ASSERT_TRUE(table.settled[0].outcome);
  EXPECT_EQ(table.settled[0].outcome->bytes, 4U << 20);
  EXPECT_EQ(table.settled[0].details, "tarlume: all  done (for now)\nsomething else");
  // The note reaches the job through set_phase, which the stub keeps apart from the published
  // copies. That is why the last copy still says "Finishing" while the job ends with "All done".
  EXPECT_EQ(table.phases, std::vector<std::string>{"All done"});

  const DrivenJob job = table.job();
  // The status lines were stamped by the clock given.
  EXPECT_EQ(job.attempt.started_ns, clock.now_ns());
  EXPECT_EQ(job.attempt.last_sample_ns, clock.now_ns());
  EXPECT_EQ(job.route, "udp");
  EXPECT_EQ(job.https_beside, 2);
  EXPECT_EQ(job.lanes_running, 4);
  EXPECT_EQ(job.lanes_why, "history");
  EXPECT_EQ(job.reused, 100U);
  EXPECT_EQ(job.done, 4U << 20);
  EXPECT_EQ(job.moved_secs, 10);
  // The 100 reused bytes were on disk already and do not count as moved, though they are part of
  // done.
  EXPECT_EQ(job.moved_bytes, (4U << 20) - 100);
  EXPECT_EQ(job.rate_bps, 0);
  EXPECT_EQ(job.phase, "All done");
  // route, lanes, step, reused, two live lines and the final line were each published.
  ASSERT_EQ(table.published.size(), 7U);
  EXPECT_EQ(table.published[2].step, (Step{"compare", 5, 10}));
  EXPECT_EQ(table.published[4].done, 1U << 20);
  EXPECT_EQ(table.published[4].rate_bps, 100e6);
  EXPECT_EQ(table.published[5].done, 2U << 20);
  EXPECT_DOUBLE_EQ(table.published[5].rate_bps, 100e6 + 100e6 * kAlpha);
  EXPECT_EQ(table.published[6].phase, "Finishing");
}

TEST(WorkerDriverTest, AJobGoneFromTheTableIsStillSettled) {
  // With no job, the stub's apply answers false and its publish records nothing, so the settlement
  // is the only trace of the run.
  StubTable table(std::nullopt);
  RunHandle run;
  EXPECT_EQ(drive_transfer_worker(table, kJob, run, job_of("lines")), "ab12");
  EXPECT_TRUE(table.published.empty());
  ASSERT_EQ(table.settled.size(), 1U);
  ASSERT_TRUE(table.settled[0].outcome);
  EXPECT_TRUE(table.settled[0].outcome->ok);
}

TEST(WorkerDriverTest, TheOutcomeIsTheFirstLineThatReadsAndNoneWithoutOne) {
  StubTable two(running_job());
  RunHandle run;
  // The outcome that was read is a failure, so there is no digest to return.
  EXPECT_EQ(drive_transfer_worker(two, kJob, run, job_of("two")), std::nullopt);
  ASSERT_EQ(two.settled.size(), 1U);
  ASSERT_TRUE(two.settled[0].outcome);
  EXPECT_EQ(two.settled[0].outcome->error, "first");

  StubTable none(running_job());
  RunHandle run2;
  EXPECT_EQ(drive_transfer_worker(none, kJob, run2, job_of("none")), std::nullopt);
  ASSERT_EQ(none.settled.size(), 1U);
  // Without an outcome line the run is still settled once, and the worker's last words in the
  // details are all there is to explain it.
  EXPECT_FALSE(none.settled[0].outcome);
  EXPECT_EQ(none.settled[0].details, "tarlume: the far side went away\nlast words");
}

TEST(WorkerDriverTest, AWorkerThatCannotStartSettlesWithTheSystemsReason) {
  // The failed start is turned into an outcome of its own, so the job ends the same way as after a
  // worker's failure.
  StubTable table(running_job(), "/nonexistent/tarlume");
  RunHandle run;
  EXPECT_EQ(drive_transfer_worker(table, kJob, run, job_of("lines")), std::nullopt);
  ASSERT_EQ(table.settled.size(), 1U);
  ASSERT_TRUE(table.settled[0].outcome);
  EXPECT_EQ(table.settled[0].outcome->line(),
            failure_outcome("cannot start the transfer process: No such file or directory").line());
  EXPECT_EQ(table.settled[0].details, "");
  EXPECT_TRUE(table.published.empty());
}

TEST(WorkerDriverTest, AJobThatCannotBeWrittenReachesTheWorkerAsAnEmptyInput) {
  StubTable table(running_job());
  RunHandle run;
  WorkerJob job = job_of("lines");
  // The byte 0xff is not valid UTF-8, so the job cannot be written as JSON. The error expected
  // below is the worker's own complaint about an empty input.
  job.local = std::string("/in\xff");
  EXPECT_EQ(drive_transfer_worker(table, kJob, run, job), std::nullopt);
  ASSERT_EQ(table.settled.size(), 1U);
  ASSERT_TRUE(table.settled[0].outcome);
  EXPECT_EQ(table.settled[0].outcome->error, "the job is not readable: EOF while parsing a value at line 1 column 0");
}

TEST(WorkerDriverTest, AWorkerThatLeavesWithoutReadingItsJobLeavesTheWindowRunning) {
  // /bin/true reads nothing: a job larger than a pipe holds meets a closed pipe, whose
  // SIGPIPE would end this process.
  StubTable table(running_job(), "/bin/true");
  RunHandle run;
  WorkerJob job = job_of("lines");
  // Twenty thousand paths of 36 characters make at least 720000 bytes, far above the 64 KiB a
  // Linux pipe holds by default, so the write cannot finish before the reader is gone.
  job.items.assign(20000, std::filesystem::path("/a/rather/long/path/to/a/chosen/file"));
  EXPECT_EQ(drive_transfer_worker(table, kJob, run, job), std::nullopt);
  ASSERT_EQ(table.settled.size(), 1U);
  EXPECT_FALSE(table.settled[0].outcome);
}

TEST(WorkerDriverTest, AWorkerHoldsNoDescriptorButItsThreePipes) {
  // A descriptor this process would hand on if the child did not close it.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Below 3 the descriptor would be replaced by one of the child's own pipes, and the test would
  // prove nothing.
  ASSERT_GE(leaky, 3);
  StubTable table(running_job());
  RunHandle run;
  (void)drive_transfer_worker(table, kJob, run, job_of("fds"));
  ::close(leaky);
  ASSERT_EQ(table.settled.size(), 1U);
  ASSERT_TRUE(table.settled[0].outcome);
  // The script reports what it finds open as its error text: three pipes and no trace of the
  // descriptor opened above.
  EXPECT_EQ(table.settled[0].outcome->error, "0:pipe 1:pipe 2:pipe");
}

// Asks the running kernel by opening a process descriptor on this very process, so no child is
// needed. The raw system call is used, and any failure counts as not supported.
bool have_pidfd() {
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

TEST(WorkerDriverTest, AStopKillsTheWorkerThroughItsProcessDescriptor) {
  if (!have_pidfd()) GTEST_SKIP() << "no process descriptors on this kernel";
  StubTable table(running_job());
  RunHandle run;
  // The stub calls this on the driver's own thread after letting go of its lock, while the worker
  // is placed in the run and hanging.
  table.on_publish = [&] {
    // Without its pid, only the process descriptor can reach the child.
    pid_t pid = -1;
    // The pid is swapped for -1 and put back after the kill. A failed assertion here leaves only
    // the callback, not the test.
    ASSERT_TRUE(run.with_child([&](ChildProcess& c) { pid = std::exchange(c.pid, -1); }));
    kill_worker(run, 3);
    (void)run.with_child([&](ChildProcess& c) { c.pid = pid; });
  };
  EXPECT_EQ(drive_transfer_worker(table, kJob, run, job_of("hang")), std::nullopt);
  ASSERT_EQ(table.settled.size(), 1U);
  EXPECT_EQ(table.settled[0].stop, 3);
  EXPECT_FALSE(table.settled[0].outcome);
  EXPECT_TRUE(run.stop_flag().load());
  // The driver has taken the child out of the run by the time it returns, so a later stop finds
  // nothing to signal.
  EXPECT_FALSE(run.take_child());
}

TEST(WorkerDriverTest, AStopKillsByPidWhenTheProcessDescriptorIsRefused) {
  StubTable table(running_job());
  RunHandle run;
  table.on_publish = [&] {
    // A descriptor that is no process descriptor: the kernel refuses the signal on it.
    ASSERT_TRUE(run.with_child([](ChildProcess& c) { c.pidfd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }));
    // The child's pid is untouched, so when the signal through the descriptor is refused,
    // kill_worker can still reach it that way.
    kill_worker(run, 4);
  };
  EXPECT_EQ(drive_transfer_worker(table, kJob, run, job_of("hang")), std::nullopt);
  ASSERT_EQ(table.settled.size(), 1U);
  EXPECT_EQ(table.settled[0].stop, 4);
  EXPECT_FALSE(table.settled[0].outcome);
}

TEST(WorkerDriverTest, AStopRecordedBeforeTheWorkerIsPlacedKillsItOnceItIs) {
  StubTable table(running_job());
  RunHandle run;
  // There is no child to signal yet, so the stop is only noted. The driver has to look for it once
  // the worker is placed, or the hanging script would run on.
  run.record_stop(5);
  EXPECT_EQ(drive_transfer_worker(table, kJob, run, job_of("hang")), std::nullopt);
  ASSERT_EQ(table.settled.size(), 1U);
  EXPECT_EQ(table.settled[0].stop, 5);
  EXPECT_FALSE(table.settled[0].outcome);
}

TEST(WorkerDriverTest, ADoneSendToAReceivePageIsClosedWithTheRunsStop) {
  DrivenJob page_send = running_job();
  page_send.receive.emplace();
  page_send.receive->origin = "https://example.test";
  page_send.receive->upload_token = "tok";
  page_send.receive->stage = kReceiveSending;
  StubTable table(page_send);
  RunHandle run;
  EXPECT_EQ(drive_transfer_worker(table, kJob, run, job_of("lines")), "ab12");
  // The stub adds " stopped" when the flag it is given is set; its absence shows that the run was
  // not stopped.
  EXPECT_EQ(table.closed, std::vector<std::string>{"https://example.test tok"});
  EXPECT_EQ(table.job().receive->stage, "finishing");
  // The new stage must also be published, or the window would go on showing the sending stage.
  EXPECT_EQ(table.published.back().receive->stage, "finishing");

  // Not done (the worker failed), or no token: nothing to close.
  StubTable failed(page_send);
  RunHandle run2;
  (void)drive_transfer_worker(failed, kJob, run2, job_of("two"));
  EXPECT_TRUE(failed.closed.empty());
  // The tables hold their own copies of the job, so changing this one does not reach those built
  // before.
  page_send.receive->upload_token.reset();
  StubTable tokenless(page_send);
  RunHandle run3;
  (void)drive_transfer_worker(tokenless, kJob, run3, job_of("lines"));
  EXPECT_TRUE(tokenless.closed.empty());
  // With nothing to close, the stage stays where it was even though the worker succeeded.
  EXPECT_EQ(tokenless.job().receive->stage, "sending");
}

TEST(WorkerDriverTest, TheDrainKeepsUtf8TextOnly) {
  // One bad byte drops the whole text, so "a" followed by 0xff gives an empty string and not "a".
  for (const auto& [bytes, text] : std::vector<std::pair<std::string, std::string>>{
           {"abc\n", "abc\n"}, {"a\xff", ""}, {"", ""}}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The bytes fit in the pipe, so one write on this same thread cannot block. The write end is
    // closed before the drain, which reads until the end of the input.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    EXPECT_EQ(drain_pipe_thread(UniqueFd(fds[0])), text);
  }
}

TEST(WorkerDriverTest, TheCommandNamesTheTrustedFolderOrLeavesTheNameOut) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::optional<std::filesystem::path> folder;
    Env env;
    std::vector<std::string> unset;
  };
  // An empty path is treated like no folder. In both cases the name is listed as unset, because
  // otherwise the child could inherit a value from this process's environment.
  const Case cases[] = {
      {"/home/u/.config/com.tarlume.desktop", {{"TARLUME_TRUSTED_FOLDER", "/home/u/.config/com.tarlume.desktop"}}, {}},
      {std::nullopt, {}, {"TARLUME_TRUSTED_FOLDER"}},
      {std::filesystem::path(), {}, {"TARLUME_TRUSTED_FOLDER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder ? c.folder->string() : "none");
    const ChildSpec spec = transfer_worker_command("/opt/tarlume/tarlume", c.folder);
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"/opt/tarlume/tarlume", "--transfer-worker"}));
    EXPECT_EQ(spec.in, ChildIo::Pipe);
    EXPECT_EQ(spec.out, ChildIo::Pipe);
    EXPECT_EQ(spec.err, ChildIo::Pipe);
    EXPECT_EQ(spec.env, c.env);
    EXPECT_EQ(spec.unset, c.unset);
  }
}

}  // namespace
}  // namespace tarlume
