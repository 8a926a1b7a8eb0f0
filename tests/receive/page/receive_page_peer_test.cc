// Closing a send to a receive page against the loopback peer over TLS: the finish call
// with its "still arriving" retries, the status poll that follows the scan, and the stop
// flag that ends either at once; the waits on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "receive/page/receive_page.h"
#include "receive/api/request_error.h"
#include "receive/api/ticket_request.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/receive_page_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/https_peer_fixture.h"

namespace tarlume {
namespace {

using testpeer::ScriptedReply;
using testpeer::ScriptedRequest;

// Scripted replies stand in for the server: a test sets them for the finish or the status route,
// calls receive_finish or receive_status, then checks the result, the requests the peer recorded
// and the time slept. Finish comes first in real use, and its receipt is the starting point that
// the poll hands back or replaces. The stop flag, the peer's records and the fixture's clock last
// for a whole test, so a second call in the same test starts from what the first one left.
constexpr uint64_t kSecond = 1'000'000'000;
// The code inside the body is what makes finish try again, not the 409: FinishFailures sends a 409
// with the code "closed" and expects a single request.
const ScriptedReply kStillArriving = {409, R"({"error":{"code":"still_arriving","message":"Files are arriving."}})"};

class ReceivePagePeerTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) { api_.install(s); });
  }

  // Declared before api_, which is built from it; members are initialised in the order they are
  // declared.
  testpeer::TicketPeerState state_{"unused"};
  testpeer::ReceivePageApi api_{state_, "tok-123"};
  std::atomic<bool> stop_{false};
  // Slept time adds up over all calls made with this clock, so later expectations in a test
  // include the earlier pauses.
  test::FakeClock fake_;
};

// Leaves the file's scan result and the emailed address empty. Its one file and the id "sub-1"
// also make it easy to tell a starting receipt that came back untouched from one read out of a
// reply.
Receipt receipt_in(std::string scan_state) {
  return Receipt{"sub-1", {ReceiptFile{"a.pdf", 3, "abc", std::nullopt}}, 3, std::move(scan_state), std::nullopt};
}

TEST_F(ReceivePagePeerTest, StillArrivingTwiceThenScanningThenClean) {
  // Two refusals and then a receipt: three requests with two pauses between them.
  api_.finish().set({kStillArriving, kStillArriving,
                     {200, R"({"submissionId":"sub-1","files":[{"path":"a.pdf","bytes":3,"checksum":"abc"}],
                               "bytes":3,"scanState":"scanning"})"}});
  // The outer "state" does not end the poll; the scanState inside the receipt does, and "clean" is
  // final, so one request is enough.
  api_.status().set({{200, R"({"state":"delivered","via":"desktop","receipt":{"submissionId":"sub-1",
      "files":[{"path":"a.pdf","bytes":3,"checksum":"abc","scanResult":"clean"}],"bytes":3,"scanState":"clean",
      "emailedTo":"me@example.com"}})"}});

  const Result<Receipt> finished = receive_finish(client_, "tok-123", stop_, fake_.clock());
  ASSERT_TRUE(finished.ok()) << finished.error().text();
  EXPECT_EQ(*finished, receipt_in("scanning"));
  // Pauses fall between tries, 1 s each, with none before the first or after the last.
  EXPECT_EQ(fake_.slept_ns(), 2 * kSecond);
  EXPECT_FALSE(receipt_scan_settled(finished->scan_state));

  // The same clock runs on: 2 s from the finish plus 3 s before the first status give the 5 s
  // expected below.
  const Receipt scanned = receive_status(client_, "tok-123", *finished, stop_, fake_.clock());
  Receipt clean = receipt_in("clean");
  clean.files[0].scan_result = "clean";
  clean.emailed_to = "me@example.com";
  EXPECT_EQ(scanned, clean);
  EXPECT_EQ(fake_.slept_ns(), 5 * kSecond);  // the first status 3 s after the poll began

  const std::vector<ScriptedRequest> finishes = api_.finish().seen();
  ASSERT_EQ(finishes.size(), 3u);
  // A retry repeats the request in full, so the three must look the same.
  for (const ScriptedRequest& r : finishes) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/receive/desktop/finish");
    EXPECT_EQ(r.token, "tok-123");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{}");
  }
  const std::vector<ScriptedRequest> statuses = api_.status().seen();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].method, "GET");
  EXPECT_EQ(statuses[0].path, "/api/v1/receive/desktop/status");
  EXPECT_EQ(statuses[0].token, "tok-123");
  EXPECT_EQ(statuses[0].body, "");
  // The peer's log covers both routes: three finishes and one status.
  EXPECT_EQ(state_.log_entries().size(), 4u);
}

// A refusal keeps the server's code even when its message is missing; the text then comes from the
// status, as in the 429 row. "still_arriving_later" also shows that the code is matched whole, not
// by its beginning.
TEST_F(ReceivePagePeerTest, FinishFailures) {
  const std::string not_understood = client_.address + " answered in a way this version does not understand";
  const struct {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string want;  // the start of the failure's text
    const char* code;
    // Two only in the last row, where the first reply is "still arriving". A 200 that cannot be
    // read ends the call without another try.
    size_t requests;
  } rows[] = {
      {"another refusal is not retried", {{409, R"({"error":{"code":"closed","message":"The page is closed."}})"}},
       "The page is closed.", "closed", 1},
      {"a refusal without a message", {{429, R"({"error":{"code":"still_arriving_later"}})"}},
       "Too many tries. Wait a minute, then try again.", "still_arriving_later", 1},
      {"an unreadable receipt", {{200, R"({"bytes":-1})"}}, not_understood, "", 1},
      {"text after the receipt", {{200, R"({"bytes":1} {})"}}, not_understood, "", 1},
      {"a null scan state after a retry", {kStillArriving, {200, R"({"scanState":null})"}}, not_understood, "", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    api_.finish().set(r.replies);
    // Taken after the script is set and subtracted below, so requests from earlier rows do not
    // count.
    const size_t before = api_.finish().seen().size();
    const Result<Receipt> got = receive_finish(client_, "tok-123", stop_, fake_.clock());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().substr(0, r.want.size()), r.want) << got.error().text();
    const Refused* refused = got.error().find<Refused>();
    // An unreadable reply is no refusal, so find gives null and the row's code is empty.
    EXPECT_EQ(refused == nullptr ? "" : refused->code(), r.code);
    EXPECT_EQ(api_.finish().seen().size() - before, r.requests);
  }
}

TEST_F(ReceivePagePeerTest, StillArrivingForMoreThanAnHourGivesTheLastRefusal) {
  // The peer goes on giving this one reply for all seven requests.
  api_.finish().set({kStillArriving});
  fake_.set_speed(600);  // each 1 s pause lets ten minutes pass
  const Result<Receipt> got = receive_finish(client_, "tok-123", stop_, fake_.clock());
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().find<Refused>(), nullptr);
  // Running out of time has no error of its own: the caller sees the server's last refusal, code
  // and message included.
  EXPECT_EQ(got.error().find<Refused>()->code(), "still_arriving");
  EXPECT_EQ(got.error().text(), "Files are arriving.");
  // Tried at 0, 10, ... 60 minutes; at 60 the hour has passed.
  EXPECT_EQ(api_.finish().seen().size(), 7u);
}

TEST_F(ReceivePagePeerTest, AStopEndsEitherLoopAtOnce) {
  // During the finish's pause: the last refusal comes back, nothing more is asked.
  api_.finish().set({kStillArriving});
  // The flag goes up halfway through the 1 s pause. The total staying under a second shows that
  // the pause looks at the flag while it waits, not just at its end.
  fake_.on_sleep([&](uint64_t slept) {
    if (slept >= kSecond / 2) stop_ = true;
  });
  const Result<Receipt> refused = receive_finish(client_, "tok-123", stop_, fake_.clock());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().find<Refused>()->code(), "still_arriving");
  EXPECT_EQ(api_.finish().seen().size(), 1u);
  EXPECT_LT(fake_.slept_ns(), kSecond);

  // During the poll's second pause: the receipt of the first poll comes back.
  stop_ = false;
  // A clock of its own, because fake_ still has the callback that would set stop_ again, and its
  // slept time does not start at zero.
  test::FakeClock poll;
  // The first pause ends at 3 s and is followed by the first status; the second would run to 6 s,
  // so 4 s falls inside it.
  poll.on_sleep([&](uint64_t slept) {
    if (slept >= 4 * kSecond) stop_ = true;
  });
  api_.status().set({{200, R"({"receipt":{"submissionId":"sub-1","scanState":"pending"}})"}});
  const Receipt got = receive_status(client_, "tok-123", receipt_in("scanning"), stop_, poll.clock());
  // The reply's receipt replaces the starting one whole: the file and the 3 bytes of receipt_in
  // are gone because the reply did not name them.
  EXPECT_EQ(got, (Receipt{"sub-1", {}, 0, "pending", std::nullopt}));
  EXPECT_EQ(api_.status().seen().size(), 1u);
  EXPECT_LT(poll.slept_ns(), 5 * kSecond);

  // Set before the poll: no status call at all.
  const Receipt untouched = receive_status(client_, "tok-123", receipt_in(""), stop_, poll.clock());
  // stop_ is still true from the callback above, so the starting receipt comes straight back
  // although its empty scan state is not final.
  EXPECT_EQ(untouched, receipt_in(""));
  EXPECT_EQ(api_.status().seen().size(), 1u);
}

// receive_status returns a plain Receipt, so a failed poll never reaches the caller as an error;
// it gets the newest receipt known.
TEST_F(ReceivePagePeerTest, PollingEnds) {
  // The id differs from the "sub-1" of the starting receipts, so the last row can prove that the
  // receipt from the first reply was kept when the second reply ended the poll.
  const std::string scanning = R"({"receipt":{"submissionId":"sub-2","scanState":"scanning"}})";
  const struct {
    const char* name;
    Receipt start;
    std::vector<ScriptedReply> replies;
    Receipt want;
    size_t requests;
  } rows[] = {
      {"settled from the start", receipt_in("clean"), {}, receipt_in("clean"), 0},
      {"any final word", receipt_in("blocked"), {}, receipt_in("blocked"), 0},
      // A status without a receipt, or with null, changes nothing; a 404 ends the poll
      // silently with what is known.
      {"404 after two empty answers", receipt_in(""),
       {{200, R"({"state":"x"})"}, {200, R"({"receipt":null})"}, {404, ""}}, receipt_in(""), 3},
      {"a server error", receipt_in("pending"), {{500, ""}}, receipt_in("pending"), 1},
      {"an unreadable status", receipt_in("pending"), {{200, R"({"receipt":{"bytes":2.0}})"}},
       receipt_in("pending"), 1},
      {"the last receipt is kept", receipt_in(""), {{200, scanning}, {200, R"({"via":null})"}},
       Receipt{"sub-2", {}, 0, "scanning", std::nullopt}, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows without replies expect no request, so whatever script is set does not matter to
    // them.
    if (!r.replies.empty()) api_.status().set(r.replies);
    const size_t before = api_.status().seen().size();
    test::FakeClock clock;
    EXPECT_EQ(receive_status(client_, "tok-123", r.start, stop_, clock.clock()), r.want);
    EXPECT_EQ(api_.status().seen().size() - before, r.requests);
    // Each request comes after its own 3 s pause and nothing is slept after the last: three
    // requests make 9 s, a settled start makes 0.
    EXPECT_EQ(clock.slept_ns(), r.requests * 3 * kSecond);
  }
}

TEST_F(ReceivePagePeerTest, PollingGivesUpAfterFifteenMinutes) {
  api_.status().set({{200, R"({"receipt":{"scanState":"scanning"}})"}});
  test::FakeClock clock;
  const Receipt got = receive_status(client_, "tok-123", receipt_in(""), stop_, clock.clock());
  // Giving up looks like any other return, so a caller has to check the scan state to learn
  // whether the scan ended.
  EXPECT_EQ(got.scan_state, "scanning");
  // Asked at 3 s, 6 s, ... 900 s; at 900 s more than 899 whole seconds have passed.
  EXPECT_EQ(api_.status().seen().size(), 300u);
  EXPECT_EQ(clock.slept_ns(), 900 * kSecond);
}

TEST_F(ReceivePagePeerTest, TheUploadToken) {
  // A wrong token is the peer's 401; a token a header cannot carry is never sent.
  const Result<Receipt> wrong = receive_finish(client_, "tok-999", stop_, fake_.clock());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "This link needs to be opened again from the page you were sent.");

  // The length 4 is needed for the last token: without it the string would stop at the zero byte
  // and be a plain "to".
  for (const std::string& token : {std::string("tok\n123"), std::string("tok\x7f"), std::string("to\0k", 4)}) {
    const Result<Receipt> bad = receive_finish(client_, token, stop_, fake_.clock());
    ASSERT_FALSE(bad.ok());
    ASSERT_NE(bad.error().find<Unreached>(), nullptr) << bad.error().text();
    // rfind with position 0 tests for a prefix. The failure reads like that of a server that did
    // not answer, although the token itself was the reason.
    EXPECT_EQ(bad.error().text().rfind("Could not reach " + client_.address, 0), 0u) << bad.error().text();
  }
  // This covers "tok-999" as well: the peer turns a wrong token away without recording it among
  // the finish requests.
  EXPECT_TRUE(api_.finish().seen().empty());
  // A tab is a byte a header may carry.
  const Result<Receipt> tab = receive_finish(client_, "tok\t123", stop_, fake_.clock());
  ASSERT_FALSE(tab.ok());
  // A Refused means the peer answered, so the tab was sent; the call fails because the token is
  // still the wrong one.
  EXPECT_NE(tab.error().find<Refused>(), nullptr);
}

}  // namespace
}  // namespace tarlume
