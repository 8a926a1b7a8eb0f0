// Runs of jobs against the loopback ticket API with the stand-in worker, which logs
// each start: what the single-send check asks and how it ends the run, the held files of
// a folder download after the attempt, and the placement question after an upload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/job_runner.h"
#include "desktop/jobs/job_scheduler.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_clash_api.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace job_runner_peer_test {

namespace fs = std::filesystem;
using testpeer::PeerAnswer;

// The peer's state and each ticket made here carry this same secret, so changing it in only one of
// the two places would break the match between them.
constexpr const char* kSecret = "runner-peer-secret";
// Eleven bytes long, the size the scripted answers give as "bytes":11, so a change of this text
// must change those answers too.
const std::string kLocal = "hello world";
constexpr const char* kScriptEnv = "TARLUME_FAKE_WORKER_SCRIPT";
constexpr const char* kLogEnv = "TARLUME_FAKE_WORKER_LOG";

class RunnerPeerTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) {
      files_.install(s);
      clashes_.install(s);
    });
    // The stand-in plays "lines" (progress, then an ok outcome) for a real ticket.
    ::setenv(kScriptEnv, "lines", 1);
    ::setenv(kLogEnv, starts_log().c_str(), 1);
    state_->exe_path = test::program_path("tarlume-fake-worker");
    // The publisher doubles as a way into a running check: whenever the runner publishes,
    // pause_when_asked can look at the job's phase and record a pause in the middle of the server
    // question.
    state_->publisher = [this](AppState& s) { pause_when_asked(s); };
    // The tests read the job straight after start_or_queue_job returns, which relies on the run
    // having finished on the calling thread by then.
    test::run_runners_inline(*state_);
    test::keep_outcomes(*state_, mu_, outcomes_);
    test::reach_servers_through(*state_, client_);
  }
  void TearDown() override {
    ::unsetenv(kScriptEnv);
    ::unsetenv(kLogEnv);
    // Threads are joined before the state is let go, and the state goes here rather than with the
    // members: mu_ and outcomes_ are declared after state_ and would otherwise be destroyed before
    // it, while the state's hooks still refer to them.
    join_released_threads();
    state_.reset();
    ApiPeerTest::TearDown();
  }

  fs::path starts_log() const { return dir_ / "starts"; }
  // Worker starts since the log was last removed.
  size_t starts() const {
    // When no worker has run since the log was removed there is no file; the stream then fails to
    // open, getline reads nothing and the count is 0.
    std::ifstream in(starts_log());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Callers pass version 1 for the single-file upload and 2 for the folder jobs. The port is read
  // from the peer, so this works only after SetUp has started it.
  std::string ticket_text(uint8_t v, const std::string& direction, const std::string& name, uint64_t size) const {
    Ticket t;
    t.v = v;
    t.h = "127.0.0.1";
    t.w = peer_->port();
    t.p = 1;
    t.i = {7};
    t.s = kSecret;
    t.d = direction;
    t.n = name;
    t.b = size;
    return canonical_ticket_text(t);
  }
  // A queued job of `ticket` onto `local`; answers its id.
  uint64_t add_job(const std::string& ticket, const fs::path& local) {
    Job job;
    job.ticket_text = ticket;
    job.set_ticket(ticket_view(Ticket::parse(ticket).value()));
    job.local = local;
    job.driven.state = JobState::Queued;
    // The id is taken and the job appended under one lock, so the id read back from the last entry
    // is this job's own.
    const std::lock_guard lock(state_->lock);
    job.id = state_->next_id++;
    state_->jobs.push_back(std::move(job));
    return state_->jobs.back().id;
  }
  // Answers a copy, so the expectations can read it without holding the lock. An unknown id gives
  // a default Job, which fails the expectations instead of crashing.
  Job job(uint64_t id) { return copy_job(*state_, id).value_or(Job{}); }
  // The outcome words sent since the last call.
  std::vector<std::string> take_words() {
    const std::lock_guard lock(mu_);
    std::vector<std::string> words;
    for (const std::string& line : outcomes_) {
      // Takes the second word of the line. In "7 skipped report.pdf" the word starts at 2 and the
      // next space is at 9, so 7 characters are taken. With no second space the length runs past
      // the end and substr stops at the end of the line.
      const size_t a = line.find(' ') + 1;
      words.push_back(line.substr(a, line.find(' ', a) - a));
    }
    outcomes_.clear();
    return words;
  }
  void clear_jobs() {
    const std::lock_guard lock(state_->lock);
    state_->jobs.clear();
  }

  // The user's pause while the server is being asked about its copy.
  void pause_when_asked(AppState& s) {
    // Off except in the one case that sets the flag, so in the others publishing has no side
    // effect.
    if (!pause_when_asked_) return;
    std::shared_ptr<RunHandle> run;
    {
      const std::lock_guard lock(s.lock);
      for (const Job& j : s.jobs) {
        if (j.driven.phase == kLookingOnServer) run = j.run;
      }
    }
    // The handle was copied out under the lock and is used after its release; the shared pointer
    // keeps the run alive in between. It is empty when no job is in the asking phase, and then
    // nothing is stopped.
    if (run) run->record_stop(kStopPause);
  }

  // `file` is inserted as raw JSON, so callers pass an object, or null for a server that has no
  // copy.
  static std::string remote(const std::string& file) { return R"({"file":)" + file + "}"; }

  // Must stay above the two APIs: members are built in the order of declaration, and both are
  // constructed from this one.
  testpeer::TicketPeerState peer_state_{kSecret};
  testpeer::TicketFilesApi files_{peer_state_};
  testpeer::TicketClashApi clashes_{peer_state_};
  test::ScratchDir dir_;
  bool pause_when_asked_ = false;
  std::shared_ptr<AppState> state_ = make_app_state();
  std::mutex mu_;
  std::vector<std::string> outcomes_;
};

// A single-file upload can end three ways: the worker starts, the file is skipped as identical, or
// the job pauses with a question. Each case scripts one server answer and counts both the
// questions and the worker starts, so a right end state reached by the wrong path still fails.
TEST_F(RunnerPeerTest, TheSingleSendCheckAsksTheServerAndEndsTheRunByItsAnswer) {
  const fs::path local = dir_ / "report.pdf";
  test::write_text(local, kLocal);
  const std::string same = remote(R"({"bytes":11,"checksum":")" + test::b3_hex(test::bytes_of(kLocal)) + R"("})");
  // "hello there" is also 11 bytes long, so only the checksum tells this copy from the local file.
  const std::string other = remote(R"({"bytes":11,"checksum":")" + test::b3_hex(test::bytes_of("hello there")) + R"("})");
  const std::string different =
      "The server already has a different file with this name. Replace it, or keep the server's?";
  const std::string tail = "cannot tell whether the files are identical. Send yours and replace it, or keep the server's?";
  struct Case {
    const char* name;
    IfExists mode;
    bool in_replace;
    PeerAnswer answer;
    bool pause_when_asked;
    size_t requests;
    size_t starts;
    JobState state;
    std::optional<std::string> message;  // of a paused job; a done one has none
    std::vector<std::string> words;
    std::optional<uint64_t> remote_bytes;  // of the one clash of a question
    std::optional<std::string> unavailable;
  };
  constexpr std::nullopt_t N = std::nullopt;
  // The first two cases script an identical copy although no question is expected: a check that
  // asked anyway would show as a request and a skip. A failed question does not stop the upload. A
  // matching checksum without a size is not enough to skip, so that case still pauses. In the last
  // case the answer would raise a question, but the pause made meanwhile wins and leaves no
  // message, outcome or clash.
  const std::vector<Case> cases = {
      {"replace asks nothing", IfExists::Replace, false, {200, same}, false, 0, 1, JobState::Done, N, {}, N, N},
      {"a name in replace asks nothing", IfExists::Ask, true, {200, same}, false, 0, 1, JobState::Done, N, {}, N, N},
      {"the same file, compare", IfExists::Compare, false, {200, same}, false, 1, 0, JobState::Done, N, {"skipped"},
       N, N},
      {"the same file, ask", IfExists::Ask, false, {200, same}, false, 1, 0, JobState::Done, N, {"skipped"}, N, N},
      {"no copy on the server", IfExists::Ask, false, {200, remote("null")}, false, 1, 1, JobState::Done, N, {}, N,
       N},
      {"the question fails", IfExists::Compare, false, {500, R"({"error":{"code":"x","message":"Broken."}})"}, false,
       1, 1, JobState::Done, N, {}, N, N},
      {"another checksum", IfExists::Compare, false, {200, other}, false, 1, 0, JobState::Paused, different,
       {"waiting"}, 11, N},
      {"no size, comparison off", IfExists::Ask, false, {200, remote(R"({"checksumUnavailable":"disabled"})")}, false,
       1, 0, JobState::Paused, "This server has file comparison turned off, so Tarlume " + tail, {"waiting"},
       N, "disabled"},
      {"no size, no checksum made", IfExists::Compare, false,
       {200, remote(R"({"checksumUnavailable":"unavailable"})")}, false, 1, 0, JobState::Paused,
       "The server could not create a checksum for its copy, so Tarlume " + tail, {"waiting"}, N,
       "unavailable"},
      {"no size, none stored", IfExists::Ask, false, {200, remote(R"({"checksumUnavailable":"notStored"})")}, false,
       1, 0, JobState::Paused,
       "The server does not have a checksum for its copy and is not set to create one, so Tarlume " + tail,
       {"waiting"}, N, "notStored"},
      {"no size, a checksum", IfExists::Compare, false,
       {200, remote(R"({"checksum":")" + test::b3_hex(test::bytes_of(kLocal)) + R"("})")}, false, 1, 0,
       JobState::Paused, "Tarlume " + tail, {"waiting"}, N, N},
      {"no size, another reason", IfExists::Ask, false, {200, remote(R"({"checksumUnavailable":"busy"})")}, false, 1,
       0, JobState::Paused, "Tarlume " + tail, {"waiting"}, N, "busy"},
      {"paused while the server is asked", IfExists::Ask, false, {200, other}, true, 1, 0, JobState::Paused, N, {}, N,
       N},
  };
  // The peer's list of bodies grows over the whole loop, so each case is measured against the
  // total left by the one before.
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->settings.if_exists = c.mode;
    pause_when_asked_ = c.pause_when_asked;
    files_.script_file({c.answer});
    fs::remove(starts_log());
    const uint64_t id = add_job(ticket_text(1, "upload", "in/report.pdf", kLocal.size()), local);
    if (c.in_replace) {
      const std::lock_guard lock(state_->lock);
      // Names the bare file, not the ticket's "in/report.pdf", and is set before the start because
      // the check reads it during the run.
      find_job(*state_, id)->replace = {"report.pdf"};
    }
    ASSERT_TRUE(start_or_queue_job(*state_, id, true));
    const Job after = job(id);
    EXPECT_EQ(files_.file_bodies().size() - asked, c.requests);
    asked = files_.file_bodies().size();
    EXPECT_EQ(starts(), c.starts);
    EXPECT_EQ(after.driven.state, c.state);
    EXPECT_FALSE(after.run);
    EXPECT_EQ(after.message, c.message);
    EXPECT_EQ(take_words(), c.words);
    if (c.words == std::vector<std::string>{"skipped"}) {
      EXPECT_EQ(after.same, std::vector<std::string>{"report.pdf"});
      // A skip rests on an equal checksum, so the job counts as verified though no worker ran.
      EXPECT_EQ(after.verified, true);
    }
    if (c.words == std::vector<std::string>{"waiting"}) {
      ASSERT_EQ(after.clashes.size(), 1U);
      const FileClash& clash = after.clashes.front();
      EXPECT_EQ(clash.path, "report.pdf");
      EXPECT_EQ(clash.local_bytes, kLocal.size());
      EXPECT_TRUE(clash.local_modified);
      // Stays empty when the server told no size, instead of becoming 0.
      EXPECT_EQ(clash.remote_bytes, c.remote_bytes);
      EXPECT_EQ(clash.checksum_unavailable, c.unavailable);
    } else {
      EXPECT_TRUE(after.clashes.empty());
    }
    clear_jobs();
  }
}

TEST_F(RunnerPeerTest, HeldFilesAfterTheAttemptAreSortedOut) {
  struct Case {
    const char* name;
    IfExists mode;
    JobState state;
    std::vector<std::string> same;
    std::vector<std::string> clashes;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"all identical", IfExists::Compare, JobState::Done, {"a.jpg", "b/2.jpg"}, {}, std::nullopt},
      {"ask compares nothing", IfExists::Ask, JobState::Paused, {}, {"a.jpg", "b/2.jpg"},
       "Everything else is in the folder. It already has different files with 2 of these names. Replace them with "
       "the new ones, or keep yours?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->settings.if_exists = c.mode;
    fs::remove(starts_log());
    const fs::path in = dir_ / "in";
    const uint64_t id = add_job(ticket_text(2, "download", "Photos", 20), in);
    // What a worker with hold leaves: the clashing files under the held folder.
    const fs::path held = in / "Photos" / ".tarlume-held";
    // Written in reverse order on purpose of the check: the expected lists have a.jpg first, so
    // the result must be sorted and not follow creation order.
    for (const std::string name : {"b/2.jpg", "a.jpg"}) {
      for (const fs::path& at : {in / "Photos" / name, held / name}) {
        fs::create_directories(at.parent_path());
        test::write_text(at, "same " + name);
      }
    }
    // Built by hand in place of start_or_queue_job so that hold can be set. The job is copied
    // after mark_job_running, so the copy already shows the running state and its run.
    JobStart s;
    {
      const std::lock_guard lock(state_->lock);
      Job* j = find_job(*state_, id);
      s.run = mark_job_running(*j);
      s.job = *j;
    }
    s.state = state_;
    s.id = id;
    s.ticket_text = *s.job.ticket_text;
    s.hold = true;
    run_job(s);
    const Job after = job(id);
    EXPECT_EQ(starts(), 1U);
    EXPECT_EQ(after.driven.state, c.state);
    EXPECT_EQ(after.same, c.same);
    std::vector<std::string> paths;
    for (const FileClash& clash : after.clashes) paths.push_back(clash.path);
    EXPECT_EQ(paths, c.clashes);
    EXPECT_EQ(after.message, c.message);
    EXPECT_EQ(after.driven.phase, "");
    // The held folder outlives the run only while there are clashes to answer for; with every file
    // identical it is removed.
    EXPECT_EQ(fs::exists(held), !c.clashes.empty());
    EXPECT_EQ(after.finished_at.has_value(), c.state == JobState::Done);
    // Both cases download into the same folder, so leftovers of the first would be sorted again in
    // the second.
    fs::remove_all(in);
    clear_jobs();
  }
}

// The placement question comes after the transfer and can only add a message. When the server
// cannot be reached, the job is still Done, with neither message nor details.
TEST_F(RunnerPeerTest, AnUploadsServerIsAskedWhatItStoredUnderAnotherName) {
  const auto [refusing, port] = test::refusing_port();
  const ServerClient unreachable = client_of("https://127.0.0.1:" + std::to_string(port));
  struct Case {
    const char* name;
    const ServerClient* client;
    std::optional<std::string> message;
    size_t asked;
  };
  const std::vector<Case> cases = {
      {"one renamed", &client_, "A different a.txt reached the server first, so yours was saved as a (2).txt.", 1},
      {"an unreachable server", &unreachable, std::nullopt, 0},
  };
  // Set once for both cases, since only the first one's client leads to this peer; the second must
  // leave the count of seen requests unchanged.
  clashes_.placed().set({{200, R"j({"renamed":[{"path":"a.txt","savedAs":"a (2).txt"}]})j"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reach_servers_through(*state_, *c.client);
    const size_t before = clashes_.placed().seen().size();
    fs::create_directories(dir_ / "out");
    const uint64_t id = add_job(ticket_text(2, "upload", "Shared", 10), dir_ / "out");
    ASSERT_TRUE(start_or_queue_job(*state_, id, true));
    const Job after = job(id);
    EXPECT_EQ(after.driven.state, JobState::Done);
    EXPECT_EQ(after.message, c.message);
    EXPECT_EQ(after.details, std::nullopt);
    EXPECT_EQ(clashes_.placed().seen().size() - before, c.asked);
    clear_jobs();
  }
}

}  // namespace job_runner_peer_test
}  // namespace tarlume
