/*
 * Pins the check that asks a server for its version and turns the reply into silence, a
 * newer-server verdict or a refusal. Two table-like tests cover reading numbers and judging a
 * reply without a network. The main fixture drives check_server_version against loopback peers and
 * looks at what it leaves in AppState: the verdict remembered per origin, the update line with the
 * day it was last shown, and the notice set by the link's thread. The last fixture puts the same
 * check in front of run_job and tells from a log file whether a worker was started.
 */
#include "desktop/link/server_version_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/job_runner.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/ticket_notices.h"
#include "desktop/jobs/ticket_view.h"
#include "desktop/store/settings.h"
#include "engine/ticket/ticket.h"
#include "receive/api/ticket_request.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gate.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace server_version_check_test {

namespace fs = std::filesystem;
using Kind = VersionVerdict::Kind;

constexpr uint64_t kDay = 86400;
// Counted in days since 1970, so kToday * kDay is 1,728,000,000, the first second of that day.
constexpr uint64_t kToday = 20'000;  // a day in 2024

// The default verdict, which is also what failed or unreadable replies are expected to give.
VersionVerdict silent() { return {}; }
VersionVerdict newer(std::string version) { return {Kind::ServerNewer, std::move(version)}; }
VersionVerdict refused(std::string sentence) { return {Kind::Refusal, std::move(sentence)}; }

std::string page() { return download_page(ClientProduct::Desktop); }

// The expected sentences are spelled out in full, own version included, so a change of the build's
// version or of the wording has to be repeated here.
std::string too_old_client(const std::string& host, const std::string& minimum) {
  return host + " needs Tarlume Desktop " + minimum + " or later; this one is 2.17.0-dev.17. Nothing was copied. "
         "Download the update: " + page();
}
std::string too_old_server(const std::string& host, const std::string& version) {
  return host + " runs Tarlume Server " + version +
         ", and this version of Tarlume Desktop needs Tarlume Server 0.5.0 or later. Nothing was copied. Ask the "
         "server's administrator to update it: " + page();
}
std::string update_line(const std::string& version) {
  return "An update is available: Tarlume " + version + ". Download: " + page();
}

// Counts the version path alone, so other requests to the same peer do not disturb the totals.
size_t version_requests(const testpeer::HttpsPeer& peer) {
  size_t n = 0;
  for (const testpeer::PeerRequest& r : peer.requests()) n += r.target == "/api/v1/version" ? 1 : 0;
  return n;
}

// More lenient than the release feed's parser: outer spaces are trimmed, missing parts become 0,
// and whatever follows "-" or "+" is cut off. So " 0.5 " reads as 0, 5, 0, while "1.2a" fails
// because no such sign parts the letter from the number.
TEST(VersionNumbersTest, OneToThreePartsAndNothingElse) {
  using Numbers = std::optional<std::array<uint64_t, 3>>;
  const struct {
    const char* text;
    Numbers numbers;
  } cases[] = {
      {"2.17.0", std::array<uint64_t, 3>{2, 17, 0}},
      {"2.17.0-dev.17", std::array<uint64_t, 3>{2, 17, 0}},
      {" 0.5 ", std::array<uint64_t, 3>{0, 5, 0}},
      {"3", std::array<uint64_t, 3>{3, 0, 0}},
      {"2.18.0+7", std::array<uint64_t, 3>{2, 18, 0}},
      {"18446744073709551615.0.0", std::array<uint64_t, 3>{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
      {"-dev", std::nullopt},
      {"v2.18.0", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_version_numbers(c.text), c.numbers) << '"' << c.text << '"';
}

TEST(JudgeServerVersionTest, TheCommandLineIsHeldToItsOwnMinimum) {
  ClientIdentity cli;
  cli.product = ClientProduct::CommandLine;
  cli.version = "2.17.0";
  ServerVersion reply;
  reply.version = "2.17.0";
  // High enough to refuse any desktop build near this one; the command line must not be measured
  // against it.
  reply.min_client.desktop = "9.0.0";
  EXPECT_EQ(judge_server_version(reply, cli, "h"), silent());
  reply.min_client.cli = "2.17.1";
  EXPECT_EQ(judge_server_version(reply, cli, "h"),
            refused("h needs the Tarlume command line 2.17.1 or later; this one is 2.17.0. Nothing was copied. "
                    "Download the update: " + download_page(ClientProduct::CommandLine)));
  cli.version = "9";  // an identity version read as 9.0.0: no newer server
  EXPECT_EQ(judge_server_version(reply, cli, "h"), silent());
}

class VersionCheckTest : public test::HttpsPeerTest {
 protected:
  void SetUp() override {
    HttpsPeerTest::SetUp();
    // One hour into the day, which leaves room on both sides before the day number changes.
    clock_.set_unix_secs(kToday * kDay + 3600);
    peer_ = std::make_unique<testpeer::HttpsPeer>(leaf_options());
    state_ = fresh_state();
  }
  void TearDown() override {
    peers_.clear();
    peer_.reset();
    HttpsPeerTest::TearDown();
  }

  // A new state has no remembered verdicts. Tests that ask the same origin again swap it in, as
  // the old state would answer from memory. The publish counter belongs to the fixture and runs on
  // across states.
  std::shared_ptr<AppState> fresh_state() {
    std::shared_ptr<AppState> state = make_app_state();
    state->config_dir = scratch_.path() / "config";
    state->hooks.make_server_client = [](AppState&, const std::string& origin) { return make_server_client(origin); };
    state->publisher = [this](AppState&) { ++published_; };
    state->clock = clock_.clock();
    return state;
  }
  // Another peer (another origin) answering `body`.
  testpeer::HttpsPeer& another_peer(const std::string& body) {
    peers_.push_back(std::make_unique<testpeer::HttpsPeer>(leaf_options()));
    peers_.back()->set_body(body);
    // The reference stays good when more peers are added: the vector may move its pointers, but
    // not the peers they own.
    return *peers_.back();
  }
  VersionVerdict check(const std::string& origin) { return check_server_version(*state_, origin); }
  std::string host() const { return "127.0.0.1:" + std::to_string(peer_->port()); }

  test::FakeClock clock_;  // before the state, which reads it
  test::ScratchDir scratch_;
  std::unique_ptr<testpeer::HttpsPeer> peer_;
  std::vector<std::unique_ptr<testpeer::HttpsPeer>> peers_;
  std::shared_ptr<AppState> state_;
  // Atomic because the publisher can be called from several checking threads at once.
  std::atomic<int> published_{0};
};

TEST_F(VersionCheckTest, VerdictsOfEachReply) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    VersionVerdict verdict;
  };
  const std::string h = host();
  // Only the three numbers count here, so a build of 2.17.0-dev.17 meets a minimum of 2.17.0 and
  // sees no newer server in 2.17.0. The client's minimum is judged before the server's own age, as
  // the row with both shows. A null minClient spoils the whole reply, so its 0.4.9 goes unrefused,
  // whereas an empty record reads as no minimum.
  const std::vector<Case> cases = {
      {"server below 0.5.0", 200, R"({"version":"0.4.9"})", refused(too_old_server(h, "0.4.9"))},
      {"0.5 reads as 0.5.0", 200, R"({"version":"0.5"})", silent()},
      {"0.5.0", 200, R"({"version":"0.5.0"})", silent()},
      {"own release", 200, R"({"version":"2.17.0"})", silent()},
      {"minimum at own release", 200, R"({"version":"2.17.0","minClient":{"desktop":"2.17.0"}})", silent()},
      {"minimum above", 200, R"({"version":"2.17.0","minClient":{"desktop":"2.17.1"}})",
       refused(too_old_client(h, "2.17.1"))},
      {"minimum above, server below 0.5.0", 200, R"({"version":"0.4.9","minClient":{"desktop":"2.17.1"}})",
       refused(too_old_client(h, "2.17.1"))},
      {"array form [cli, desktop]", 200, R"({"version":"2.17.0","minClient":["0.1.0","2.17.1"]})",
       refused(too_old_client(h, "2.17.1"))},
      {"minimum of the other product", 200, R"({"version":"2.17.0","minClient":{"cli":"9.0.0"}})", silent()},
      {"minClient empty", 200, R"({"version":"0.4.9","minClient":{}})", refused(too_old_server(h, "0.4.9"))},
      {"minClient null", 200, R"({"version":"0.4.9","minClient":null})", silent()},
      {"newer server", 200, R"({"version":"2.18.0"})", newer("2.18.0")},
      {"newer pre-release", 200, R"({"version":"2.18.0-rc.1"})", newer("2.18.0-rc.1")},
      {"version empty", 200, R"({"version":""})", silent()},
      {"version missing", 200, R"({"minClient":{"desktop":"2.17.0"}})", silent()},
      {"version lettered", 200, R"({"version":"v2.18.0"})", silent()},
      {"version twice", 200, R"({"version":"0.4.9","version":"0.4.9"})", silent()},
      {"HTML", 200, "<html><body>Portal</body></html>", silent()},
      {"404", 404, R"({"version":"0.4.9"})", silent()},
      {"500", 500, R"({"version":"0.4.9"})", silent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->set_status(c.status);
    peer_->set_body(c.body);
    state_ = fresh_state();
    EXPECT_EQ(check(peer_->origin()), c.verdict);
    {
      const std::lock_guard lock(state_->lock);
      // at() throws for an unknown origin, so a verdict that was not stored fails the test even
      // when it is the silent one.
      EXPECT_EQ(state_->server_versions.at(peer_->origin()), c.verdict) << "remembered, failures too";
    }
    // The link's thread: a refusal's sentence on the notice line, nothing otherwise.
    state_ = fresh_state();
    // Called directly on the test's thread, so the notice is settled on return. The fresh state
    // above makes it ask the peer again.
    server_version_thread(state_, peer_->origin());
    const std::lock_guard lock(state_->lock);
    EXPECT_EQ(state_->notice,
              c.verdict.kind == Kind::Refusal ? std::optional<std::string>(c.verdict.text) : std::nullopt);
  }
}

TEST_F(VersionCheckTest, AReplyHeldPastTheLimitIsSilent) {
  // This version would be refused if it arrived, so silence shows that the check gave up waiting.
  peer_->set_body(R"({"version":"0.4.9"})");
  peer_->reply_gate().close();
  EXPECT_EQ(check(peer_->origin()), silent());
  // Opened only after the check has returned, which proves the check ended by its own limit; the
  // held reply can now finish.
  peer_->reply_gate().open();
  // The body alone held past its own window.
  peer_->body_gate().close();
  // The silence from the first half is remembered for this origin, and without a new state the
  // second half would never reach the peer.
  state_ = fresh_state();
  EXPECT_EQ(check(peer_->origin()), silent());
  peer_->body_gate().open();
}

TEST_F(VersionCheckTest, AnOriginNoClientCanBeMadeForAsksNothing) {
  peer_->set_body(R"({"version":"0.4.9"})");
  // A trailing slash or a path makes the text more than an origin, so no client is made and the
  // verdict is silent.
  for (const std::string& origin : {peer_->origin() + "/", peer_->origin() + "/api"}) {
    EXPECT_EQ(check(origin), silent()) << origin;
  }
  // A missing hook is treated the same way and must not be called.
  state_->hooks.make_server_client = nullptr;
  EXPECT_EQ(check(peer_->origin()), silent());
  EXPECT_EQ(version_requests(*peer_), 0U);
}

TEST_F(VersionCheckTest, OneRequestPerOriginInARun) {
  peer_->set_body(R"({"version":"0.4.9"})");
  // Fills hooks.check_server_version, the entry the jobs use. It hands back the refusal's
  // sentence, and it shares its memory with the link's thread: four askings below, one request.
  install_server_version_check(*state_);
  server_version_thread(state_, peer_->origin());
  server_version_thread(state_, peer_->origin());
  for (int job = 0; job < 2; ++job) {
    EXPECT_EQ(state_->hooks.check_server_version(*state_, peer_->origin()), too_old_server(host(), "0.4.9"));
  }
  EXPECT_EQ(version_requests(*peer_), 1U);
}

TEST_F(VersionCheckTest, ARememberedNewerServerShowsNoSecondLine) {
  peer_->set_body(R"({"version":"2.18.0"})");
  EXPECT_EQ(check(peer_->origin()), newer("2.18.0"));
  EXPECT_EQ(published_.load(), 1);
  {
    const std::lock_guard lock(state_->lock);
    EXPECT_EQ(state_->update, update_line("2.18.0"));
    state_->update.reset();  // dismissed
    // Resetting the day as well takes the once-a-day limit out of play, so only the remembered
    // verdict can be what keeps the line from coming back.
    state_->settings.update_notice_day = 0;
  }
  EXPECT_EQ(check(peer_->origin()), newer("2.18.0"));
  EXPECT_EQ(published_.load(), 1);
  const std::lock_guard lock(state_->lock);
  EXPECT_EQ(state_->update, std::nullopt);
  EXPECT_EQ(version_requests(*peer_), 1U);
}

TEST_F(VersionCheckTest, TheUpdateLineAtMostOnceADay) {
  peer_->set_body(R"({"version":"2.18.0"})");
  EXPECT_EQ(check(peer_->origin()), newer("2.18.0"));
  // A different origin, so memory cannot answer. The verdict is still returned in full; only the
  // line is held back.
  EXPECT_EQ(check(another_peer(R"({"version":"2.19.0"})").origin()), newer("2.19.0"));
  EXPECT_EQ(published_.load(), 1) << "one line on one day";
  {
    const std::lock_guard lock(state_->lock);
    EXPECT_EQ(state_->update, update_line("2.18.0"));
    EXPECT_EQ(state_->settings.update_notice_day, kToday);
  }
  EXPECT_EQ(load_settings(state_->config_dir).update_notice_day, kToday) << "kept in settings.json";

  // Only 23 hours after the first line, which went up at one o'clock: the day number decides, not
  // the time elapsed.
  clock_.set_unix_secs((kToday + 1) * kDay);  // the next day's first second
  EXPECT_EQ(check(another_peer(R"({"version":"2.20.0"})").origin()), newer("2.20.0"));
  EXPECT_EQ(published_.load(), 2);
  const std::lock_guard lock(state_->lock);
  EXPECT_EQ(state_->update, update_line("2.20.0"));
  EXPECT_EQ(state_->settings.update_notice_day, kToday + 1);
}

// A line needs today's number to be greater than the stored one. Day 20,000 against a stored
// 20,005, 20,000 against 20,000 and 0 against 0 all fail that.
TEST_F(VersionCheckTest, ADayAheadOfTheClockShowsNoLine) {
  struct Case {
    const char* name;
    uint64_t stored_day;
    uint64_t now;
  };
  for (const Case& c : {Case{"the clock was set back", kToday + 5, kToday * kDay},
                        Case{"the same day", kToday, kToday * kDay + kDay - 1},
                        Case{"a clock before 1970 reads day 0", 0, 0}}) {
    SCOPED_TRACE(c.name);
    state_ = fresh_state();
    state_->settings.update_notice_day = c.stored_day;
    clock_.set_unix_secs(c.now);
    EXPECT_EQ(check(another_peer(R"({"version":"2.18.0"})").origin()), newer("2.18.0"));
    const std::lock_guard lock(state_->lock);
    EXPECT_EQ(state_->update, std::nullopt);
    // The stored day is left alone too; a clock that was set back does not pull it down to today.
    EXPECT_EQ(state_->settings.update_notice_day, c.stored_day);
  }
  // Covers all three cases together, since the counter is not reset with the state.
  EXPECT_EQ(published_.load(), 0);
}

TEST_F(VersionCheckTest, AFailedSaveStillShowsTheLine) {
  // A regular file where a directory is needed makes creation fail whatever rights the test runs
  // with.
  std::ofstream(scratch_.path() / "file") << "x";
  state_->config_dir = scratch_.path() / "file" / "config";  // cannot be made
  peer_->set_body(R"({"version":"2.18.0"})");
  // Has to exist before the check, which writes the message while it runs.
  test::StderrCapture err;
  EXPECT_EQ(check(peer_->origin()), newer("2.18.0"));
  EXPECT_NE(err.text().find("tarlume-desktop: could not save "), std::string::npos);
  EXPECT_EQ(published_.load(), 1);
  const std::lock_guard lock(state_->lock);
  EXPECT_EQ(state_->update, update_line("2.18.0"));
  EXPECT_EQ(state_->settings.update_notice_day, kToday) << "held in memory";
}

TEST_F(VersionCheckTest, TwoNewerServersAtOnceShowOneLine) {
  testpeer::HttpsPeer& a = another_peer(R"({"version":"2.18.0"})");
  testpeer::HttpsPeer& b = another_peer(R"({"version":"2.19.0"})");
  // Both checks are held where they make their clients, then let go together. A reply
  // held at the peer instead would spend the request's own 3 s while the other's
  // handshake is slow.
  test::Gate together;
  state_->hooks.make_server_client = [&together](AppState&, const std::string& origin) {
    together.pass();
    return make_server_client(origin);
  };
  std::vector<Thread<VersionVerdict>> checks;
  for (testpeer::HttpsPeer* p : {&a, &b}) {
    // The origin is copied into the closure, so the thread does not depend on the loop variable.
    Result<Thread<VersionVerdict>> t =
        spawn_thread("tl-test-check", [this, origin = p->origin()] { return check(origin); });
    ASSERT_TRUE(t.ok());
    checks.push_back(std::move(t).value());
  }
  // Waits for both checks to arrive, so neither can finish before the other has begun.
  EXPECT_TRUE(together.wait_arrived(2));
  together.open();
  // Each check reports its own newer server, even the one whose line was not shown.
  for (Thread<VersionVerdict>& t : checks) EXPECT_EQ(t.join().value().kind, Kind::ServerNewer);
  EXPECT_EQ(published_.load(), 1);
  const std::lock_guard lock(state_->lock);
  ASSERT_TRUE(state_->update);
  // Which of the two comes first is left to the scheduler, so either line will do.
  EXPECT_TRUE(*state_->update == update_line("2.18.0") || *state_->update == update_line("2.19.0"));
  EXPECT_EQ(state_->settings.update_notice_day, kToday);
}

TEST_F(VersionCheckTest, TheLinksThreadPublishesARefusal) {
  peer_->set_body(R"({"version":"0.4.9"})");
  std::promise<std::optional<std::string>> seen;
  // Takes the lock itself, so it has to be called with the lock free. The promise accepts one
  // value; a second publish would make set_value throw.
  state_->publisher = [&seen](AppState& s) {
    const std::lock_guard lock(s.lock);
    seen.set_value(s.notice);
  };
  start_server_version_thread(state_, peer_->origin());
  std::future<std::optional<std::string>> notice = seen.get_future();
  // The minute is an upper bound, not a delay. ASSERT stops the test here, as get() would
  // otherwise block until a value came.
  ASSERT_EQ(notice.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(notice.get(), too_old_server(host(), "0.4.9"));
}

// The runner's first step, against a worker that notes each start of it.
class VersionCheckRunnerTest : public VersionCheckTest {
 protected:
  void SetUp() override {
    VersionCheckTest::SetUp();
    log_ = scratch_.path() / "worker-starts";
    const fs::path worker = scratch_.path() / "worker.sh";
    // Reads its input to the end before noting the start, so whoever writes to the worker does not
    // meet a closed pipe.
    std::ofstream(worker) << "#!/bin/sh\ncat >/dev/null\necho started >>'" << log_.string() << "'\n";
    fs::permissions(worker, fs::perms::owner_all);
    state_->exe_path = worker;
    // Replaced by a function that does nothing, so finished jobs post no outcome anywhere.
    state_->hooks.post_outcome = [](const std::string&, std::string_view, uint64_t) {};
    // Every ticket's server is the peer.
    state_->hooks.make_server_client = [this](AppState&, const std::string&) {
      return make_server_client(peer_->origin());
    };
    install_server_version_check(*state_);
  }

  // Puts a job into the state as already Running and builds the matching start record for run_job.
  // The stored job, its copy in the record and s.run share one RunHandle. Ids must differ between
  // calls, because the jobs stay in the list.
  JobStart start_of(uint64_t id) {
    Ticket t;
    t.v = 2;
    t.h = "files.example.com";
    t.p = 4000;
    t.i = {1};
    t.s = "secret";
    t.d = "download";
    t.n = "Photos";
    t.b = 10;
    Job job;
    job.id = id;
    job.ticket_text = canonical_ticket_text(t);
    job.set_ticket(ticket_view(t));
    job.local = scratch_.path() / "in";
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

  fs::path log_;
};

TEST_F(VersionCheckRunnerTest, ARefusingServerFailsTheJobBeforeAnyWorker) {
  peer_->set_body(R"({"version":"0.4.9"})");
  for (uint64_t id : {1, 2}) {
    JobStart s = start_of(id);
    run_job(s);
    // Reads the job back from the state; s.job is a copy taken before the run and does not show
    // the outcome.
    const Job job = copy_job(*state_, id).value();
    EXPECT_EQ(job.driven.state, JobState::Failed);
    EXPECT_EQ(job.message, too_old_server(host(), "0.4.9"));
    // The sentence is the whole message, with nothing left over for the details.
    EXPECT_EQ(job.details, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(log_)) << "no worker started";
  EXPECT_EQ(version_requests(*peer_), 1U) << "the second job's check came from memory";
}

// The counterpart of the test above: it shows that a started worker does leave the log, which
// gives the missing file there its meaning. 0.5.0 is the lowest version accepted.
TEST_F(VersionCheckRunnerTest, AnAcceptingServerLetsTheWorkerStart) {
  peer_->set_body(R"({"version":"0.5.0"})");
  JobStart s = start_of(1);
  run_job(s);
  EXPECT_TRUE(fs::exists(log_)) << "the start log notes starts";
}

}  // namespace server_version_check_test
}  // namespace tarlume
