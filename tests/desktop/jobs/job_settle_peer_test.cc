// The settlement's question after an ok upload against the loopback ticket API: the
// files the server stored under another name become the job's message.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/job_settle.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_clash_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/https_peer_fixture.h"

namespace tarlume {
namespace job_settle_peer_test {

// Given to the ticket and to the API's peer state alike, so that the question about the stored
// names is asked with the secret the API holds.
constexpr const char* kPlacedSecret = "placed-secret";

// Calls the settlement directly with a made-up outcome, without a runner or a worker. The one
// thing that varies is the scripted answer of the API.
class SettlePlacedTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) { api_.install(s); });
    state_->publisher = [](AppState&) {};
    test::reach_servers_through(*state_, client_);
  }
  void TearDown() override {
    // The state reaches the server through client_, so it is let go before the base class takes
    // the peer down.
    state_.reset();
    ApiPeerTest::TearDown();
  }

  // Settles an ok attempt of a version-2 upload and answers the job's message.
  std::optional<std::string> settle_ok_upload() {
    Ticket t;
    t.v = 2;
    t.h = "127.0.0.1";
    t.p = 4000;
    t.i = {7};
    t.s = kPlacedSecret;
    t.d = "upload";
    t.n = "Shared";
    t.b = 10;
    Job job;
    job.id = 1;
    job.ticket_text = canonical_ticket_text(t);
    job.set_ticket(ticket_view(t));
    job.driven.state = JobState::Running;
    job.run = std::make_shared<RunHandle>();
    // Held here as well, so the handle passed by reference outlives the job's own hold on it.
    const std::shared_ptr<RunHandle> run = job.run;
    {
      const std::lock_guard lock(state_->lock);
      // Replaces the table, so each call settles a new job and no message is left from the call
      // before.
      state_->jobs = {job};
    }
    Outcome ok;
    ok.ok = true;
    // The same 10 bytes as the ticket's size, so the attempt counts as complete.
    ok.bytes = 10;
    settle_job_attempt(*state_, 1, *run, kNoStop, ok, "");
    const std::optional<Job> after = copy_job(*state_, 1);
    EXPECT_EQ(after->driven.state, JobState::Done);
    return after->message;
  }

  testpeer::TicketPeerState peer_state_{kPlacedSecret};
  testpeer::TicketClashApi api_{peer_state_};
  std::shared_ptr<AppState> state_ = make_app_state();
};

TEST_F(SettlePlacedTest, FilesStoredUnderAnotherNameAreNamedInTheMessage) {
  api_.placed().set({{200, R"j({"renamed":[{"path":"a.txt","savedAs":"a (2).txt"}]})j"}});
  // One renamed file is told with both its names, while several are told as a count with the new
  // names listed.
  EXPECT_EQ(settle_ok_upload(), "A different a.txt reached the server first, so yours was saved as a (2).txt.");

  api_.placed().set({{200, R"j({"renamed":[{"path":"a","savedAs":"a (2)"},{"path":"b","savedAs":"b (2)"},
      {"path":"c","savedAs":"c (3)"}]})j"}});
  EXPECT_EQ(settle_ok_upload(),
            "Different files with 3 of these names reached the server first, so yours were saved as a (2), b (2), c "
            "(3).");

  api_.placed().set({{200, R"j({"renamed":[]})j"}});
  EXPECT_EQ(settle_ok_upload(), std::nullopt) << "nothing renamed: the message stays as settled";
  api_.placed().set({{500, R"({"error":{"code":"oops","message":"Broken."}})"}});
  // The job still ends Done, as settle_ok_upload checks, so an error from the API does not undo an
  // upload that went well.
  EXPECT_EQ(settle_ok_upload(), std::nullopt) << "a failed question changes nothing";
}

}  // namespace job_settle_peer_test
}  // namespace tarlume
