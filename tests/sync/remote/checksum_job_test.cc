// The server's checksum jobs and leaving a server, against the sync test peer over plain
// http on loopback: the requests as sent, the strict job reader as a table of replies,
// a cancel that never fails, the statuses that count as having left, and server-given
// job ids that must stay one segment under checksums/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/remote/sync_client.h"
#include "tests/peer/sync_checksum_api.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/https_peer_fixture.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

using testpeer::ChecksumJobPlan;
using testpeer::ChecksumRoute;
using testpeer::SyncChecksumApi;
using testpeer::SyncPeer;
using testpeer::SyncPeerOptions;
using K = SyncErrorKind;

// The trailing slash belongs to the prefix, so that what follows it in a request's target is just
// the job id as sent.
constexpr std::string_view kJobsPrefix = "/api/v1/sync/checksums/";

SyncPeerOptions with_routes(SyncChecksumApi& api) {
  SyncPeerOptions o;
  // The routes are handed over in the options because the peer is built with them. SetUp attaches
  // the API to the finished peer afterwards.
  o.routes = api.routes();
  return o;
}

class ChecksumJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.attach(peer_);
    token_ = peer_.add_device("dev-jobs");  // no other test renews its token
    // The result is dereferenced unchecked, so a client that cannot be made ends the test here.
    // Requests sent with this token are logged by the peer with token index 0.
    client_ = *SyncClient::make(peer_.origin(), token_, user_agent_text());
  }
  // A client whose requests meet a port that refuses them.
  static SyncClient unreachable(uint16_t port) {
    return *SyncClient::make("http://127.0.0.1:" + std::to_string(port), "t", user_agent_text());
  }

  // Members are built in this order and destroyed in reverse. api_ must come first because the
  // initializer of peer_ already calls it for its routes, and those routes must not outlast it.
  SyncChecksumApi api_;  // outlives the peer
  SyncPeer peer_{with_routes(api_)};
  std::string token_;
  SyncClient client_;
};

TEST_F(ChecksumJobTest, AJobRunsForItsReadingsThenEndsWithItsError) {
  ChecksumJobPlan plan;
  // The reply to the start counts as the first of the three running answers. Two readings follow
  // while the job runs, and the third reading brings the final status.
  plan.running_answers = 3;
  plan.final_status = "failed";
  plan.error = "The disk of the server failed.";
  plan.files_total = 4;
  plan.bytes_total = 4000;
  api_.set_plan(plan);

  Result<ChecksumJobInfo> started = client_.start_checksum_job("r1", "Team docs/2024");
  ASSERT_TRUE(started.ok()) << started.error().text();
  // The four numbers are files total and done, then bytes total and done. Nothing is done at the
  // start, and the planned error must not show before the job has ended.
  EXPECT_EQ(*started, (ChecksumJobInfo{"job-1", "r1", "Team docs/2024", "running", 4, 0, 4000, 0, std::nullopt}));
  std::vector<ChecksumJobInfo> readings;
  for (int i = 0; i < 3; ++i) {
    Result<ChecksumJobInfo> r = client_.get_checksum_job(started->id);
    ASSERT_TRUE(r.ok()) << r.error().text();
    readings.push_back(*r);
  }
  EXPECT_TRUE(readings[0].running());
  EXPECT_EQ(readings[0].files_done, 1u);
  // The second reading stands at half of the planned 4000 bytes.
  EXPECT_EQ(readings[1].bytes_done, 2000u);
  EXPECT_FALSE(readings[2].running());
  EXPECT_EQ(readings[2], (ChecksumJobInfo{"job-1", "r1", "Team docs/2024", "failed", 4, 4, 4000, 4000,
                                          "The disk of the server failed."}));

  const std::vector<testpeer::SyncPeerRequest> log = api_.requests();
  // One start and three readings make four requests, so the client neither retries nor polls by
  // itself.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/v1/sync/checksums");
  EXPECT_EQ(log[0].content_type, "application/json");
  // The request calls the folder "path", while the job in a reply calls it "folderPath".
  EXPECT_EQ(log[0].body, R"({"rootId":"r1","path":"Team docs/2024"})");
  for (const auto& q : log) {
    EXPECT_EQ(q.token_index, 0) << q.target;
    EXPECT_EQ(q.user_agent, user_agent_text());
  }
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].target, "/api/v1/sync/checksums/job-1");
  EXPECT_TRUE(log[1].body.empty());
}

TEST_F(ChecksumJobTest, AFirstReadingThatHasEndedNeedsNoSecond) {
  ChecksumJobPlan plan;
  // With no running answers the reply to the start already carries the final status. A caller has
  // to check running() on it before asking for a reading, and the empty list at the end shows that
  // the client sent none itself.
  plan.running_answers = 0;
  api_.set_plan(plan);
  Result<ChecksumJobInfo> started = client_.start_checksum_job("r1", "");
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_FALSE(started->running());
  EXPECT_EQ(started->status, "done");
  EXPECT_EQ(started->files_done, started->files_total);
  EXPECT_EQ(started->error, std::nullopt);
  EXPECT_TRUE(api_.requests_of(ChecksumRoute::Read).empty());
}

// Replies of a reading, each as the server might send it.
TEST_F(ChecksumJobTest, TheJobReaderIsStrict) {
  // Both pieces are left open on purpose: head ends with a comma and counters lacks the closing
  // brace, so a case can add keys or swap the counters and then close the object.
  const std::string head = R"({"id":"j","rootId":"r1","folderPath":"a","status":"running",)";
  const std::string counters = R"("filesTotal":2,"filesDone":1,"bytesTotal":20,"bytesDone":10)";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<K> kind;            // none: reads
    std::optional<std::string> error;  // the job's error when it reads
    std::string text;                 // part of the failure's text
  };
  // A missing or null error both read as no error, and unknown keys are skipped even when nested.
  // A counter must be present, given once and be a whole number from zero up. The failed statuses
  // differ in their text: a 403 passes on the server's message, while a 500 without JSON quotes
  // its body after the status.
  const Case cases[] = {
      {"error absent", 200, head + counters + "}", {}, std::nullopt, ""},
      {"error null", 200, head + counters + R"(,"error":null})", {}, std::nullopt, ""},
      {"error given", 200, head + counters + R"(,"error":"no room"})", {}, "no room", ""},
      {"unknown key skipped", 200, head + counters + R"(,"eta":{"s":[1]}})", {}, std::nullopt, ""},
      {"bytesDone missing", 200, head + R"("filesTotal":2,"filesDone":1,"bytesTotal":20})", K::Other, {},
       "missing field `bytesDone`"},
      {"negative counter", 200, head + R"("filesTotal":2,"filesDone":-1,"bytesTotal":20,"bytesDone":10})",
       K::Other, {}, "-1"},
      {"fractional counter", 200, head + R"("filesTotal":2,"filesDone":1,"bytesTotal":20.5,"bytesDone":10})",
       K::Other, {}, "20.5"},
      {"key twice", 200, head + counters + R"(,"status":"done"})", K::Other, {}, "duplicate field `status`"},
      {"counter as text", 200, head + R"("filesTotal":"2","filesDone":1,"bytesTotal":20,"bytesDone":10})",
       K::Other, {}, "invalid type: string \"2\", expected u64"},
      {"error as number", 200, head + counters + R"(,"error":5})", K::Other, {}, ""},
      {"unknown job", 404, R"({"error":{"code":"not_found","message":"No such job."}})", K::NotFound, {},
       "not found"},
      {"forbidden", 403, R"({"error":{"code":"nope","message":"Not for this account."}})", K::Forbidden, {},
       "Not for this account."},
      {"server fault", 500, "Bad Gateway", K::Other, {}, "HTTP 500: Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is scripted anew for each case, just before the one reading that uses it.
    api_.script(ChecksumRoute::Read, c.status, c.body);
    Result<ChecksumJobInfo> r = client_.get_checksum_job("j");
    if (!c.kind) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->error, c.error);
      EXPECT_EQ(r->files_done, 1u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(sync_error_kind(r.error()), c.kind);
    // An empty expected text is found in any string, so for "error as number" only the kind is
    // really checked.
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    if (c.status == 200) {
      // On a 200 the failure comes from the job reader alone. The client must pass its text on
      // unchanged, so reading the same body directly gives the same words.
      EXPECT_EQ(r.error().text(), read_checksum_job(c.body).error().text());
    }
  }
  // A start reads its reply the same way.
  api_.script(ChecksumRoute::Start, 200, head + R"("filesTotal":2,"filesDone":1,"bytesTotal":20})");
  Result<ChecksumJobInfo> s = client_.start_checksum_job("r1", "a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(sync_error_kind(s.error()), K::Other);
  EXPECT_NE(s.error().text().find("missing field `bytesDone`"), std::string::npos) << s.error().text();
}

TEST_F(ChecksumJobTest, ACancelSendsOneDeleteWhateverItAnswers) {
  // A real job is started first, so that the cancel has something to end and the reading after it
  // can show the status "cancelled".
  ASSERT_TRUE(client_.start_checksum_job("r1", "").ok());
  client_.cancel_checksum_job("job-1");
  EXPECT_EQ(api_.cancelled(), std::vector<std::string>{"job-1"});
  Result<ChecksumJobInfo> after = client_.get_checksum_job("job-1");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->status, "cancelled");

  // The script answers one request only: the next cancel reaches the peer's own handling and gets
  // the 404 for an unknown job.
  api_.script(ChecksumRoute::Cancel, 500, "Bad Gateway");
  client_.cancel_checksum_job("job-1");
  client_.cancel_checksum_job("no-such-job");  // 404
  // A success status with a body that is not valid JSON must not disturb the cancel either.
  api_.script(ChecksumRoute::Cancel, 200, std::string(4096, '{'));
  client_.cancel_checksum_job("job-1");
  const std::vector<testpeer::SyncPeerRequest> deletes = api_.requests_of(ChecksumRoute::Cancel);
  // The four are the real cancel, the 500, the 404 and the broken body, so none was repeated after
  // a failure. Index 2 below relies on this order.
  ASSERT_EQ(deletes.size(), 4u);
  for (const auto& q : deletes) {
    EXPECT_EQ(q.method, "DELETE");
    EXPECT_TRUE(q.body.empty());
    EXPECT_EQ(q.token_index, 0);
  }
  EXPECT_EQ(deletes[2].target, "/api/v1/sync/checksums/no-such-job");

  auto [held, port] = test::refusing_port();
  unreachable(port).cancel_checksum_job("job-1");  // no reply: nothing to report
}

TEST_F(ChecksumJobTest, NoReplyToStartOrReadIsOther) {
  auto [held, port] = test::refusing_port();
  const SyncClient c = unreachable(port);
  // The list copies both errors while the temporary results still exist, so the loop does not
  // refer to anything destroyed.
  for (const Error& e : {c.start_checksum_job("r1", "").error(), c.get_checksum_job("job-1").error()}) {
    EXPECT_EQ(sync_error_kind(e), K::Other) << e.text();
    // The underlying transport failure must stay attached as the cause. The kind Other alone would
    // not tell it from a refused status.
    ASSERT_NE(e.find<SyncError>()->cause(), nullptr);
  }
}

TEST_F(ChecksumJobTest, LeavingSucceedsOn200And401Only) {
  struct Case {
    int status;
    std::optional<K> kind;
    std::string text;
  };
  // 204 counts as having left just like 200. So does 401: a server that no longer knows the token
  // has no pairing left to end. Any other status in the table is a failure, and the 403 text comes
  // without the "HTTP" prefix that the 500 has.
  const Case cases[] = {
      {200, {}, ""},
      {204, {}, ""},
      {401, {}, ""},
      {500, K::Other, "HTTP 500: The server could not remove the device."},
      {403, K::Forbidden, "The server could not remove the device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    api_.set_leave_status(c.status);
    const Status left = client_.disconnect_device();
    if (!c.kind) {
      EXPECT_TRUE(left.ok()) << left.error().text();
      continue;
    }
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(sync_error_kind(left.error()), c.kind);
    EXPECT_EQ(left.error().text(), c.text);
  }
  const std::vector<testpeer::SyncPeerRequest> log = api_.requests_of(ChecksumRoute::Leave);
  // One request for each row shows that a failed attempt to leave is not repeated behind the
  // caller's back.
  ASSERT_EQ(log.size(), std::size(cases));
  for (const auto& q : log) {
    EXPECT_EQ(q.method, "DELETE");
    EXPECT_EQ(q.target, "/api/v1/sync/self");
    EXPECT_EQ(q.token_index, 0);
    EXPECT_TRUE(q.body.empty());
  }

  auto [held, port] = test::refusing_port();
  const Status closed = unreachable(port).disconnect_device();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(sync_error_kind(closed.error()), K::Other);
  ASSERT_NE(closed.error().find<SyncError>()->cause(), nullptr);
}

// A job id is the server's text: whatever it holds, reading and cancelling stay one
// segment under checksums/, and never reach DELETE self.
TEST_F(ChecksumJobTest, ServerGivenIdsStayUnderTheJobs) {
  // Put unescaped after checksums/, "../self" would resolve to /api/v1/sync/self, the very target
  // that disconnects the device. The others try a separator, bare dots, a query and fragment, and
  // a space. "%2e%2e" is already escaped text, so its percent signs must be escaped again or the
  // peer would decode it to "..".
  const std::string ids[] = {"../self", "a/b", "..", ".", "../../self", "x?y#z", "%2e%2e", "a b"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    api_.set_next_job_id(id);
    Result<ChecksumJobInfo> started = client_.start_checksum_job("r1", "");
    ASSERT_TRUE(started.ok()) << started.error().text();
    // The id must reach the caller exactly as the server gave it; escaping belongs to building the
    // target.
    ASSERT_EQ(started->id, id);
    Result<ChecksumJobInfo> read = client_.get_checksum_job(id);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->id, id);  // the peer found the job by its id, decoded
    client_.cancel_checksum_job(id);
    EXPECT_EQ(api_.cancelled().back(), id);
  }
  for (const auto& q : api_.requests()) {
    // A start names no job in its target, so the prefix does not apply to it.
    if (q.method == "POST") continue;
    SCOPED_TRACE(q.target);
    // This has to be an ASSERT: the substr below is meaningful, and within bounds, only when the
    // prefix is there.
    ASSERT_TRUE(q.target.starts_with(kJobsPrefix));
    const std::string_view segment = std::string_view(q.target).substr(kJobsPrefix.size());
    // The check is on the target as sent, before decoding, so a slash inside an id such as "a/b"
    // must already be escaped.
    EXPECT_EQ(segment.find_first_of("/?#"), std::string_view::npos);
    EXPECT_NE(segment, "..");
    EXPECT_NE(segment, ".");
  }
  EXPECT_TRUE(api_.requests_of(ChecksumRoute::Leave).empty());
  // The counts rule out a request that went astray: each of the eight ids needs one reading and
  // one cancel logged under its own route.
  EXPECT_EQ(api_.requests_of(ChecksumRoute::Read).size(), std::size(ids));
  EXPECT_EQ(api_.requests_of(ChecksumRoute::Cancel).size(), std::size(ids));
}

TEST_F(ChecksumJobTest, TheControlsInJson) {
  // The first member of the returned pair is the status of the control call: 200 when the action
  // is taken, 400 when it is refused.
  EXPECT_EQ(api_.control(R"({"action":"next-id","id":"../self"})").first, 200);
  EXPECT_EQ(api_.control(R"({"action":"plan","running":0,"status":"done","error":"late","files":1,"bytes":9})").first,
            200);
  Result<ChecksumJobInfo> j = client_.start_checksum_job("r1", "");
  ASSERT_TRUE(j.ok()) << j.error().text();
  // With no running answers the start reports the job as ended, so done equals total: 1 of 1 file
  // and 9 of 9 bytes. The error "late" is kept although the status is "done", because the client
  // does not weigh one against the other.
  EXPECT_EQ(*j, (ChecksumJobInfo{"../self", "r1", "", "done", 1, 1, 9, 9, "late"}));
  EXPECT_EQ(api_.control(R"({"action":"leave-status","status":500})").first, 200);
  EXPECT_FALSE(client_.disconnect_device().ok());
  // The scripted 401 goes before the leave status of 500 set above, which is why this second
  // attempt succeeds.
  EXPECT_EQ(api_.control(R"({"action":"script","route":"leave","status":401,"body":""})").first, 200);
  EXPECT_TRUE(client_.disconnect_device().ok());
  // An unknown route name and a body that is an array instead of an object are both refused.
  EXPECT_EQ(api_.control(R"({"action":"script","route":"elsewhere","status":200})").first, 400);
  EXPECT_EQ(api_.control("[]").first, 400);
}

TEST_F(ChecksumJobTest, AnUnknownTokenIsRefused) {
  const SyncClient stranger = *SyncClient::make(peer_.origin(), "not-a-token", user_agent_text());
  Result<ChecksumJobInfo> r = stranger.start_checksum_job("r1", "");
  ASSERT_FALSE(r.ok());
  // A 401 is an ordinary failure when starting a job, whereas disconnect_device() takes the same
  // status as success.
  EXPECT_EQ(sync_error_kind(r.error()), K::Other);
  EXPECT_EQ(r.error().text(), "HTTP 401: This device is not paired with the server.");
  // The peer logs the refused request too, with -2 in place of the index of a known token.
  EXPECT_EQ(api_.requests().back().token_index, -2);
}

}  // namespace
}  // namespace tarlume
