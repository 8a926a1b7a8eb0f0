// The clash question, replacement and placement report against the loopback peer over
// TLS, with the waits on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receive/upload/ticket_clashes.h"
#include "receive/upload/ticket_placed.h"
#include "receive/api/ticket_request.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_clash_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/https_peer_fixture.h"

namespace tarlume {
namespace {

using testpeer::ScriptedReply;

constexpr const char* kLinkGone =
    "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent it "
    "for a new one.";

// Serves three scripted endpoints (clashes, replace, placed) and holds a ticket whose secret
// equals the one the peer state was built with; a different secret is answered with 401. Of the
// ticket's two lanes, the request bodies checked here carry the first, 7. state_ is declared
// before api_ because api_ is constructed from it.
class TicketClashesPeerTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) { api_.install(s); });
    ticket_.s = "clash-secret";
    ticket_.i = {7, 9};
  }

  std::string not_understood() const { return client_.address + " answered in a way this version does not understand"; }

  testpeer::TicketPeerState state_{"clash-secret"};
  testpeer::TicketClashApi api_{state_};
  Ticket ticket_;
  const std::vector<PlannedFile> files_ = {{"docs/a.pdf", 10}, {"b", 0}};
};

// {"clashes":[...]} with clashes at done/total of their checking.
std::string checking_reply(std::vector<std::pair<uint64_t, uint64_t>> progress) {
  // The pair {3, 9} alone becomes {"clashes":[{"path":"f0","checking":{"done":3,"total":9}}]};
  // further pairs get the paths f1, f2 and so on.
  std::string body = R"({"clashes":[)";
  for (size_t k = 0; k < progress.size(); ++k) {
    if (k > 0) body += ",";
    body += R"({"path":"f)" + std::to_string(k) + R"(","checking":{"done":)" + std::to_string(progress[k].first) +
            R"(,"total":)" + std::to_string(progress[k].second) + "}}";
  }
  return body + "]}";
}

TEST_F(TicketClashesPeerTest, TheQuestionAndItsBody) {
  // One scripted reply answers both requests below. "novel" and "more" are keys the client does
  // not know and must skip, and the second clash has nothing but its path, so its other fields
  // keep their defaults.
  api_.clashes().set({{200, R"({"clashes":[{"path":"docs/a.pdf","folder":false,"bytes":10,
      "modifiedAt":"2026-12-01T10:00:00Z","checksum":"ab12","checking":null,"checksumUnavailable":null,
      "arriving":{"bytes":null,"total":20,"done":4,"startedAt":"t0"},"novel":{"x":[1]}},{"path":"b"}],"more":1})"}});
  const Result<std::vector<Clash>> without = ticket_find_clashes(client_, ticket_, files_, false);
  ASSERT_TRUE(without.ok()) << without.error().text();
  const Clash first{"docs/a.pdf", false, 10, "2026-12-01T10:00:00Z", "ab12", std::nullopt, std::nullopt,
                    Arriving{std::nullopt, 20, 4, "t0"}};
  Clash only_path;
  only_path.path = "b";
  EXPECT_EQ(*without, (std::vector<Clash>{first, only_path}));

  ASSERT_TRUE(ticket_find_clashes(client_, ticket_, files_, true).ok());
  const std::vector<testpeer::ScriptedRequest> seen = api_.clashes().seen();
  ASSERT_EQ(seen.size(), 2u);
  // Declining checksums is written as "checksum":false; wanting them leaves the key out, as the
  // second body shows.
  EXPECT_EQ(seen[0].body, R"({"checksum":false,"files":[{"path":"docs/a.pdf","bytes":10},{"path":"b","bytes":0}],)"
                          R"("lane":7})");
  EXPECT_EQ(seen[1].body, R"({"files":[{"path":"docs/a.pdf","bytes":10},{"path":"b","bytes":0}],"lane":7})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].token, "clash-secret");
}

TEST_F(TicketClashesPeerTest, RepliesThatFail) {
  // A single ill-typed field in one clash fails the whole reply with one general message. A 404
  // has a fixed text of its own, and for the 409 the message in the body is passed on.
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string want;  // the whole text, or its start before ": " and the cause
  } rows[] = {
      {"no clashes key", {200, R"({"clash":[]})"}, not_understood()},
      {"negative bytes", {200, R"({"clashes":[{"path":"a","bytes":-1}]})"}, not_understood()},
      {"fractional done", {200, R"({"clashes":[{"checking":{"done":1.5}}]})"}, not_understood()},
      {"a key twice", {200, R"({"clashes":[{"path":"a","path":"b"}]})"}, not_understood()},
      {"folder of the wrong type", {200, R"({"clashes":[{"folder":"yes"}]})"}, not_understood()},
      {"gone", {404, ""}, kLinkGone},
      {"server's message", {409, R"({"error":{"code":"busy","message":"Try later."}})"}, "Try later."},
  };
  for (const auto& r : rows) {
    api_.clashes().set({r.reply});
    const Result<std::vector<Clash>> got = ticket_find_clashes(client_, ticket_, files_, true);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().text().substr(0, r.want.size()), r.want) << r.name << ": " << got.error().text();
  }
  // A null size reads as no size.
  api_.clashes().set({{200, R"({"clashes":[{"path":"a","bytes":null}]})"}});
  const Result<std::vector<Clash>> null_bytes = ticket_find_clashes(client_, ticket_, files_, true);
  ASSERT_TRUE(null_bytes.ok());
  EXPECT_EQ(null_bytes->at(0).bytes, std::nullopt);

  // A wrong secret is the peer's 401.
  Ticket other = ticket_;
  other.s = "not-it";
  const Result<std::vector<Clash>> refused = ticket_find_clashes(client_, other, files_, true);
  ASSERT_FALSE(refused.ok());
  // The HTTP status stays available as a typed error, so a caller need not parse the text. The
  // assert guards the dereference after it.
  ASSERT_NE(refused.error().find<Refused>(), nullptr);
  EXPECT_EQ(refused.error().find<Refused>()->status(), 401);
}

TEST_F(TicketClashesPeerTest, WaitingForChecksums) {
  // The wait asks once a second and hands each unfinished answer to the callback. It ends when no
  // clash is being checked, when progress has stood still for 30 s, or when the callback returns
  // false; in each case the last answer comes back as a success. "stalled" asks at seconds 0 to
  // 30, so 31 requests; after a move at second 1 the wait runs to second 31, so 32.
  struct Row {
    const char* name;
    std::vector<ScriptedReply> replies;
    // -1 matches no call, so the wait runs to its own end.
    int stop_after = -1;  // the callback answers no at this call (counting from 0)
    size_t requests;
    size_t still_checking;  // clashes still checking in what comes back
    uint64_t slept_s;
  };
  std::vector<ScriptedReply> moving;  // done grows with every answer, 40 answers, then finished
  // Progress changes in each of these answers and restarts the 30 s limit, so a check lasting 40 s
  // is waited out.
  for (uint64_t k = 0; k < 40; ++k) moving.push_back({200, checking_reply({{k, 100}})});
  moving.push_back({200, R"({"clashes":[{"path":"f0","checksum":"ff"}]})"});
  const std::vector<Row> rows = {
      {"no clashes", {{200, R"({"clashes":[]})"}}, -1, 1, 0, 0},
      {"checked on the next answer",
       {{200, checking_reply({{10, 50}, {5, 20}})}, {200, R"({"clashes":[{"path":"f0","checksum":"ab"}]})"}},
       -1, 2, 0, 1},
      // The first answer is the last progress; the answer 30 s after it ends the wait.
      {"stalled", {{200, checking_reply({{3, 9}})}}, -1, 31, 1, 30},
      {"stalled after moving",
       {{200, checking_reply({{1, 9}})}, {200, checking_reply({{2, 9}})}, {200, checking_reply({{2, 9}})}},
       -1, 32, 1, 31},
      {"moving never ends by time", moving, -1, 41, 0, 40},
      {"the caller stops", {{200, checking_reply({{1, 9}, {2, 9}})}}, 2, 3, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    api_.clashes().set(r.replies);
    // The difference counts this row's requests alone, whatever the log held before.
    const size_t before = api_.clashes().seen().size();
    test::FakeClock fake;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    const ClashProgress progress = [&](uint64_t done, uint64_t total) {
      calls.emplace_back(done, total);
      // The call just recorded has index size - 1: with stop_after 2 the third call returns false,
      // after 3 requests and 2 s. The cast keeps the comparison with -1 signed.
      return static_cast<int>(calls.size()) - 1 != r.stop_after;
    };
    const Result<std::vector<Clash>> got = ticket_wait_clashes(client_, ticket_, files_, progress, fake.clock());
    ASSERT_TRUE(got.ok()) << got.error().text();
    const std::vector<testpeer::ScriptedRequest> seen = api_.clashes().seen();
    EXPECT_EQ(seen.size() - before, r.requests);
    size_t checking = 0;
    for (const Clash& c : *got) checking += c.checking.has_value();
    EXPECT_EQ(checking, r.still_checking);
    EXPECT_EQ(fake.slept_ns(), r.slept_s * 1'000'000'000);
    // An answer with nothing left to check ends the wait without a callback: "checked on the next
    // answer" makes 2 requests and 1 call. Stalled and stopped waits do report their last answer.
    EXPECT_EQ(calls.size(), r.requests - (r.still_checking == 0 ? 1 : 0));
    // Checksums are always wanted while waiting.
    EXPECT_EQ(seen.back().body.find("checksum"), std::string::npos);
  }
}

TEST_F(TicketClashesPeerTest, ProgressIsSummedOverTheClashesBeingChecked) {
  api_.clashes().set({{200, R"({"clashes":[{"path":"a","checking":{"done":10,"total":50}},{"path":"b"},
      {"path":"c","checking":{"done":5,"total":20}}]})"},
                      {200, R"({"clashes":[{"path":"a","checking":{}},{"path":"c","checking":{"total":3}}]})"},
                      {200, R"({"clashes":[]})"}});
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  test::FakeClock fake;
  ASSERT_TRUE(ticket_wait_clashes(
                  client_, ticket_, files_,
                  [&](uint64_t done, uint64_t total) {
                    calls.emplace_back(done, total);
                    return true;
                  },
                  fake.clock())
                  .ok());
  // First 10 + 5 of 50 + 20, with "b" left out as it is not being checked. Then an empty
  // "checking" adds 0 of 0 and a missing "done" counts as 0, giving 0 of 3; both clashes still
  // keep the wait going. The empty third answer makes no call.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{15, 70}, {0, 3}}));
}

TEST_F(TicketClashesPeerTest, Replace) {
  const std::vector<std::string> paths = {"docs/a.pdf", "b"};
  api_.replace().set({{200, R"({"replacing":2})"}});
  const Status fine = ticket_replace(client_, ticket_, paths);
  ASSERT_TRUE(fine.ok()) << fine.error().text();
  const std::vector<testpeer::ScriptedRequest> seen = api_.replace().seen();
  ASSERT_EQ(seen.size(), 1u);
  // Here the lane comes before the paths, while in the clash question it comes last; the
  // comparison is on the exact text.
  EXPECT_EQ(seen[0].body, R"({"lane":7,"paths":["docs/a.pdf","b"]})");
  EXPECT_EQ(seen[0].content_type, "application/json");

  // Even with status 200 the count must be present and a non-negative number, or the reply is
  // taken as not understood.
  const struct {
    ScriptedReply reply;
    std::string want;
  } rows[] = {
      {{200, "{}"}, not_understood()},
      {{200, R"({"replacing":null})"}, not_understood()},
      {{200, R"({"replacing":-2})"}, not_understood()},
      {{404, ""}, kLinkGone},
  };
  for (const auto& r : rows) {
    api_.replace().set({r.reply});
    const Status got = ticket_replace(client_, ticket_, paths);
    ASSERT_FALSE(got.ok()) << r.reply.body;
    EXPECT_EQ(got.error().text().substr(0, r.want.size()), r.want) << got.error().text();
  }
}

TEST_F(TicketClashesPeerTest, PlacementSequences) {
  // The reply gives "b/c" no "savedAs", which reads as an empty name and not as an error.
  const std::vector<Renamed> two = {{"a.txt", "a (2).txt"}, {"b/c", ""}};
  const std::string two_body = R"({"placing":false,"renamed":[{"path":"a.txt","savedAs":"a (2).txt"},{"path":"b/c"}]})";
  // While "placing" is true the client waits a second and asks again, up to ten requests. A tenth
  // answer that is placed still counts, after 9 s; if it is still placing, the client sleeps once
  // more and returns an empty list as a success. Renames sent along with "placing":true are
  // dropped, as "x" shows. A 404 gives an empty list here, not the link error of the clash and
  // replace calls.
  const struct {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::vector<Renamed> want;
    size_t requests;
    uint64_t slept_s;
  } rows[] = {
      {"nothing renamed", {{200, "{}"}}, {}, 1, 0},
      {"placing, then placed", {{200, R"({"placing":true,"renamed":[{"path":"x"}]})"}, {200, two_body}}, two, 2, 1},
      {"placing nine times", {{200, R"({"placing":true})"}, {200, R"({"placing":true})"},
                              {200, R"({"placing":true})"}, {200, R"({"placing":true})"},
                              {200, R"({"placing":true})"}, {200, R"({"placing":true})"},
                              {200, R"({"placing":true})"}, {200, R"({"placing":true})"},
                              {200, R"({"placing":true})"}, {200, two_body}}, two, 10, 9},
      {"placing for ever", {{200, R"({"placing":true})"}}, {}, 10, 10},
      {"gone", {{404, R"({"error":{"code":"gone"}})"}}, {}, 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    api_.placed().set(r.replies);
    const size_t before = api_.placed().seen().size();
    test::FakeClock fake;
    const Result<std::vector<Renamed>> got = ticket_placed(client_, ticket_.s, fake.clock());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, r.want);
    EXPECT_EQ(api_.placed().seen().size() - before, r.requests);
    EXPECT_EQ(fake.slept_ns(), r.slept_s * 1'000'000'000);
  }
  // The latest request is the one answered 404. This call is given just the secret, so its body is
  // an empty object and names no lane.
  const testpeer::ScriptedRequest last = api_.placed().seen().back();
  EXPECT_EQ(last.body, "{}");
  EXPECT_EQ(last.content_type, "application/json");
  EXPECT_EQ(last.token, ticket_.s);

  // A missing "placing" reads as false, as "{}" above shows, but null is refused. A 403 is an
  // error while a 404 is not.
  const struct {
    ScriptedReply reply;
    std::string want;
  } failures[] = {
      {{403, ""}, "This link needs to be opened again from the page you were sent."},
      {{200, R"({"placing":null})"}, not_understood()},
      {{200, R"({"renamed":[{"savedAs":1}]})"}, not_understood()},
      {{200, R"({"placing":true,"placing":false})"}, not_understood()},
  };
  for (const auto& f : failures) {
    api_.placed().set({f.reply});
    test::FakeClock fake;
    const Result<std::vector<Renamed>> got = ticket_placed(client_, ticket_.s, fake.clock());
    ASSERT_FALSE(got.ok()) << f.reply.body;
    EXPECT_EQ(got.error().text().substr(0, f.want.size()), f.want) << got.error().text();
  }
}

}  // namespace
}  // namespace tarlume
