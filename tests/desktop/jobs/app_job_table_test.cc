// The driver's job table over the state closing a send to a receive page against the
// loopback peer: the finish, the scan's status, a refused finish and a stopped poll.
#include "desktop/jobs/app_job_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/jobs/job_scheduler.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/receive_page_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/https_peer_fixture.h"

namespace tarlume {
namespace app_job_table_test {

// The peer, the job and the calls below all use this one token, so a request with another would
// not fit the page.
constexpr const char* kToken = "tok-9";
// The answer to a finish whose scan is not over. It already carries a full receipt, so the send
// has something to keep even if the scan is never followed.
const char* const kScanning =
    R"({"submissionId":"sub-1","files":[{"path":"a.pdf","bytes":3,"checksum":"abc"}],"bytes":3,"scanState":"scanning"})";

// Sets up job 1 at the point where the files are across and only the closing is left. Each test
// scripts the peer's answers, calls the table on its own thread and then looks at a copy of the
// job.
class AppJobTableTest : public test::ApiPeerTest {
 protected:
  // The base must be set up first and the peer started next, since the job takes its origin from
  // the running peer. The publisher does nothing: these tests look at the job, not at what is sent
  // to the page.
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) { api_.install(s); });
    state_->publisher = [](AppState&) {};
    test::reach_servers_through(*state_, client_);
    Job job;
    job.id = 1;
    // The transfer itself is Done while the receive part is still finishing; the two are kept
    // apart, and closing changes only the second.
    job.driven.state = JobState::Done;
    Receive r;
    r.stage = std::string(kReceiveFinishing);
    r.origin = peer_->origin();
    r.upload_token = kToken;
    job.driven.receive = r;
    state_->jobs = {job};
  }
  void TearDown() override {
    // The state reaches servers through the base's client_, so it is let go before the base takes
    // its parts down.
    state_.reset();
    ApiPeerTest::TearDown();
  }
  // An unknown id gives an empty Job, whose missing receive part then fails an ASSERT instead of
  // the test crashing.
  Job job() { return copy_job(*state_, 1).value_or(Job{}); }

  // Declared before api_, which is built from it: members are made in the order of declaration.
  testpeer::TicketPeerState peer_state_{"unused"};
  testpeer::ReceivePageApi api_{peer_state_, kToken};
  std::shared_ptr<AppState> state_ = make_app_state();
  test::FakeClock fake_;
  std::atomic<bool> stop_{false};
};

TEST_F(AppJobTableTest, AFinishStillScanningFollowsTheScanToItsReceipt) {
  // The finish answers "scanning", so the table must ask for the status. That says "delivered"
  // with a clean receipt, which replaces the first one and ends the stage without a message.
  api_.finish().set({{200, kScanning}});
  api_.status().set({{200, R"({"state":"delivered","via":"desktop","receipt":{"submissionId":"sub-1",
      "files":[{"path":"a.pdf","bytes":3,"checksum":"abc","scanResult":"clean"}],"bytes":3,"scanState":"clean"}})"}});
  AppJobTable table(*state_, fake_.clock());
  table.close_receive_send(1, peer_->origin(), kToken, stop_);
  const Job after = job();
  EXPECT_EQ(after.driven.state, JobState::Done);
  ASSERT_TRUE(after.driven.receive);
  EXPECT_EQ(after.driven.receive->stage, kReceiveDone);
  ASSERT_TRUE(after.driven.receive->receipt);
  EXPECT_EQ(after.driven.receive->receipt->scan_state, "clean");
  EXPECT_EQ(after.message, std::nullopt);
}

TEST_F(AppJobTableTest, ARefusedFinishEndsTheSendWithTheSentenceAndNoReceipt) {
  api_.finish().set({{409, R"({"error":{"code":"closed","message":"The page is closed."}})"}});
  AppJobTable table(*state_, fake_.clock());
  table.close_receive_send(1, peer_->origin(), kToken, stop_);
  const Job after = job();
  ASSERT_TRUE(after.driven.receive);
  EXPECT_EQ(after.driven.receive->stage, kReceiveDone);
  EXPECT_FALSE(after.driven.receive->receipt);
  ASSERT_TRUE(after.message);
  // rfind with position 0 can only match at the start, so this asks whether the message begins
  // with the sentence and the server's own words. What follows is left open.
  EXPECT_EQ(after.message->rfind("The files are across, but the server did not confirm them: The page is closed.", 0),
            0U)
      << *after.message;
  // A refused finish leaves no scan to follow, so the status is never asked.
  EXPECT_TRUE(api_.status().seen().empty());
}

TEST_F(AppJobTableTest, AStoppedRunEndsTheStatusPollAtOnce) {
  api_.finish().set({{200, kScanning}});
  // Set before the call, yet the finish is still sent: the receipt checked below comes from its
  // answer. Only the poll is skipped, so the scan state stays "scanning".
  stop_ = true;
  AppJobTable table(*state_, fake_.clock());
  table.close_receive_send(1, peer_->origin(), kToken, stop_);
  const Job after = job();
  ASSERT_TRUE(after.driven.receive);
  EXPECT_EQ(after.driven.receive->stage, kReceiveDone);
  ASSERT_TRUE(after.driven.receive->receipt);
  EXPECT_EQ(after.driven.receive->receipt->scan_state, "scanning");
  EXPECT_TRUE(api_.status().seen().empty());
}

TEST_F(AppJobTableTest, TheTableReadsAndWritesTheStatesJob) {
  state_->exe_path = "/opt/tarlume/tarlume-desktop";
  AppJobTable table(*state_, fake_.clock());
  EXPECT_EQ(table.program(), state_->exe_path);
  EXPECT_TRUE(table.apply(1, [](DrivenJob& d) {
    d.done = 7;
    return true;
  }));
  // The function would return true, so the false can only come from the missing job.
  EXPECT_FALSE(table.apply(2, [](DrivenJob&) { return true; })) << "no such job";
  table.set_phase(1, "Sending");
  EXPECT_EQ(job().driven.done, 7U);
  EXPECT_EQ(job().driven.phase, "Sending");
}

}  // namespace app_job_table_test
}  // namespace tarlume
