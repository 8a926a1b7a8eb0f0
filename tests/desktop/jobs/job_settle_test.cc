/*
 * Checks what settle_job_attempt does to a job in the table once a worker's run has ended. Most
 * tests build a job with running_job, pass it with a stop reason and an optional outcome to
 * SettleTest::settle, and inspect the copy left in the table. The fixture's hooks record job ids
 * instead of starting workers or touching files, and its publisher counts publications. Many tests
 * loop over cases inside one fixture, so recorders, saved files and settings from one case are
 * still there in the next unless the loop clears them or compares with an earlier count.
 */
#include "desktop/jobs/job_settle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/jobs/job_scheduler.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace job_settle_test {

namespace fs = std::filesystem;

constexpr const char* kHost = "files.example.com";
// The shift is done in int, where 1048576 fits, and then widened. Products such as 300 * kMiB are
// therefore computed in 64 bits.
constexpr uint64_t kMiB = 1 << 20;
// Long and distinctive, so that a search for it in a job's details cannot match by chance.
constexpr const char* kSecret = "s3cr3t-keying-material-0123456789";

// The web port decides how the server is named in sentences: 0 gives the bare host, 8443 gives
// host and port.
Ticket make_ticket(const std::string& direction, uint16_t web_port) {
  Ticket t;
  t.v = 2;
  t.h = kHost;
  t.w = web_port;
  t.p = 4000;
  t.i = {1};
  t.s = kSecret;
  t.d = direction;
  t.n = "report.pdf";
  t.b = 4096;
  return t;
}

// What varies between test jobs. The defaults give a download from a server named without a port;
// set is written over whatever ticket_view worked out.
struct Made {
  std::string direction = "download";
  uint16_t web_port = 0;
  bool set = false;
};

// Fills in the rate, phase and step on purpose: settlement has to clear them, and a check for
// empty values would prove nothing on a job that never had any. driven.done is left alone, so a
// test that needs "something arrived" sets it itself.
Job running_job(uint64_t id, const Made& m = {}) {
  const Ticket t = make_ticket(m.direction, m.web_port);
  Job job;
  job.id = id;
  job.started_at = 100;
  job.ticket_text = canonical_ticket_text(t);
  TicketView view = ticket_view(t);
  view.set = m.set;
  job.set_ticket(view);
  job.driven.state = JobState::Running;
  job.driven.phase = "Verifying";
  job.driven.rate_bps = 5e6;
  job.driven.step = Step{"verify", 1, 2};
  // A new handle for each job, because settlement compares handles to tell whether the run that
  // ended is still the job's run.
  job.run = std::make_shared<RunHandle>();
  return job;
}

// Leaves ok at its default and sets only what the choice of sentence depends on: the raw text and
// the no_answer flag.
Outcome failed(std::string error, bool no_answer = false) {
  Outcome o;
  o.error = std::move(error);
  o.no_answer = no_answer;
  return o;
}

// The two seconds are the divisor in the speed checks: 64 MiB in 2 s is 67108864 * 8 / 2 =
// 268435456 bits per second.
Outcome ok_outcome(uint64_t bytes, std::optional<bool> verified = true) {
  Outcome o;
  o.ok = true;
  o.verified = verified;
  o.bytes = bytes;
  o.seconds = 2;
  return o;
}

class SettleTest : public testing::Test {
 protected:
  void SetUp() override {
    state_->config_dir = scratch_.path() / "config";
    fs::create_directories(*state_->config_dir);
    // Publishing has to happen after the table's lock is released, so the probe takes the lock and
    // gives it straight back. When the probe fails, ASSERT_TRUE leaves the lambda and that
    // publication is not counted.
    state_->publisher = [this](AppState& s) {
      ASSERT_TRUE(s.lock.try_lock()) << "published with the lock held";
      s.lock.unlock();
      const std::lock_guard lock(mu_);
      ++published_;
    };
    // Stands in for starting a worker. The job keeps the run handle it was given, so a restart
    // shows up both as an id in starts_ and as a job with a run.
    state_->hooks.run_job = [this](JobStart& start) {
      const std::lock_guard lock(mu_);
      starts_.push_back(start.id);
    };
    state_->hooks.clean_partial_files = [this](const Job& job) { cleaned_.push_back(job.id); };
    state_->hooks.relist_job_files = [this](Job& job) { relisted_.push_back(job.id); };
    // The tests read starts_ as soon as settle returns, without waiting, so a start has to be
    // recorded by then.
    test::run_runners_inline(*state_);
  }

  // Puts `job` in the table and settles its run.
  Job settle(Job job, StopReason stop, const std::optional<Outcome>& outcome, const std::string& notes = "") {
    // Copied before the job is moved into the table, since the move empties job.run. The copy also
    // keeps the handle alive for the call below while settlement drops the job's own reference.
    const std::shared_ptr<RunHandle> run = job.run;
    const uint64_t id = job.id;
    {
      // The inner scope ends before settlement begins: the publisher's check fails if the lock is
      // still held at that point.
      const std::lock_guard lock(state_->lock);
      // Replaces the whole table, so a job settled earlier in the same test is gone.
      state_->jobs = {std::move(job)};
    }
    settle_job_attempt(*state_, id, *run, stop, outcome, notes);
    // If the job has left the table, the caller gets an empty Job and its checks run on that
    // instead of on an empty optional.
    return copy_job(*state_, id).value_or(Job{});
  }

  fs::path transfers() const { return *state_->config_dir / "transfers.json"; }
  int published() {
    const std::lock_guard lock(mu_);
    return published_;
  }

  test::ScratchDir scratch_;
  std::shared_ptr<AppState> state_ = make_app_state();
  std::mutex mu_;
  int published_ = 0;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> cleaned_;
  std::vector<uint64_t> relisted_;
};

// What the worker left behind: no outcome at all, an outcome that reports failure, or one that
// reports success.
enum class Ending { Absent, NotOk, Ok };

// An ok outcome beats any stop: a pause that arrives after the last byte still ends in Done.
// Without one, the stop decides between Cancelled and Paused, and with no stop the job is Failed.
// A cancel or pause drops the message but leaves details as they were; notes reach details only
// when there is neither a stop nor an outcome. Partial files are cleaned up for a cancelled job
// alone.
TEST_F(SettleTest, TheStopAndTheOutcomeChooseTheNextState) {
  const std::string lost = "The connection to files.example.com was lost. What arrived is kept; Retry continues from there.";
  const std::string unexpected = "The transfer stopped unexpectedly. What arrived is kept; Retry continues from there.";
  struct Case {
    const char* name;
    StopReason stop;
    Ending ending;
    std::string notes;
    JobState state;
    std::optional<std::string> message;
    std::optional<std::string> details;
    bool cleaned;
  };
  const std::vector<Case> cases = {
      {"cancel, no outcome", kStopCancel, Ending::Absent, "n", JobState::Cancelled, std::nullopt, "old", true},
      {"cancel, failed", kStopCancel, Ending::NotOk, "n", JobState::Cancelled, std::nullopt, "old", true},
      {"cancel ignored by an ok outcome", kStopCancel, Ending::Ok, "n", JobState::Done, std::nullopt, std::nullopt,
       false},
      {"pause, no outcome", kStopPause, Ending::Absent, "n", JobState::Paused, std::nullopt, "old", false},
      {"pause, failed", kStopPause, Ending::NotOk, "n", JobState::Paused, std::nullopt, "old", false},
      {"pause ignored by an ok outcome", kStopPause, Ending::Ok, "n", JobState::Done, std::nullopt, std::nullopt,
       false},
      {"no outcome keeps the notes", kNoStop, Ending::Absent, "tarlume: a\nb", JobState::Failed, unexpected,
       "tarlume: a\nb", false},
      {"no outcome, no notes", kNoStop, Ending::Absent, "", JobState::Failed, unexpected, std::nullopt, false},
      {"failed: the sentence, the raw text in details", kNoStop, Ending::NotOk, "n", JobState::Failed, lost,
       "Connection reset by peer (os error 104)", false},
      {"ok", kNoStop, Ending::Ok, "n", JobState::Done, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleaned_.clear();
    // Removed so that finding the file after the settlement proves this case saved it, not the one
    // before.
    fs::remove(transfers());
    Job job = running_job(7);
    job.message = "old";
    job.details = "old";
    // A count above zero selects the sentences that say what arrived is kept. In the ok cases it
    // must give way to the outcome's 4096.
    job.driven.done = 100;
    std::optional<Outcome> outcome;
    if (c.ending == Ending::NotOk) outcome = failed("Connection reset by peer (os error 104)");
    if (c.ending == Ending::Ok) {
      outcome = ok_outcome(4096, true);
      outcome->reused_bytes = 1024;
    }
    // The count grows over the whole loop, so each case compares with its own starting value.
    const int before = published();
    const Job after = settle(job, c.stop, outcome, c.notes);
    EXPECT_EQ(after.driven.state, c.state);
    EXPECT_EQ(after.message, c.message);
    EXPECT_EQ(after.details, c.details);
    EXPECT_EQ(cleaned_.size(), c.cleaned ? 1U : 0U);
    EXPECT_FALSE(after.run);
    EXPECT_TRUE(after.finished_at);
    EXPECT_EQ(after.driven.rate_bps, 0);
    EXPECT_EQ(after.driven.phase, "");
    EXPECT_FALSE(after.driven.step);
    // None of these failures carries no_answer, the flag that asks for a new link.
    EXPECT_FALSE(after.needs_new_link);
    if (c.ending == Ending::Ok) {
      EXPECT_EQ(after.driven.done, 4096U);
      EXPECT_EQ(after.verified, true);
      EXPECT_EQ(after.driven.reused, 1024U);
    }
    EXPECT_TRUE(fs::exists(transfers())) << "saved";
    EXPECT_GT(published(), before);
  }
}

// Rows are tried in order, so a text that fits two of them shows which comes first: "write: disk
// full" with no_answer set gets the disk sentence, and "connection timed out" with no_answer set
// gets the link sentence. Some rows depend on more than the text: os error 2 counts as a missing
// source file only on an upload, and a refused route needs a fixed transport before it is
// explained as a settings matter.
TEST_F(SettleTest, AFailureTextGetsTheFirstMatchingSentence) {
  const std::string disk = "The disk is full. Free some space, then choose Retry to continue.";
  const std::string missing = "Something chosen to send is no longer there. Put it back, then choose Retry.";
  const std::string stopped = "The transfer stopped. What arrived is kept; Retry continues from there.";
  const std::string intact = "The file did not arrive intact, so it was not kept. Retry copies it again.";
  const std::string no_link =
      "files.example.com:8443 no longer takes this link. A link has to be used before it expires, and one that "
      "finished a transfer cannot be used again. What arrived is kept, and a new link for the same files "
      "continues it.";
  const std::string https_refused = "files.example.com:8443 does not offer transfers over HTTPS";
  struct Case {
    const char* name;
    std::string error;
    bool no_answer;
    std::string direction;
    // Empty means automatic. When a transport is fixed, transport_from says where, and that picks
    // both the wording and blocked_by: "server" points to the server's own entry, "settings" to
    // the general setting. A server silent on both routes leaves blocked_by empty even on fixed
    // UDP, since another protocol would not get through either.
    std::optional<Transport> transport;  // fixed for the run
    std::string transport_from;
    std::string message;
    std::string blocked_by;
  };
  const std::vector<Case> cases = {
      {"capital letters", "write: DISK FULL", false, "download", {}, "", disk, ""},
      {"os error 28", "write part file: No space left (os error 28)", false, "download", {}, "", disk, ""},
      {"the room check before the first byte",
       "there is not enough space on this computer: 256.00 MiB needed, 100.00 MiB free in /home/ana/Downloads: No "
       "space left on device (os error 28)",
       false, "download", {}, "",
       "There is not enough space on this disk: 256.00 MiB needed, 100.00 MiB free. Free some space, then choose "
       "Retry to continue.",
       ""},
      {"os error 2) on an upload", "open a.txt: gone (os error 2)", false, "upload", {}, "", missing, ""},
      {"a missing file on a download falls through", "open a.txt: No such file or directory (os error 2)", false,
       "download", {}, "", stopped, ""},
      {"a certificate failure is not about integrity", "tls: certificate verify failed", false, "download", {}, "",
       stopped, ""},
      {"a hash mismatch", "chunk 3: hash mismatch", false, "download", {}, "", intact, ""},
      {"no answer alone", "the server is gone", true, "download", {}, "", no_link, ""},
      {"did not answer", "the server did not answer", false, "download", {}, "", no_link, ""},
      {"an earlier row wins over no answer", "write: disk full", true, "download", {}, "", disk, ""},
      {"no answer wins over a lost connection", "connection timed out", true, "download", {}, "", no_link, ""},
      // Silent on both routes: nothing says the link still works, whatever the protocol.
      {"a server silent on both routes",
       "the server does not answer on its transfer port or over HTTPS: the server did not answer; ask for a new one",
       false, "download", Transport::Udp, "settings",
       "files.example.com:8443 does not answer, neither on its transfer port nor over the web. It may be down, or "
       "this network may not reach it; choose Retry once it is back.",
       ""},
      {"a lost connection", "Connection refused", false, "download", {}, "",
       "The connection to files.example.com:8443 was lost. What arrived is kept; Retry continues from there.", ""},
      {"a server not found", "lookup: Name or service not known", false, "download", {}, "",
       "Could not find the server files.example.com:8443. Check this computer's internet connection, then choose "
       "Retry.",
       ""},
      {"no HTTPS transfers, fixed by the server's entry", https_refused, false, "download", Transport::Https,
       "server",
       "The saved settings for files.example.com:8443 use only HTTPS, and files.example.com:8443 does not offer "
       "transfers over HTTPS. Use Automatic for this server to let Tarlume find a route that works.",
       "server"},
      {"no HTTPS transfers, fixed in settings", https_refused, false, "download", Transport::Https, "settings",
       "Protocol in Settings is set to HTTPS, and files.example.com:8443 does not offer transfers over HTTPS. Use "
       "Automatic to let Tarlume find a route that works.",
       "settings"},
      {"an unreachable port on fixed UDP", "could not reach the transfer port", false, "download", Transport::Udp,
       "settings",
       "Protocol in Settings is set to Tarlume UDP, and files.example.com:8443 cannot be reached over it from this "
       "network. Use Automatic to let Tarlume find a route that works.",
       "settings"},
      {"an unreachable port on UDP fixed by the server's entry", "could not reach the transfer port", false,
       "download", Transport::Udp, "server",
       "The saved settings for files.example.com:8443 use only Tarlume UDP, and files.example.com:8443 cannot be "
       "reached over it from this network. Use Automatic for this server to let Tarlume find a route that works.",
       "server"},
      {"no HTTPS transfers under automatic falls through", https_refused, false, "download", {}, "", stopped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 8443 is not the standard one, so every sentence that names the server has to carry it.
    Job job = running_job(3, Made{c.direction, 8443});
    job.driven.done = 1;  // something arrived
    job.transport = c.transport;
    job.transport_from = c.transport_from;
    const Job after = settle(job, kNoStop, failed(c.error, c.no_answer));
    EXPECT_EQ(after.driven.state, JobState::Failed);
    EXPECT_EQ(after.message, c.message);
    EXPECT_EQ(after.details, c.error) << "the raw text stays in details";
    EXPECT_EQ(after.blocked_by, c.blocked_by);
    // Follows the flag and not the sentence. "the server did not answer" without the flag gets the
    // link sentence but no request for a new link, while a full disk with the flag gets the disk
    // sentence and the request.
    EXPECT_EQ(after.needs_new_link, c.no_answer);
  }
}

// "What arrived is kept" only when something did: a first attempt that failed before
// any byte arrived says so instead.
TEST_F(SettleTest, NothingArrivedIsNotSaidToBeKept) {
  const struct {
    const char* name;
    // An empty value settles with no outcome at all, which has its own sentence, distinct from the
    // one for a failure whose text matches nothing.
    std::optional<std::string> error;  // none: the worker printed no outcome
    bool no_answer;
    std::string message;
  } cases[] = {
      {"a name the disk refused", "cannot create /dl/x: File name too long", false,
       "The transfer stopped before anything arrived. Choose Retry to try again."},
      {"a lost connection", "Connection refused", false,
       "The connection to files.example.com was lost before anything arrived. Choose Retry to try again."},
      {"no answer", "the server is gone", true,
       "files.example.com no longer takes this link. A link has to be used before it expires, and one that finished "
       "a transfer cannot be used again. Ask for a new link for the same files."},
      {"an administrator", "stopped by an administrator", false,
       "An administrator of files.example.com stopped this transfer. Ask them before you choose Retry."},
      {"the transfers page", "paused on the Transfers page", false,
       "This transfer was paused on files.example.com's Transfers page. Choose Resume in Tarlume Desktop there to "
       "continue."},
      {"no outcome", std::nullopt, false,
       "The transfer stopped unexpectedly before anything arrived. Choose Retry to try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = running_job(4);
    // Zero bytes is what selects the sentences under test. Should running_job ever start with a
    // count, this stops the case before it checks the wrong branch.
    ASSERT_EQ(job.driven.done, 0u);
    // The failure is wrapped in std::optional so that both arms of the conditional share a type
    // that std::nullopt converts to.
    const Job after = settle(job, kNoStop, c.error ? std::optional(failed(*c.error, c.no_answer)) : std::nullopt);
    EXPECT_EQ(after.driven.state, JobState::Failed);
    EXPECT_EQ(after.message, c.message);
  }
}

// Raw worker text reaches details along two paths, a failed outcome's error and the notes of a run
// without an outcome, and both have to be stripped. The first text holds the link behind its
// scheme and then the secret on its own, so removing the link alone would not be enough.
TEST_F(SettleTest, DetailsNeverHoldTheTicketLinkOrItsSecret) {
  Job job = running_job(4);
  const std::string link = *job.ticket_text;
  const Job failed_job =
      settle(job, kNoStop, failed("request tarlume://" + link + " refused; key " + std::string(kSecret)));
  // Asserted and not merely expected, because the next lines dereference the optional.
  ASSERT_TRUE(failed_job.details);
  EXPECT_EQ(failed_job.details->find(link), std::string::npos);
  EXPECT_EQ(failed_job.details->find(kSecret), std::string::npos);
  EXPECT_NE(failed_job.details->find("refused"), std::string::npos) << "the rest of the text stays";

  // With no outcome the notes become the details, and here the link stands without its scheme in
  // front.
  const Job noted = settle(running_job(4), kNoStop, std::nullopt, "tarlume: " + link);
  ASSERT_TRUE(noted.details);
  EXPECT_EQ(noted.details->find(link), std::string::npos);
}

// An open attempt adds its own span to the job's totals: 5.5 s - 3 s = 2.5 s on top of 10 gives
// 12.5, and 900 - 200 = 700 bytes on top of 1000 gives 1700. With the counted flag set the totals
// already include that span, so they must stay at 10 and 1000.
TEST_F(SettleTest, TheAttemptsMovedTimeIsCountedOnce) {
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "already counted by a final status line" : "open");
    Job job = running_job(5);
    job.driven.moved_secs = 10;
    job.driven.moved_bytes = 1000;
    job.driven.attempt = JobAttempt{3'000'000'000, 200, 5'500'000'000, 900, counted};
    const Job after = settle(job, kStopPause, std::nullopt);
    EXPECT_DOUBLE_EQ(after.driven.moved_secs, counted ? 10 : 12.5);
    EXPECT_EQ(after.driven.moved_bytes, counted ? 1000U : 1700U);
    // The attempt is emptied in both cases, which leaves no span behind to be added a second time.
    EXPECT_FALSE(after.driven.attempt.started_ns);
  }
}

// A finished job's size is what the worker says arrived, not what the ticket or the
// rounded progress line said, and it is what transfers.json keeps.
TEST_F(SettleTest, AFinishedJobsSizeIsWhatArrived) {
  // shown is the progress before settlement, arrived is the worker's count, done is the expected
  // result. A nonzero count from the worker wins whether it is larger or smaller, so UINT64_MAX
  // gives way to 4194304. A count of 0 means the worker gave none, and the shown value stays.
  const struct {
    const char* name;
    uint64_t shown;
    uint64_t arrived;
    uint64_t done;
  } cases[] = {
      {"a ticket size no file has", UINT64_MAX, 4 * kMiB, 4 * kMiB},
      {"the rounded line showed more", 4 * kMiB, 4 * kMiB - 100, 4 * kMiB - 100},
      {"the line showed less", 100, 4 * kMiB, 4 * kMiB},
      {"no count from the worker keeps the line's", 4 * kMiB, 0, 4 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = running_job(9);
    job.driven.done = c.shown;
    const Job after = settle(job, kNoStop, ok_outcome(c.arrived));
    EXPECT_EQ(after.driven.state, JobState::Done);
    EXPECT_EQ(after.driven.done, c.done);
    // Parsing the file back shows that the corrected size was saved, not the one the table held
    // before settlement.
    const std::optional<std::string> text = test::read_text(transfers());
    ASSERT_TRUE(text);
    Result<std::vector<Job>> saved = read_transfers_text(*text);
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->size(), 1U);
    EXPECT_EQ((*saved)[0].driven.done, c.done);
  }
}

// Waiting for the held files takes two things together: a run marked as holding files, and a held
// folder on disk under the job's own folder. The three settlements below have both, then only the
// folder, then only the mark, and only the first leaves the job Running.
TEST_F(SettleTest, AnOkOutcomeWithHeldFilesLeavesTheJobRunningWithoutARun) {
  Job job = running_job(6, Made{"download", 0, true});
  job.local = scratch_.path();
  // The mark sits on the run and not on the job, so a new handle starts without it.
  job.run->set_holds_files(true);
  fs::create_directories(scratch_.path() / job.ticket.file_name / kHeldFolderName);
  const Job after = settle(job, kNoStop, ok_outcome(4096, false));
  EXPECT_EQ(after.driven.state, JobState::Running);
  // Running without a run and without a finish time is the in-between state: the worker is over,
  // the job is not.
  EXPECT_FALSE(after.run);
  EXPECT_FALSE(after.finished_at);
  EXPECT_EQ(after.verified, false);
  EXPECT_EQ(after.driven.phase, "Checking the files already in the folder");
  // The check of the held files does not go through the run_job hook.
  EXPECT_TRUE(starts_.empty());

  // A run that held nothing (under "replace") never waits on a folder an earlier run left.
  job.run = std::make_shared<RunHandle>();
  EXPECT_EQ(settle(job, kNoStop, ok_outcome(4096)).driven.state, JobState::Done) << "a run without hold";

  // fs::remove deletes a directory only when it is empty, which holds here because nothing was put
  // inside.
  fs::remove(scratch_.path() / job.ticket.file_name / kHeldFolderName);
  job.run = std::make_shared<RunHandle>();
  job.run->set_holds_files(true);
  EXPECT_EQ(settle(job, kNoStop, ok_outcome(4096)).driven.state, JobState::Done) << "no held folder";
}

// An upload with files in later is settled twice. After the first part the job stays Running
// without a run, keeps its list and notes first_done; after the second it is Done and the list is
// emptied.
TEST_F(SettleTest, FilesPutAsideGoOnAfterTheFirstPartAndEndTheJobAfterTheSecond) {
  Job first = running_job(8, Made{"upload"});
  first.later = {"b.txt"};
  first.comparing = true;
  const Job after_first = settle(first, kNoStop, ok_outcome(100, true));
  EXPECT_EQ(after_first.driven.state, JobState::Running);
  EXPECT_FALSE(after_first.run);
  EXPECT_FALSE(after_first.finished_at);
  EXPECT_TRUE(after_first.first_done);
  EXPECT_EQ(after_first.verified, true);
  EXPECT_EQ(after_first.later, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(after_first.driven.phase, "Comparing the files already on the server");

  struct Case {
    std::optional<bool> job, outcome, combined;
  };
  // Two known results combine as a logical and: true with false gives false, in either order. In
  // the rows where one part has no result and the other is true, the job has none either, so an
  // unchecked part is never reported as verified.
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                        Case{true, std::nullopt, std::nullopt}, Case{std::nullopt, true, std::nullopt}}) {
    relisted_.clear();
    Job second = running_job(8, Made{"upload"});
    second.later = {"b.txt"};
    second.first_done = true;
    second.verified = c.job;
    const Job after = settle(second, kNoStop, ok_outcome(50, c.outcome));
    EXPECT_EQ(after.driven.state, JobState::Done);
    EXPECT_EQ(after.verified, c.combined);
    EXPECT_TRUE(after.later.empty());
    // The outcome counts only the second part's 50 bytes, so the finished job shows the ticket's
    // size instead.
    EXPECT_EQ(after.driven.done, after.ticket.size);
    // The files are listed again exactly once, for this job; the list is cleared at the top of
    // each case.
    EXPECT_EQ(relisted_, std::vector<uint64_t>{8});
  }
}

// A change of lanes stops the worker with the ordinary pause reason, and restart_pending is what
// turns that pause into a new start. The route fields survive the restart, whereas a plain pause
// empties them.
TEST_F(SettleTest, ALaneChangeRestartKeepsTheRouteAndStartsAgain) {
  Job job = running_job(9);
  job.restart_pending = true;
  job.driven.route = "udp";
  job.driven.lanes_why = "server";
  job.driven.lanes_running = 4;
  const Job after = settle(job, kStopPause, std::nullopt);
  EXPECT_EQ(starts_, std::vector<uint64_t>{9});
  EXPECT_EQ(after.driven.state, JobState::Running);
  ASSERT_TRUE(after.run);
  // Cleared by the restart, since otherwise the next real pause would start the job again.
  EXPECT_FALSE(after.restart_pending);
  EXPECT_EQ(after.driven.route, "udp");
  EXPECT_EQ(after.driven.lanes_why, "server");
  EXPECT_EQ(after.driven.lanes_running, 4);

  // A pause without a lane change clears the route fields and stays paused.
  Job paused = running_job(9);
  paused.driven.route = "udp";
  paused.driven.lanes_why = "server";
  const Job still = settle(paused, kStopPause, std::nullopt);
  EXPECT_EQ(still.driven.state, JobState::Paused);
  EXPECT_EQ(still.driven.route, "");
  EXPECT_EQ(still.driven.lanes_why, "");
  // Still the single start from the first half: the plain pause added none.
  EXPECT_EQ(starts_.size(), 1U);
}

// A speed is remembered only for an automatic transport, a single route and at least 64 MiB
// actually moved. Moved bytes are the total less the resumed and the reused ones: 300 - 100 - 100
// leaves 100 MiB, which over 2 s is 419430400 bits per second, while 100 - 40 leaves 60 MiB and
// falls short. Exactly 64 MiB counts; one byte less does not.
TEST_F(SettleTest, AGoodAutomaticRouteIsRememberedForTheServer) {
  struct Case {
    const char* name;
    std::string route;
    std::optional<Transport> transport;
    uint64_t bytes, resumed, reused;
    std::optional<uint64_t> best_bps;  // none: nothing remembered
  };
  const std::vector<Case> cases = {
      {"64 MiB under automatic", "udp", {}, 64 * kMiB, 0, 0, 64 * kMiB * 8 / 2},
      {"resumed bytes do not count", "tcp", {}, 100 * kMiB, 40 * kMiB, 0, std::nullopt},
      {"under 64 MiB", "udp", {}, 64 * kMiB - 1, 0, 0, std::nullopt},
      {"a fixed transport", "udp", Transport::Udp, 200 * kMiB, 0, 0, std::nullopt},
      {"a mixed route", "udp+https", {}, 200 * kMiB, 0, 0, std::nullopt},
      {"a delta upload counts only moved bytes", "https", {}, 300 * kMiB, 100 * kMiB, 100 * kMiB,
       100 * kMiB * 8 / 2},
      {"a delta upload below the threshold", "udp", {}, 100 * kMiB, 0, 40 * kMiB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a server remembered by an earlier one does not pass for a new
    // entry.
    state_->settings.servers.clear();
    Job job = running_job(10);
    job.driven.route = c.route;
    job.driven.lanes_running = 3;
    job.lanes_from = "card";
    job.transport = c.transport;
    Outcome o = ok_outcome(c.bytes);
    o.resumed_bytes = c.resumed;
    o.reused_bytes = c.reused;
    settle(job, kNoStop, o);
    // Taken after settle has returned and released at the end of each pass, also by the continue,
    // so the next settlement finds the lock free.
    const std::lock_guard lock(state_->lock);
    if (!c.best_bps) {
      EXPECT_TRUE(state_->settings.servers.empty());
      continue;
    }
    // Stops the test before the first element of an empty list is read.
    ASSERT_EQ(state_->settings.servers.size(), 1U);
    const ServerSettings& s = state_->settings.servers[0];
    EXPECT_EQ(s.host, kHost);
    EXPECT_EQ(s.best_bps, *c.best_bps);
    EXPECT_EQ(s.lanes, 3);
    EXPECT_EQ(s.lanes_used, 3);
    EXPECT_TRUE(s.auto_update);
    EXPECT_TRUE(fs::exists(*state_->config_dir / "settings.json"));
  }
}

TEST_F(SettleTest, ALateSettlementOfAReplacedRunChangesAndWritesNothing) {
  const std::string quit = "Tarlume Desktop was closed while this was copying. What arrived is kept.";
  Job job = running_job(11);
  // Held here because job.run is replaced below, and the late settlement still needs the handle it
  // was started with.
  const std::shared_ptr<RunHandle> old_run = job.run;
  // What the quit leaves: paused with its sentence, the run let go.
  job.driven.state = JobState::Paused;
  job.message = quit;
  // Settlement may act only while the job holds the very handle it is given. Both ways of losing
  // it are tried: no run at all, and a newer run.
  for (const std::shared_ptr<RunHandle>& now : {std::shared_ptr<RunHandle>(), std::make_shared<RunHandle>()}) {
    SCOPED_TRACE(now ? "started again" : "run let go");
    job.run = now;
    {
      const std::lock_guard lock(state_->lock);
      state_->jobs = {job};
    }
    const int before = published();
    settle_job_attempt(*state_, 11, *old_run, kStopPause, std::nullopt, "late");
    // Compares the whole job, so a change to a field not named here would show too. A job missing
    // from the table fails as well.
    EXPECT_EQ(copy_job(*state_, 11), job);
    EXPECT_FALSE(fs::exists(transfers())) << "nothing saved";
    EXPECT_EQ(published(), before);
  }
}

TEST_F(SettleTest, AJobRemovedMeanwhileIsNotBroughtBack) {
  // A handle that belongs to no job, settled under an id the table does not contain.
  const RunHandle run;
  settle_job_attempt(*state_, 12, run, kNoStop, failed("gone"), "");
  const std::lock_guard lock(state_->lock);
  EXPECT_TRUE(state_->jobs.empty());
  EXPECT_FALSE(fs::exists(transfers()));
}

// An unset port and 443 both give the bare host; 8443 is appended after a colon.
TEST(FailureSentenceTest, TheServerIsNamedWithItsPortUnlessItIsTheStandardOne) {
  TicketView view;
  view.host = "files.example.com";
  EXPECT_EQ(job_server_name(view), "files.example.com");
  view.web_port = 443;
  EXPECT_EQ(job_server_name(view), "files.example.com");
  view.web_port = 8443;
  EXPECT_EQ(job_server_name(view), "files.example.com:8443");
  // The phrase is found inside a longer text but only in its exact case, unlike the disk text
  // above, which also matches in capitals.
  EXPECT_TRUE(is_route_failure("x could not reach the transfer port y"));
  EXPECT_FALSE(is_route_failure("Could Not Reach The Transfer Port")) << "exact case";
}

}  // namespace job_settle_test
}  // namespace tarlume
