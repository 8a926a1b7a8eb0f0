// Runs of jobs with the real worker (tarlume-desktop --transfer-worker) against the
// loopback session peer, with the ticket API of the loopback HTTPS peer answering the
// single-send check: a sent file ends verified and remembered, so that the same file
// sent again is found on the server without a worker; a download paused halfway goes
// on from what arrived.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/job_stop.h"
#include "desktop/store/checksums.h"
#include "engine/disk/part_file.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/session_peer.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/sink_test_support.h"
#include "tests/support/test_paths.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace job_runner_worker_test {

namespace fs = std::filesystem;
using test::MiB;
using testpeer::SessionPeer;
using testpeer::SessionPeerOptions;

// The session peer and the ticket API state are both given this secret, so the ticket of a session
// also fits the API that answers the single-send check.
constexpr const char* kSecret = "runner-worker-secret";
// Time enough on a loaded machine under a sanitizer: only says when to give up.
constexpr std::chrono::minutes kLimit{10};

// Runners start on released threads unless a test asks for inline ones. With inline runners a
// start returns when the whole run has ended, and with threads the test has to wait for the job to
// settle.
class RunnerWorkerTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) { files_.install(s); });
    // The worker keeps its route memory under the test's folder.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    fs::create_directories(dir_ / "config");
    state_->config_dir = dir_ / "config";
    state_->exe_path = test::program_path("tarlume-desktop");
    state_->settings.transport = Transport::Udp;
    state_->publisher = [](AppState&) {};
    test::keep_outcomes(*state_, mu_, outcomes_);
    test::reach_servers_through(*state_, client_);
  }
  void TearDown() override {
    // Runners use the state and the members of this fixture, so they have to end before the state
    // is let go and the base class takes the peer down.
    join_released_threads();
    ::unsetenv("XDG_STATE_HOME");
    state_.reset();
    ApiPeerTest::TearDown();
  }

  // A peer that does not start adds a test failure and answers null, so callers check the pointer
  // before they ask it for a ticket.
  std::unique_ptr<SessionPeer> start_session(SessionPeerOptions o) {
    o.secret_text = kSecret;
    Result<std::unique_ptr<SessionPeer>> peer = SessionPeer::start(std::move(o));
    if (!peer.ok()) {
      ADD_FAILURE() << peer.error().text();
      return nullptr;
    }
    return std::move(peer).value();
  }
  // A queued job of `ticket` onto `local`; answers its id.
  uint64_t add_job(const std::string& ticket, const fs::path& local) {
    Job job;
    job.ticket_text = ticket;
    job.set_ticket(ticket_view(Ticket::parse(ticket).value()));
    job.local = local;
    job.driven.state = JobState::Queued;
    // The id is taken and the job listed under one hold of the lock, so no two jobs share an id
    // and back() is still this job when its id is read.
    const std::lock_guard lock(state_->lock);
    job.id = state_->next_id++;
    state_->jobs.push_back(std::move(job));
    return state_->jobs.back().id;
  }
  Job job(uint64_t id) { return copy_job(*state_, id).value_or(Job{}); }
  // Answers true once the job has left Running, whatever state it went to, so callers check the
  // state themselves. False means that kLimit ran out.
  bool settled(uint64_t id) {
    return test::wait_until([&] { return job(id).driven.state != JobState::Running; }, kLimit);
  }
  std::vector<std::string> words() {
    const std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : outcomes_) {
      // An outcome line is the ticket, a word and a byte count, parted by spaces. In "tl2:x
      // skipped 4096" the first space is at 5, so a is 6, the next space is at 13, and the 7
      // characters between are "skipped".
      const size_t a = line.find(' ') + 1;
      out.push_back(line.substr(a, line.find(' ', a) - a));
    }
    return out;
  }

  testpeer::TicketPeerState peer_state_{kSecret};
  testpeer::TicketFilesApi files_{peer_state_};
  test::ScratchDir dir_;
  std::shared_ptr<AppState> state_ = make_app_state();
  std::mutex mu_;
  std::vector<std::string> outcomes_;
};

TEST_F(RunnerWorkerTest, ASentFileEndsVerifiedAndIsThenFoundOnTheServerWithoutAWorker) {
  constexpr uint64_t kSize = 256 * MiB;
  const fs::path file = dir_ / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, kSize, 52));
  const std::optional<std::string> b3 = test::b3sum_file(file);
  ASSERT_TRUE(b3.has_value()) << "b3sum did not run";
  // With the runner on this thread, start_or_queue_job comes back after the worker has ended and
  // the job is settled, so the tests below read the job without waiting.
  test::run_runners_inline(*state_);
  {
    SCOPED_TRACE("the first send");
    fs::create_directories(dir_ / "peer");
    SessionPeerOptions o;
    o.direction = "upload";
    o.folder = (dir_ / "peer").string();
    std::unique_ptr<SessionPeer> peer = start_session(o);
    ASSERT_NE(peer, nullptr);
    // A null file tells the job that the server holds nothing under this name, so the check lets
    // the send go on to a worker.
    files_.script_file({{200, R"({"file":null})"}});
    const uint64_t id = add_job(peer->ticket(), file);
    ASSERT_TRUE(start_or_queue_job(*state_, id, true));
    const Job after = job(id);
    EXPECT_EQ(after.driven.state, JobState::Done) << after.details.value_or("");
    EXPECT_EQ(after.verified, true);
    EXPECT_EQ(after.message, std::nullopt);
    EXPECT_EQ(files_.file_bodies().size(), 1U) << "the server was asked first";
    EXPECT_EQ(test::b3sum_file(dir_ / "peer" / "file.bin"), b3);
    // Read back from the config folder and not from the state, so this shows that the checksum was
    // saved to disk.
    const std::optional<std::vector<Known>> known = load_checksums(state_->config_dir);
    ASSERT_TRUE(known);
    ASSERT_EQ(known->size(), 1U);
    EXPECT_EQ(known->front().path, file);
    EXPECT_EQ(known->front().blake3, *b3);
  }
  {
    SCOPED_TRACE("the same file again, the server holding it");
    // A new folder that starts empty, so anything a worker sent would show in it.
    const fs::path empty = dir_ / "peer-again";
    fs::create_directories(empty);
    SessionPeerOptions o;
    o.direction = "upload";
    o.folder = empty.string();
    std::unique_ptr<SessionPeer> peer = start_session(o);
    ASSERT_NE(peer, nullptr);
    // The size and checksum given here are those of the local file, 268435456 bytes and its
    // BLAKE3. Both have to match for the job to end as already on the server.
    files_.script_file({{200, R"({"file":{"bytes":)" + std::to_string(kSize) + R"(,"checksum":")" + *b3 + R"("}})"}});
    const uint64_t id = add_job(peer->ticket(), file);
    ASSERT_TRUE(start_or_queue_job(*state_, id, true));
    const Job after = job(id);
    EXPECT_EQ(after.driven.state, JobState::Done) << after.details.value_or("");
    EXPECT_EQ(after.verified, true);
    EXPECT_EQ(after.same, std::vector<std::string>{"file.bin"});
    // The outcomes are not cleared between the two sends, so this also shows that the first send
    // added no line here.
    EXPECT_EQ(words(), std::vector<std::string>{"skipped"});
    EXPECT_TRUE(fs::is_empty(empty)) << "a worker sent it again";
  }
}

// The gibibyte run: release builds only.
class BigRunnerWorkerTest : public RunnerWorkerTest {};

TEST_F(BigRunnerWorkerTest, AGibibyteDownloadPausedHalfwayGoesOnAndEndsVerified) {
  constexpr uint64_t kSize = 1024 * MiB;
  const fs::path file = dir_ / "served.bin";
  ASSERT_TRUE(test::write_random_file(file, kSize, 53));
  const std::optional<std::string> b3 = test::b3sum_file(file);
  ASSERT_TRUE(b3.has_value()) << "b3sum did not run";
  SessionPeerOptions o;
  o.file = file.string();
  // Slow enough that the pause comes well before the end.
  o.rate = 250e6;
  std::unique_ptr<SessionPeer> peer = start_session(o);
  ASSERT_NE(peer, nullptr);
  const fs::path in = dir_ / "in";
  fs::create_directories(in);
  const Result<fs::path> part = part_path_for(in / "file.bin");
  ASSERT_TRUE(part.ok());
  const uint64_t id = add_job(peer->ticket(), in);

  ASSERT_TRUE(start_or_queue_job(*state_, id, true));
  // An eighth of the gibibyte is 134217728 bytes. Waiting for the resume record to claim that much
  // makes sure that the pause leaves something to go on from.
  const bool begun = test::wait_until([&] { return test::resume_claimed(*part) >= kSize / 8; }, kLimit);
  const std::shared_ptr<RunHandle> run = job(id).run;
  ASSERT_TRUE(run);
  // The stop comes before the check of begun, so a wait that ran out still ends the worker.
  // Leaving the test first would make the teardown join a runner whose download goes on.
  stop_job_worker(run, kStopPause, std::nullopt);
  ASSERT_TRUE(begun) << "the resume record never claimed an eighth of the file";
  ASSERT_TRUE(settled(id));
  const Job paused = job(id);
  ASSERT_EQ(paused.driven.state, JobState::Paused) << paused.details.value_or("");
  EXPECT_EQ(paused.message, std::nullopt);
  // More than nothing and less than the whole file has to be claimed, or the second start would
  // not be a resumed download.
  const uint64_t held = test::resume_claimed(*part);
  EXPECT_GT(held, 0U);
  EXPECT_LT(held, kSize);

  ASSERT_TRUE(start_or_queue_job(*state_, id, true));
  ASSERT_TRUE(settled(id));
  const Job after = job(id);
  EXPECT_EQ(after.driven.state, JobState::Done) << after.details.value_or("");
  EXPECT_EQ(after.verified, true);
  // The count covers the whole file, including what arrived before the pause, not just the bytes
  // of the second run.
  EXPECT_EQ(after.driven.done, kSize);
  EXPECT_EQ(test::b3sum_file(in / "file.bin"), b3);
  EXPECT_FALSE(fs::exists(*part));
}

}  // namespace job_runner_worker_test
}  // namespace tarlume
