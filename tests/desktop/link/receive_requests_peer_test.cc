// A receive-page offer through its redeem and ticket requests against the loopback HTTPS
// peer: the offer in "ready", the job made at Send, every refusal's one notice sentence,
// the page's limits checked before asking, and dismissals raced by the peer's gate.
#include "desktop/link/receive_requests.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/offer_start.h"
#include "desktop/jobs/receive_record.h"
#include "desktop/link/link_hooks.h"
#include "engine/ticket/ticket.h"
#include "receive/api/ticket_request.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/desktop/jobs/offer_fixture.h"
#include "tests/peer/receive_page_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"
#include "desktop/jobs/folder_upload.h"
#include "desktop/jobs/job_scheduler.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"

namespace tarlume::test {
namespace {

// This token and the ticket secret below are distinctive texts, so that a search through stderr,
// the stored file and the notices can find either of them if it leaks.
constexpr const char* kPageToken = "upl-MARKER-token-5e1";
constexpr const char* kTicketSecret = "tk-MARKER-secret-9b2";
constexpr const char* kCode = "code-abc";

// Runs the redeem and ticket requests against a peer whose replies are scripted in api_, with a
// gate that can hold them back. Jobs are recorded in ran_ instead of being run, so a test can
// inspect a job exactly as the grant made it.
class ReceiveRequestsTest : public ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) {
      api_.install(s);
      // Read while the peer starts, so a derived fixture has to set more_routes_ before it calls
      // this SetUp.
      if (more_routes_) more_routes_(s);
    });
    host_ = "127.0.0.1:" + std::to_string(peer_->port());
    // The state lock must be free whenever a snapshot is published. Each publish in these tests
    // checks that rule by trying to take the lock.
    state_->publisher = [this](AppState& s) {
      ASSERT_TRUE(s.lock.try_lock()) << "published with the lock held";
      s.lock.unlock();
      const std::lock_guard lock(mu_);
      ++published_;
    };
    state_->hooks.run_job = [this](JobStart& start) {
      const std::lock_guard lock(mu_);
      ran_.push_back(start.job);
    };
    run_runners_inline(*state_);
    // Hands options_ to the Send path. A test that changes options_ later calls this again,
    // whereas redeem() passes options_ itself on each call.
    install_link_hooks(state_->hooks, options_);
  }
  void TearDown() override {
    // The gate opens first because a request held at the peer would keep its thread waiting and
    // stall the join. The threads are joined before the base class tears down what they use.
    api_.gate().open();
    join_released_threads();
    ApiPeerTest::TearDown();
  }

  // The router's offer of a receive link, in "opening", with its code seen.
  uint64_t add_opening_offer() {
    LinkOffer offer;
    offer.ticket.host = "127.0.0.1";
    offer.ticket.web_port = peer_->port();
    offer.ticket.direction = "upload";
    offer.ticket.folder = true;
    Receive page;
    page.stage = std::string(kReceiveOpening);
    page.origin = peer_->origin();
    offer.receive = std::move(page);
    const std::lock_guard lock(state_->lock);
    offer.id = state_->next_id++;
    // The code has to be present as the router would leave it, so that tests can see a failed
    // redeem take it out again.
    state_->opening_codes.insert(kCode);
    state_->offers.push_back(std::move(offer));
    // Read from the stored offer, since the local one has been moved from.
    return state_->offers.back().id;
  }
  // An offer in "ready" with the page `send`, the token and the files chosen.
  uint64_t add_ready_offer(const std::string& send_json, std::vector<std::pair<std::string, size_t>> files,
                           std::string token = kPageToken) {
    // Skips the redeem by filling in what a successful one would have stored. The files are really
    // written at the given sizes, because the items and totals come from measuring them on disk.
    const uint64_t id = add_opening_offer();
    {
      const std::lock_guard lock(state_->lock);
      Receive& page = *find_offer(*state_, id)->receive;
      EXPECT_TRUE(json::read(send_json, page.send).ok());
      page.stage = std::string(kReceiveReady);
      page.upload_token = std::move(token);
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& [name, bytes] : files) {
      write_file(dir_.path() / name, bytes);
      paths.push_back(dir_.path() / name);
    }
    // The limits are the thread's to check here, not the item commands'.
    const std::lock_guard lock(state_->lock);
    // The reference points into the offers vector, so it holds only while the lock keeps others
    // from adding or erasing offers.
    LinkOffer& offer = *find_offer(*state_, id);
    Result<MeasuredItems> measured = measure_chosen_paths(paths);
    EXPECT_TRUE(measured.ok());
    offer.items = measured->items;
    offer.total = measured->total;
    offer.file_count = measured->file_count;
    return id;
  }
  // Runs the redeem on the calling thread, so its outcome can be read as soon as this returns.
  void redeem(uint64_t id) { redeem_receive_link(state_, peer_->origin(), kCode, id, options_); }
  // Send, and the ticket thread run to its end.
  std::optional<std::string> send(uint64_t id) {
    // The returned text covers only a refusal made before the request thread starts. Whatever that
    // thread finds, including a broken page limit, arrives through notice() while this still
    // returns nullopt.
    std::optional<std::string> refused = start_offer(*state_, id);
    join_released_threads();
    return refused;
  }
  std::optional<LinkOffer> offer(uint64_t id) { return offer_copy(*state_, id); }
  std::optional<std::string> notice() {
    const std::lock_guard lock(state_->lock);
    return state_->notice;
  }
  std::vector<Job> ran() {
    const std::lock_guard lock(mu_);
    return ran_;
  }
  // A ticket the page's server may grant: by default a version-2 upload into the peer.
  Ticket peer_ticket_fields() const {
    // Satisfies what a grant needs here: version 2, direction "upload", and the peer's own host
    // and port. The refusal test spoils these fields to show that each one counts.
    Ticket t;
    t.v = 2;
    t.h = "127.0.0.1:" + std::to_string(peer_->port());
    t.p = 4000;
    t.i = {7};
    t.s = kTicketSecret;
    t.d = "upload";
    t.n = "in";
    t.b = 3;
    return t;
  }
  std::string peer_ticket() const { return canonical_ticket_text(peer_ticket_fields()); }
  static std::string granted_of(const std::string& ticket) {
    return R"({"ticketId":"t1","ticket":")" + ticket + R"(","expiresAt":"2030-01-01T00:00:00Z"})";
  }
  std::string granted() const { return granted_of(peer_ticket()); }

  ScratchDir dir_;
  std::function<void(httplib::Server&)> more_routes_;  // set before SetUp
  ReceiveRequestOptions options_;
  std::shared_ptr<AppState> state_ = make_app_state();
  testpeer::TicketPeerState peer_state_{kTicketSecret};
  // Built from peer_state_, and members are initialised in the order of declaration, so this must
  // stay below it.
  testpeer::ReceivePageApi api_{peer_state_, kPageToken};
  std::string host_;
  // Guards what the publisher and run_job hooks write, as both can be called from a request's
  // thread.
  std::mutex mu_;
  int published_ = 0;
  std::vector<Job> ran_;
};

TEST_F(ReceiveRequestsTest, RedeemThenSendMakesTheJobOfTheChosenItems) {
  // The unknown key "extra" is there to be passed over. The page's name becomes both the remote
  // path and the file name of the ticket shown, and ownerName becomes its root name.
  api_.redeem().set({{200, std::string(R"({"uploadToken":")") + kPageToken +
                               R"(","send":{"name":"Photos for Ann","ownerName":"Ann","extra":1,"maxFiles":5}})"}});
  const uint64_t id = add_opening_offer();
  redeem(id);
  const LinkOffer ready = *offer(id);
  EXPECT_EQ(ready.receive->stage, kReceiveReady);
  EXPECT_EQ(ready.receive->upload_token, kPageToken);
  EXPECT_EQ(ready.receive->send.name, "Photos for Ann");
  EXPECT_EQ(ready.receive->send.max_files, 5u);
  EXPECT_EQ(ready.ticket.remote_path, "Photos for Ann");
  EXPECT_EQ(ready.ticket.file_name, "Photos for Ann");
  EXPECT_EQ(ready.ticket.root_name, "Ann");
  ASSERT_EQ(api_.redeem().seen().size(), 1u);
  EXPECT_EQ(api_.redeem().seen()[0].body, R"({"code":"code-abc"})");
  EXPECT_EQ(api_.redeem().seen()[0].content_type, "application/json");
  EXPECT_GE(published_, 1);

  write_file(dir_.path() / "a.txt", 3);
  // Written but never chosen, so it must appear neither in the job's items nor in the files listed
  // to the server.
  write_file(dir_.path() / "b.txt", 4);
  ASSERT_EQ(add_offer_items(*state_, id, std::vector<std::filesystem::path>{dir_.path() / "a.txt"}), std::nullopt);
  api_.ticket().set({{200, granted()}});
  EXPECT_EQ(send(id), std::nullopt);
  // A granted send removes the offer; the job takes its place and carries the receive record on,
  // now in the "sending" stage.
  EXPECT_FALSE(offer(id));
  const std::vector<Job> jobs = ran();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ticket_text, peer_ticket());
  EXPECT_EQ(jobs[0].items, std::vector<std::filesystem::path>{dir_.path() / "a.txt"});
  ASSERT_TRUE(jobs[0].driven.receive);
  EXPECT_EQ(jobs[0].driven.receive->stage, kReceiveSending);
  const std::vector<testpeer::ScriptedRequest> asked = api_.ticket().seen();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].token, kPageToken);
  EXPECT_EQ(asked[0].body, R"({"files":[{"path":"a.txt","bytes":3}]})");
  EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(ReceiveRequestsTest, RedeemKeepsABoundedDescription) {
  // One MiB each for the name and the message. Oversized texts are cut to their bounds and the
  // redeem still succeeds, and the ticket's copies of the name have to be bounded as well.
  const std::string name(1 << 20, 'n');
  const std::string message(1 << 20, 'm');
  api_.redeem().set({{200, R"({"uploadToken":"t","send":{"name":")" + name + R"(","message":")" + message + R"("}})"}});
  const uint64_t id = add_opening_offer();
  redeem(id);
  const LinkOffer ready = *offer(id);
  EXPECT_EQ(ready.receive->stage, kReceiveReady);
  EXPECT_LE(ready.receive->send.name.size(), kMaxPageNameBytes);
  EXPECT_LE(ready.receive->send.message.size(), kMaxPageTextBytes);
  EXPECT_EQ(ready.ticket.file_name, ready.receive->send.name);
  EXPECT_LE(ready.ticket.remote_path.size(), kMaxPageNameBytes);
}

TEST_F(ReceiveRequestsTest, RedeemInArrayFormAndAnEmptyPage) {
  // The same reply as a positional array, with the token first and the page second. An empty page
  // leaves the description at its defaults, so the offer has an empty file name.
  api_.redeem().set({{200, std::string(R"([")") + kPageToken + R"(",{}])"}});
  const uint64_t id = add_opening_offer();
  redeem(id);
  const LinkOffer ready = *offer(id);
  EXPECT_EQ(ready.receive->stage, kReceiveReady);
  EXPECT_EQ(ready.receive->send, SendInfo{});
  EXPECT_EQ(ready.ticket.file_name, "");
}

// Each reply, given to the redeem and to the ticket request, and the one notice
// sentence it gives; {host} stands for the peer's host and port. A want ending in "*"
// is a prefix; `tail` then ends the sentence.
struct ReplyRow {
  // The defaults suit a row that applies to both requests. A row whose body is wrong for only one
  // of them turns the other off with the last two flags.
  ReplyRow(const char* n, int s, std::string b, std::string w, std::string t = "", bool r = true, bool k = true)
      : name(n), status(s), body(std::move(b)), want(std::move(w)), tail(std::move(t)), redeem(r), ticket(k) {}
  const char* name;
  int status;
  std::string body;
  std::string want;
  std::string tail;
  bool redeem;
  bool ticket;
};

std::string with_host(std::string text, const std::string& host) {
  for (size_t at = text.find("{host}"); at != std::string::npos; at = text.find("{host}")) {
    // The 6 is the length of "{host}". The search starts again from the front after each
    // replacement, which ends only because a host never contains that mark.
    text.replace(at, 6, host);
  }
  return text;
}

TEST_F(ReceiveRequestsTest, ReplySentenceTable) {
  const std::string download = download_page(ClientProduct::Desktop);
  // The prefix has 21 characters, so 180 letters bring the address to 201. It counts as too long,
  // and the sentence falls back to the standard download page, as it does for an address that is
  // not HTTPS.
  const std::string long_docs = "https://docs.example/" + std::string(201 - 21, 'd');
  // Deliberately left open inside docsUrl: each 426 row adds its address and then closes the
  // string and both objects.
  const std::string err426 = R"({"error":{"code":"upgrade","minimumVersion":"2.20.0","component":"desktop","docsUrl":")";
  const std::vector<ReplyRow> rows = {
      {"401", 401, "", "This link needs to be opened again from the page you were sent."},
      {"403", 403, "", "This link needs to be opened again from the page you were sent."},
      {"404", 404, "",
       "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent it "
       "for a new one."},
      {"404 message", 404, R"({"error":{"code":"gone","message":"This page was closed by Ann."}})",
       "This page was closed by Ann."},
      {"426", 426, err426 + R"(https://docs.example/up"}})", "{host} needs Tarlume Desktop 2.20.0 or later; this one is *",
       ". Nothing was copied. Download the update: https://docs.example/up"},
      {"426 http docs", 426, err426 + R"(http://docs.example/up"}})", "{host} needs Tarlume Desktop 2.20.0 or later*",
       "Download the update: " + download},
      {"426 long docs", 426, err426 + long_docs + R"("}})", "{host} needs Tarlume Desktop 2.20.0 or later*",
       "Download the update: " + download},
      {"429", 429, "", "Too many tries. Wait a minute, then try again."},
      {"503", 503, "", "{host} is busy. Try again in a few minutes."},
      {"500", 500, "", "{host} refused: 500 Internal Server Error"},
      {"418", 418, "", "{host} refused: 418 I'm a teapot"},
      {"599", 599, "", "{host} refused: 599 <unknown status code>"},
      {"not json", 200, "{oops", "{host} answered in a way this version does not understand"},
      {"no token", 200, R"({"send":{}})", "{host} answered in a way this version does not understand", "", true,
       false},
      {"name twice", 200, R"({"uploadToken":"t","send":{"name":"a","name":"b"}})",
       "{host} answered in a way this version does not understand", "", true, false},
      {"no expiresAt", 200, R"({"ticketId":"t1","ticket":"x"})",
       "{host} answered in a way this version does not understand", "", false, true},
      {"ticket twice", 200, R"({"ticketId":"t1","ticket":"x","ticket":"y","expiresAt":"e"})",
       "{host} answered in a way this version does not understand", "", false, true},
  };
  // A failed ASSERT leaves only this lambda, so the remaining rows still run.
  const auto check = [&](const ReplyRow& row, const std::optional<std::string>& got) {
    ASSERT_TRUE(got);
    const std::string want = with_host(row.want, host_);
    if (!want.empty() && want.back() == '*') {
      // substr stops at the end of a shorter text, so a sentence that is too short fails the
      // comparison instead of throwing.
      EXPECT_EQ(got->substr(0, want.size() - 1), want.substr(0, want.size() - 1));
      EXPECT_TRUE(got->ends_with(row.tail)) << *got;
    } else {
      EXPECT_EQ(*got, want);
    }
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.redeem) {
      api_.redeem().set({{row.status, row.body}});
      const uint64_t id = add_opening_offer();
      redeem(id);
      EXPECT_FALSE(offer(id)) << "a failed redeem removes the offer";
      check(row, notice());
      // Held to the end of this block only. notice() and offer() above take the same lock, and so
      // does the ticket half below.
      const std::lock_guard lock(state_->lock);
      EXPECT_FALSE(state_->opening_codes.contains(kCode));
    }
    if (row.ticket) {
      api_.ticket().set({{row.status, row.body}});
      const uint64_t id = add_ready_offer("{}", {{"a.txt", 3}});
      // The two requests fail differently. A failed redeem drops the offer and its code, while a
      // failed ticket returns the offer to "ready" with its items kept, so the user can press Send
      // again.
      EXPECT_EQ(send(id), std::nullopt);
      const std::optional<LinkOffer> back = offer(id);
      ASSERT_TRUE(back) << "a failed ticket keeps the offer";
      EXPECT_EQ(back->receive->stage, kReceiveReady);
      EXPECT_EQ(back->items.size(), 1u);
      check(row, notice());
    }
  }
  EXPECT_TRUE(ran().empty());
}

// A send to a page is a set upload to the page's own server; any other grant (a hostile
// or broken server's) is refused before a job is made.
TEST_F(ReceiveRequestsTest, GrantOtherThanASetUploadToThePageIsRefused) {
  struct Row {
    const char* name;
    std::function<void(Ticket&)> change;
  };
  const std::vector<Row> rows = {
      {"one-file download of the chosen file", [](Ticket& t) { t.v = 1; t.d = "download"; t.n = "a.txt"; }},
      {"set download", [](Ticket& t) { t.d = "download"; t.c = 2; }},
      {"one-file upload", [](Ticket& t) { t.v = 1; }},
      {"upload to another host", [](Ticket& t) { t.h = "127.0.0.2:" + t.h.substr(t.h.find(':') + 1); }},
      {"upload to another port", [](Ticket& t) { t.h = "127.0.0.1:1"; }},
      {"not a ticket", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ticket t = peer_ticket_fields();
    if (row.change) row.change(t);
    api_.ticket().set({{200, granted_of(row.change ? canonical_ticket_text(t) : "x")}});
    const uint64_t id = add_ready_offer("{}", {{"a.txt", 3}});
    {
      const std::lock_guard lock(state_->lock);
      // Every row expects the same sentence, so one left by the row before must not be able to
      // satisfy this one.
      state_->notice.reset();
    }
    EXPECT_EQ(send(id), std::nullopt);
    EXPECT_EQ(notice(), host_ + " answered in a way this version does not understand");
    const std::optional<LinkOffer> back = offer(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->receive->stage, kReceiveReady);
    EXPECT_EQ(back->items.size(), 1u);
  }
  EXPECT_TRUE(ran().empty());
  const std::lock_guard lock(state_->lock);
  EXPECT_TRUE(state_->jobs.empty());
}

TEST_F(ReceiveRequestsTest, FailedRedeemLetsTheSameLinkRedeemAgain) {
  // Replies are given in order: the first redeem gets the 503 and the second the 200.
  api_.redeem().set({{503, ""}, {200, std::string(R"({"uploadToken":"t","send":{"name":"n"}})")}});
  const uint64_t first = add_opening_offer();
  redeem(first);
  EXPECT_EQ(notice(), host_ + " is busy. Try again in a few minutes.");
  // The router sees the code gone and makes a new offer and a new redeem.
  {
    const std::lock_guard lock(state_->lock);
    EXPECT_FALSE(state_->opening_codes.contains(kCode));
  }
  const uint64_t second = add_opening_offer();
  redeem(second);
  EXPECT_EQ(offer(second)->receive->stage, kReceiveReady);
  EXPECT_EQ(api_.redeem().seen().size(), 2u);
}

TEST_F(ReceiveRequestsTest, HeldReplyTimesOutAtTheLimit) {
  // The limit reaches the two requests by different ways: the redeem is passed options_ directly,
  // while Send uses the hooks, which are therefore installed again.
  options_.time_limit_s = 1;
  install_link_hooks(state_->hooks, options_);
  api_.gate().close();
  const uint64_t opening = add_opening_offer();
  redeem(opening);
  EXPECT_EQ(notice(), host_ + " took too long to answer. Check your connection, then try again.");
  const uint64_t ready = add_ready_offer("{}", {{"a.txt", 3}});
  {
    const std::lock_guard lock(state_->lock);
    state_->notice.reset();
  }
  EXPECT_EQ(send(ready), std::nullopt);
  EXPECT_EQ(notice(), host_ + " took too long to answer. Check your connection, then try again.");
  EXPECT_EQ(offer(ready)->receive->stage, kReceiveReady);
}

TEST_F(ReceiveRequestsTest, TokenWithAControlByteIsNeverSent) {
  // The line break makes the token unfit for a request header, so the request fails before it
  // reaches the peer. The sentence gives a reason in brackets, and that reason must not quote the
  // token.
  const uint64_t id = add_ready_offer("{}", {{"a.txt", 3}}, "bad\ntoken");
  EXPECT_EQ(send(id), std::nullopt);
  const std::optional<std::string> said = notice();
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->starts_with("Could not reach " + host_ + ". Check your connection, then try again. (")) << *said;
  EXPECT_EQ(said->find("bad"), std::string::npos);
  EXPECT_TRUE(api_.ticket().seen().empty());
}

TEST_F(ReceiveRequestsTest, LimitsTable) {
  struct Row {
    const char* name;
    std::string send;
    std::vector<std::pair<std::string, size_t>> files;
    std::optional<std::string> want;  // none: accepted
  };
  // Only the last extension counts, in any letter case, so report.pdf.txt is refused where .pdf is
  // allowed. Of several misfits the first is named and the rest counted: a.txt, then 2 others, one
  // of which has no extension. For the byte limit, 1000 and 1040 make 2040, shown as 2 KB against
  // 1.5 KB.
  const std::vector<Row> rows = {
      {"type in another case", R"({"allowedTypes":[".pdf"]})", {{"Report.PDF", 3}}, std::nullopt},
      {"two extensions", R"({"allowedTypes":[".pdf"]})", {{"report.pdf.txt", 3}},
       "This link takes only .pdf files. Remove \"report.pdf.txt\"."},
      {"three types", R"({"allowedTypes":[".pdf",".png",".jpg"]})", {{"a.txt", 1}, {"b.txt", 1}, {"c", 1}},
       "This link takes only .pdf, .png and .jpg files. Remove \"a.txt\" and 2 other files."},
      {"max files", R"({"maxFiles":1})", {{"a.txt", 1}, {"b.txt", 1}},
       "This link takes up to 1 file at a time, and 2 are chosen."},
      {"max bytes", R"({"maxBytesPerSubmission":1500})", {{"a.txt", 1000}, {"b.txt", 1040}},
       "This link takes up to 1.5 KB at a time, and what is chosen comes to 2 KB."},
  };
  api_.ticket().set({{200, granted()}});
  // Grows only for accepted rows. An unchanged count after a refusal proves that the limits were
  // checked without asking the server.
  size_t asked = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t id = add_ready_offer(row.send, row.files);
    {
      const std::lock_guard lock(state_->lock);
      state_->notice.reset();
    }
    EXPECT_EQ(send(id), std::nullopt);
    if (row.want) {
      EXPECT_EQ(notice(), row.want);
      EXPECT_EQ(offer(id)->receive->stage, kReceiveReady);
    } else {
      ++asked;
      EXPECT_EQ(notice(), std::nullopt);
      EXPECT_FALSE(offer(id));
    }
    EXPECT_EQ(api_.ticket().seen().size(), asked);
    for (const auto& [name, bytes] : row.files) std::filesystem::remove(dir_.path() / name);
  }
}

TEST_F(ReceiveRequestsTest, RedeemAnsweredAfterADismiss) {
  // Closed before the redeem starts, so the reply is held and the offer can be dismissed while the
  // request is under way.
  api_.gate().close();
  api_.redeem().set({{200, R"({"uploadToken":"t","send":{}})"}, {404, ""}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t id = add_opening_offer();
    start_redeem_receive_link(state_, peer_->origin(), kCode, id, options_);
    // Dismissing before the request has arrived would test a different order, so the test waits
    // until the peer is holding it.
    ASSERT_TRUE(api_.gate().wait_for_waiting(1, 60'000));
    {
      const std::lock_guard lock(state_->lock);
      std::erase_if(state_->offers, [&](const LinkOffer& o) { return o.id == id; });
    }
    // The gate has to open before the join, or the thread could not finish, and it closes again so
    // that the next round's reply is held too.
    api_.gate().open();
    join_released_threads();
    api_.gate().close();
    const std::lock_guard lock(state_->lock);
    EXPECT_TRUE(state_->offers.empty());
    // A success that comes after the dismissal is dropped in silence. The 404 of the second round
    // still sets its notice, although the offer is gone.
    if (round == 0) {
      EXPECT_EQ(state_->notice, std::nullopt);
    }
  }
  EXPECT_EQ(notice(),
            "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent "
            "it for a new one.");
}

TEST_F(ReceiveRequestsTest, TicketGrantedAfterADismissAndItemsWhileStarting) {
  api_.gate().close();
  api_.ticket().set({{200, granted()}});
  write_file(dir_.path() / "more.txt", 2);
  const uint64_t id = add_ready_offer("{}", {{"a.txt", 3}});
  // Calls start_offer directly because send() would join the request thread, which cannot finish
  // while the gate is closed.
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  ASSERT_TRUE(api_.gate().wait_for_waiting(1, 60'000));
  const LinkOffer before = *offer(id);
  EXPECT_EQ(before.receive->stage, kReceiveStarting);
  EXPECT_EQ(add_offer_items(*state_, id, std::vector<std::filesystem::path>{dir_.path() / "more.txt"}),
            "The server is already checking what was chosen.");
  // Nothing may change while the server is checking the list it was sent; otherwise the job's
  // items could differ from those the ticket was granted for.
  EXPECT_EQ(*offer(id), before);
  // A second Send while the request runs does nothing.
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  {
    const std::lock_guard lock(state_->lock);
    std::erase_if(state_->offers, [&](const LinkOffer& o) { return o.id == id; });
  }
  api_.gate().open();
  join_released_threads();
  // The grant arrives but finds no offer to turn into a job, so the user is told and nothing runs.
  EXPECT_EQ(notice(), "This link has already been used or dismissed.");
  EXPECT_TRUE(ran().empty());
  // One request in all, which shows that the second Send above started none.
  EXPECT_EQ(api_.ticket().seen().size(), 1u);
}

// The whole send with the real worker over HTTPS to the peer's upload area, then the
// page's finish; the token and the ticket's secret are seen nowhere they must not be.
class ReceiveSendWorkerTest : public ReceiveRequestsTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "peer");
    // Set before the base SetUp, which starts the peer and installs these routes as it does so.
    more_routes_ = [this](httplib::Server& s) {
      uploads_.install(s);
      s.Post("/api/v1/transfers/ticket/done",
             [](const httplib::Request&, httplib::Response& res) { testpeer::send_json(res, 200, "{}"); });
    };
    ReceiveRequestsTest::SetUp();
    peer_->set_capabilities({"ticket-https"});
    reach_servers_through(*state_, client_);
    // The worker trusts the test authority through its environment, set by a wrapper.
    const std::filesystem::path ca = dir_.path() / "ca.pem";
    write_text(ca, pki_->root.pem());
    const std::filesystem::path wrapper = dir_.path() / "worker.sh";
    // The wrapper passes all its arguments on and is replaced by the real program through exec.
    // XDG_STATE_HOME keeps the worker's own state inside the scratch directory.
    write_text(wrapper, "#!/bin/sh\nSSL_CERT_FILE='" + ca.string() + "' XDG_STATE_HOME='" +
                            (dir_.path() / "state").string() + "' exec '" + program_path("tarlume-desktop") +
                            "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    state_->exe_path = wrapper;
    state_->config_dir = dir_.path() / "config";
    std::filesystem::create_directories(*state_->config_dir);
    state_->settings.transport = Transport::Https;
    // Replaces the recording hook, so it must come after the base SetUp that installs that hook.
    state_->hooks.run_job = nullptr;  // the real runner, on the starting thread
    install_folder_upload_hooks(state_->hooks);
  }
  testpeer::TicketUploadApi uploads_{peer_state_, dir_.path() / "peer"};
};

TEST_F(ReceiveSendWorkerTest, UploadsOverHttpsAndTheSendEndsDoneWithItsReceipt) {
  // Capture begins before the token first arrives in the redeem's reply, so that anything logged
  // from then on is searched.
  testing::internal::CaptureStderr();
  api_.redeem().set({{200, std::string(R"({"uploadToken":")") + kPageToken + R"(","send":{"name":"Inbox"}})"}});
  api_.ticket().set({{200, granted()}});
  api_.finish().set({{200, R"({"submissionId":"sub-1","files":[{"path":"a.txt","bytes":3,"checksum":"c"}],)"
                           R"("bytes":3,"scanState":"clean"})"}});
  const uint64_t id = add_opening_offer();
  redeem(id);
  write_file(dir_.path() / "a.txt", 3);
  ASSERT_EQ(add_offer_items(*state_, id, std::vector<std::filesystem::path>{dir_.path() / "a.txt"}), std::nullopt);
  std::vector<std::string> notices{notice().value_or("")};
  // A refused Send first, so that a failure's sentence is looked at too.
  api_.gate().close();
  options_.time_limit_s = 1;
  install_link_hooks(state_->hooks, options_);
  EXPECT_EQ(send(id), std::nullopt);
  notices.push_back(notice().value_or(""));
  api_.gate().open();
  // The limit is lifted and the hooks are installed again, so the real send does not run under the
  // short one.
  options_.time_limit_s.reset();
  install_link_hooks(state_->hooks, options_);

  EXPECT_EQ(send(id), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  notices.push_back(notice().value_or(""));
  std::vector<Job> jobs;
  {
    const std::lock_guard lock(state_->lock);
    jobs = state_->jobs;
  }
  ASSERT_EQ(jobs.size(), 1u);
  const Job& job = jobs[0];
  EXPECT_EQ(job.driven.state, JobState::Done) << job.message.value_or("") << " " << job.details.value_or("");
  ASSERT_TRUE(job.driven.receive);
  EXPECT_EQ(job.driven.receive->stage, kReceiveDone);
  ASSERT_TRUE(job.driven.receive->receipt);
  EXPECT_EQ(job.driven.receive->receipt->submission_id, "sub-1");
  ASSERT_EQ(uploads_.uploads().size(), 1u);
  EXPECT_TRUE(uploads_.uploads()[0].finished);
  ASSERT_EQ(api_.finish().seen().size(), 1u);
  // The finish request is one of the places where the token belongs: it has to arrive there
  // unchanged while staying out of the texts searched below.
  EXPECT_EQ(api_.finish().seen()[0].token, kPageToken);

  const std::string stored = read_text(*state_->config_dir / "transfers.json").value_or("");
  // A missing or empty file would let the marker search pass without proving anything.
  EXPECT_FALSE(stored.empty());
  for (const char* marker : {kPageToken, kTicketSecret}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(err.find(marker), std::string::npos) << err;
    EXPECT_EQ(stored.find(marker), std::string::npos);
    for (const std::string& n : notices) EXPECT_EQ(n.find(marker), std::string::npos) << n;
    for (const Job& j : jobs) {
      EXPECT_EQ(j.message.value_or("").find(marker), std::string::npos);
      EXPECT_EQ(j.details.value_or("").find(marker), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarlume::test
