/*
 * Checks the outcome notices sent for a ticket by reading back the requests a scripted peer
 * recorded. A notice travels on a thread of its own, so outcomes_seen polls the peer before a test
 * looks at a request, and the released-thread count shows whether one was started. The last test
 * goes through the scheduler's pause instead of posting directly.
 */
#include "desktop/jobs/ticket_notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_scheduler.h"
#include "version/client_identity.h"
#include "tests/desktop/jobs/notice_peer.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::kNoticeSecret;

class TicketNoticesTest : public test::NoticePeerTest {
 protected:
  // The outcome notices the peer has seen, once `n` have come.
  std::vector<testpeer::ScriptedRequest> outcomes_seen(size_t n) {
    // A timeout fails here but still returns the shorter list, so callers assert its size before
    // they index.
    EXPECT_TRUE(test::wait_until([&] { return outcomes_.outcome().seen().size() >= n; }));
    return outcomes_.outcome().seen();
  }
};

TEST_F(TicketNoticesTest, AnOutcomeCarriesBytesLaneAndWordInThatOrderWithTheTicketHeaderAndIdentity) {
  ticket_post_outcome(ticket_text({7, 9}), "cancelled", 0);
  const std::vector<testpeer::ScriptedRequest> seen = outcomes_seen(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/transfers/ticket/outcome");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].token, kNoticeSecret);
  // Of the ticket's ids 7 and 9 the first becomes the lane.
  EXPECT_EQ(seen[0].body, R"({"bytes":0,"lane":7,"outcome":"cancelled"})");
  // Its client is make_server_client's.
  const std::vector<testpeer::PeerRequest> requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].user_agent, user_agent_text());
}

TEST_F(TicketNoticesTest, AnOutcomeThatCannotBeSentStartsNoThread) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a ticket without lane ids", ticket_text({})},
      {"an unparsable ticket", "tarlume://ticket/not-a-ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Threads of earlier posts are joined first, so the count below can only come from this call.
    join_released_threads();
    ticket_post_outcome(c.text, "kept", 0);
    EXPECT_EQ(released_thread_count(), 0U);
  }
  // A notice that was sent comes after both, so none of them went out.
  ticket_post_outcome(ticket_text(), "deferred", 0);
  ASSERT_EQ(outcomes_seen(1).size(), 1U);
  EXPECT_EQ(outcomes_.outcome().seen()[0].body, R"({"bytes":0,"lane":7,"outcome":"deferred"})");
}

TEST_F(TicketNoticesTest, AHeldOutcomeLeavesItsCallerFreeOnANamedThread) {
  outcomes_.gate().close();
  // The gate is closed before this, so the thread is still waiting for its answer when it is
  // counted.
  ticket_post_outcome(ticket_text(), "checking", 0);
  // The caller is back while the server holds the answer.
  ASSERT_TRUE(outcomes_.gate().wait_for_waiting(1, 20'000));
  EXPECT_EQ(test::threads_named({"tarlume-outcome"}), 1U);
  EXPECT_EQ(released_thread_count(), 1U);
  outcomes_.gate().open();
  // With the gate still closed this join would wait on the held answer.
  join_released_threads();
  EXPECT_EQ(released_thread_count(), 0U);
}

TEST_F(TicketNoticesTest, TheSchedulerSendsItsOutcomesWhenNoHookStandsIn) {
  std::shared_ptr<AppState> state = make_app_state();
  Job job;
  job.id = 5;
  job.driven.state = JobState::Running;
  job.ticket_text = ticket_text();
  state->jobs.push_back(std::move(job));
  // The pause itself posts the word "waiting"; nothing else here sends a notice.
  pause_job_waiting(*state, 5, ticket_text(), {}, {}, "Some files differ.");
  const std::vector<testpeer::ScriptedRequest> seen = outcomes_seen(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].body, R"({"bytes":0,"lane":7,"outcome":"waiting"})");
}

}  // namespace
}  // namespace tarlume
