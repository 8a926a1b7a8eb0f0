// The listing, still-open, stop and server-file requests against the loopback peer over
// TLS with the test authority; the server-file wait on the fake clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "receive/files/ticket_listing.h"
#include "receive/files/ticket_server_file.h"
#include "receive/files/ticket_stop.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/https_peer_fixture.h"

namespace tarlume {
namespace {

using testpeer::PeerAnswer;

// The secret the peer's state is built with and the one the fixture puts in its ticket. Any other
// value stands for a caller the server does not know.
constexpr const char* kFilesSecret = "s3cret-of-the-ticket";
// The full sentence expected for a 404 whose body carries no message of its own. The listing and
// the server-file tests compare it whole, so both requests have to map that status alike.
const std::string kLinkGoneSentence =
    "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent it "
    "for a new one.";

// Each test gets a fresh peer, state and ticket, since the framework builds the fixture anew for
// every test. Tests script answers on api_ and then read back from it, or from peer_, what was
// asked.
class TicketFilesPeerTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    // The handlers are installed from the fixture's own api_, so an answer a test sets later is
    // the one the running peer gives.
    start_peer([this](httplib::Server& s) { api_.install(s); });
    ticket_.s = kFilesSecret;
    // Two lanes, so that the tests can tell which one a request names: the expected bodies hold 7,
    // the first, and not 9.
    ticket_.i = {7, 9};
  }

  // Built at each call from the client's address, which a constant could not know. The reader's
  // own message follows it after ": ".
  std::string not_understood() const { return client_.address + " answered in a way this version does not understand"; }
  // Counts over the peer's whole life, so a test that wants the number for one call has to take
  // the count before it and subtract.
  size_t version_requests() const {
    size_t n = 0;
    for (const testpeer::PeerRequest& r : peer_->requests()) n += r.target == "/api/v1/version" ? 1 : 0;
    return n;
  }

  // Declared before api_, which takes it in its constructor: members are built in the order they
  // are declared, so swapping the two would hand over an object not yet built.
  testpeer::TicketPeerState state_{kFilesSecret};
  testpeer::TicketFilesApi api_{state_};
  Ticket ticket_;
};

// Follows a listing from a good answer through unreadable bodies, error statuses and oversized
// replies, down to one that reads well and fails only when its paths are mapped.
TEST_F(TicketFilesPeerTest, ListingArrivesAndHostileOnesFail) {
  // The second entry has size 0 and no time: both must arrive as they are, the missing time as
  // nullopt and not as 0.
  api_.set_listing({{"docs/a.txt", 5, 1700000000123456789}, {"b", 0, std::nullopt}});
  const Result<Listing> listing = ticket_list_files(client_, kFilesSecret);
  ASSERT_TRUE(listing.ok()) << listing.error().text();
  EXPECT_EQ(listing->files, (std::vector<Listed>{{"docs/a.txt", 5, 1700000000123456789}, {"b", 0, std::nullopt}}));
  // One call makes exactly one entry in the log for /files, so the listing is neither fetched
  // twice nor asked again after a success.
  ASSERT_EQ(state_.entries_for("/files").size(), 1u);

  // With status 200 the body decides; otherwise the status does, unless the error body carries a
  // message, as in the 410 row. Columns count from 1: the first object of the doubled text is 34
  // characters long, so the trailing characters begin at column 35.
  const struct {
    int status;
    const char* body;  // nullptr: the peer's own error body
    std::string want;  // the failure's text, or its start when it ends in ": "
  } cases[] = {
      {200, "{}", not_understood() + ": missing field `files` at line 1 column 2"},
      {200, "", not_understood() + ": "},
      {200, R"({"files":[{"path":"a","bytes":1,"modified":1.5}]})", not_understood() + ": "},
      {200, R"({"files":[{"path":"a","bytes":1}]}{"files":[]})",
       not_understood() + ": trailing characters at line 1 column 35"},
      {404, nullptr, kLinkGoneSentence},
      {410, R"({"error":{"code":"gone","message":"That ticket has ended."}})", "That ticket has ended."},
      {500, "<html>", client_.address + " refused: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    api_.set_files_answer(c.status, c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt);
    const Result<Listing> read = ticket_list_files(client_, kFilesSecret);
    ASSERT_FALSE(read.ok()) << c.status << " " << (c.body ? c.body : "");
    const std::string text = read.error().text();
    // Rows that end in ": " fix only the start of the text and leave the reader's own words open.
    // rfind with position 0 can match only at the start, so it works as a prefix test.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }

  // What a listing may cost is bounded whatever the server sends: entries past the
  // memory bound, and a body past its length bound, are refused with one sentence.
  const std::string too_large =
      "this link lists more than one transfer can take on this computer; ask for a link to fewer files";
  // This body has to break the memory bound alone, so it is built from many short entries and not
  // from one long one.
  std::string built = R"({"files":[)";
  const std::string long_name(200, 'n');
  // The quotient is how many entries fit, and one more goes past. Each path is really 200 letters
  // and 6 digits, 206 bytes; counting 205 makes an entry look slightly cheaper, which gives at
  // least as many entries as needed and never too few.
  const uint64_t past_bound = kListingMemoryBytes / (kListedEntryBytes + kListedPathCopies * 205) + 1;
  for (uint64_t i = 0; i < past_bound; ++i) {
    // Counting from 100000 keeps the number at six digits for the first 900000 entries, so the
    // paths are equally long, and each is different.
    built += (i == 0 ? "" : ",") + std::string(R"({"path":")") + long_name + std::to_string(100000 + i) +
            R"(","bytes":1})";
  }
  built += "]}";
  const std::string& many = built;
  // Without this check the body could be refused for its length, and the memory bound would go
  // untested.
  ASSERT_LT(many.size(), kMaxListingReplyBytes);
  // The path alone is as long as the whole reply may be, so the JSON around it takes the body past
  // the length bound with a single entry.
  const std::string longer = R"({"files":[{"path":")" + std::string(kMaxListingReplyBytes, 'x') + R"(","bytes":1}]})";
  for (const std::string* body : {&many, &longer}) {
    api_.set_files_answer(200, *body);
    const Result<Listing> read = ticket_list_files(client_, kFilesSecret);
    ASSERT_FALSE(read.ok());
    // Both bounds give the same error type, so a caller can recognise the case without comparing
    // the sentence.
    EXPECT_TRUE(read.error().holds<ListingTooLarge>()) << read.error().text();
    EXPECT_EQ(read.error().text(), too_large);
  }

  // A listing that reads fine but climbs out of the folder is refused by the mapping.
  api_.set_files_answer(200, R"({"files":[{"path":"ok","bytes":1},{"path":"../../.bashrc","bytes":1}]})");
  // The reader takes paths as plain text and does not judge them. Code that uses a listing must
  // therefore put it through ticket_check_listed_path before it touches the disk.
  const Result<Listing> hostile = ticket_list_files(client_, kFilesSecret);
  ASSERT_TRUE(hostile.ok());
  const Result<std::vector<DownloadItem>> items = ticket_check_listed_path(hostile->files, "/dl/Share", "/dl/h", false);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().text(), "the server listed a file as ../../.bashrc: not a name inside the folder");
}

// The same refusal shows in two forms: a sentence from the listing, and the value Refused from the
// check. The log stays empty because the peer records no entry for a request with the wrong
// secret.
TEST_F(TicketFilesPeerTest, AWrongSecretIsRefused) {
  const Result<Listing> read = ticket_list_files(client_, "another");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "This link needs to be opened again from the page you were sent.");
  EXPECT_EQ(ticket_still_open(client_, "another"), TicketCheck::Refused);
  EXPECT_TRUE(state_.log_entries().empty());
}

// A 404 alone can't tell an ended ticket from a server that has no tickets at all, so only that
// status leads to a second request, for the version. Gone needs a readable version answer that
// lists "ticket-https".
TEST_F(TicketFilesPeerTest, StillOpenAnswers) {
  const struct {
    const char* name;
    int status;
    std::vector<std::string> capabilities;
    int version_status;
    TicketCheck want;
    bool asks_version;
  } cases[] = {
      {"204", 204, {}, 200, TicketCheck::Open, false},
      {"200 with a listing", 200, {}, 200, TicketCheck::Open, false},
      {"410", 410, {}, 200, TicketCheck::Gone, false},
      {"404 from a server of tickets", 404, {"data-probe", "ticket-https"}, 200, TicketCheck::Gone, true},
      {"404 without ticket-https", 404, {"data-probe", "Ticket-https"}, 200, TicketCheck::Unclear, true},
      {"404, version unreadable", 404, {"ticket-https"}, 500, TicketCheck::Unclear, true},
      {"500", 500, {"ticket-https"}, 200, TicketCheck::Unclear, false},
      {"401", 401, {"ticket-https"}, 200, TicketCheck::Refused, false},
      {"403", 403, {"ticket-https"}, 200, TicketCheck::Refused, false},
  };
  for (const auto& c : cases) {
    api_.set_files_answer(c.status);
    peer_->set_capabilities(c.capabilities);
    peer_->set_status(c.version_status);
    // Taken before the call, because the peer keeps the requests of the earlier rows too.
    const size_t asked = version_requests();
    EXPECT_EQ(ticket_still_open(client_, kFilesSecret), c.want) << c.name;
    EXPECT_EQ(version_requests() - asked, c.asks_version ? 1u : 0u) << c.name;
  }

  const auto [bound, port] = test::refusing_port();
  // No answer at all is Silent, kept apart from Unclear, which is for a server that answered
  // without settling the question.
  EXPECT_EQ(ticket_still_open(client_of("https://127.0.0.1:" + std::to_string(port)), kFilesSecret),
            TicketCheck::Silent);
}

// A 404 is no failure here: the call succeeds with false, as it does when the server answers that
// it did not stop. The bare array [true] is read as the same reply with its one field given by
// position.
TEST_F(TicketFilesPeerTest, StopSendsTheLaneAndReason) {
  const struct {
    bool cancelled;
    PeerAnswer answer;
    bool stopped;
  } cases[] = {
      {true, {200, R"({"stopped":true})"}, true},
      {false, {200, R"({"stopped":false,"lanes":1})"}, false},
      {true, {200, "[true]"}, true},
      {false, {404, R"({"error":{"code":"unknown_ticket"}})"}, false},
  };
  // Gathers the body each row should have sent, to be compared with the peer's record at the end.
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    api_.set_stop_answer(c.answer);
    const Result<bool> stopped = ticket_stop(client_, ticket_, c.cancelled);
    ASSERT_TRUE(stopped.ok()) << stopped.error().text();
    EXPECT_EQ(*stopped, c.stopped) << c.answer.body;
    // The flag only picks the word for the reason: true gives "canceled", false "paused".
    bodies.push_back(c.cancelled ? R"({"lane":7,"reason":"canceled"})" : R"({"lane":7,"reason":"paused"})");
  }
  // Comparing the whole lists also fixes the number of requests, one for each call, and their
  // order.
  EXPECT_EQ(api_.stop_bodies(), bodies);
}

// The status is judged before the body: the 403 has an empty body, which would otherwise be
// reported as unreadable. For a value of the wrong type the column is the value's last character:
// 11 characters come before "yes" and its quotes, which end at column 16.
TEST_F(TicketFilesPeerTest, StopFailures) {
  const struct {
    PeerAnswer answer;
    std::string want;
  } cases[] = {
      {{200, "{}"}, not_understood() + ": missing field `stopped` at line 1 column 2"},
      {{200, R"({"stopped":"yes"})"},
       not_understood() + ": invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {{503, "{}"}, client_.address + " is busy. Try again in a few minutes."},
      {{403, ""}, "This link needs to be opened again from the page you were sent."},
  };
  for (const auto& c : cases) {
    api_.set_stop_answer(c.answer);
    const Result<bool> stopped = ticket_stop(client_, ticket_, true);
    ASSERT_FALSE(stopped.ok()) << c.answer.body;
    EXPECT_EQ(stopped.error().text(), c.want);
  }

  // With no lane there is nothing to stop, so the call succeeds with false. The unchanged number
  // of bodies shows that nothing was sent.
  Ticket laneless = ticket_;
  laneless.i.clear();
  const size_t sent = api_.stop_bodies().size();
  const Result<bool> none = ticket_stop(client_, laneless, true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(api_.stop_bodies().size(), sent);
}

TEST_F(TicketFilesPeerTest, StopGivesUpAfterFiveSeconds) {
  // While the gate is closed the peer holds back its answer. No fake clock is passed to
  // ticket_stop, so the time limit runs out in real time.
  api_.stop_gate().close();
  const Result<bool> stopped = ticket_stop(client_, ticket_, false);
  // Opened before the assertions: a failed ASSERT leaves the test at once, and the held request
  // would then stay held.
  api_.stop_gate().open();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(),
            client_.address + " took too long to answer. Check your connection, then try again.");
}

// Success has two shapes: a file with whatever is known of it, or no value when the server has
// none. A null "file" and a missing key both give no value, unknown keys such as "owner" are
// passed over, and "checking" without a total reads as a total of 0.
TEST_F(TicketFilesPeerTest, ServerFileAskedOnce) {
  // The array row must give this same value: its three fields are read by position, and the ones
  // left out at the end become nullopt.
  const RemoteFile held{12, "2026-01-02T03:04:05Z", std::string(64, 'a'), std::nullopt, std::nullopt};
  const struct {
    const char* name;
    PeerAnswer answer;
    std::optional<RemoteFile> want;
  } cases[] = {
      {"a file",
       {200, R"({"file":{"bytes":12,"modifiedAt":"2026-01-02T03:04:05Z","checksum":")" + std::string(64, 'a') +
                 R"(","checking":null,"owner":"x"}})"},
       held},
      {"array forms", {200, R"([[12,"2026-01-02T03:04:05Z",")" + std::string(64, 'a') + R"("]])"}, held},
      {"nothing known",
       {200, R"({"file":{"checksumUnavailable":"too large","checking":{"done":3}}})"},
       RemoteFile{std::nullopt, std::nullopt, std::nullopt, "too large", Checking{3, 0}}},
      {"null file", {200, R"({"file":null})"}, std::nullopt},
      {"no file key", {200, R"({"other":1})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    api_.script_file({c.answer});
    const Result<std::optional<RemoteFile>> file = ticket_server_file(client_, ticket_, 12, false);
    ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().text();
    EXPECT_EQ(*file, c.want) << c.name;
  }
  // The worker's question names the size and declines the checksum.
  EXPECT_EQ(api_.file_bodies().front(), R"({"bytes":12,"checksum":false,"lane":7})");
}

// Messages for a bad value give the column where it ends: in the 1.5 row 17 characters come first,
// so it ends at column 20. A repeated key is an error even when both values are null, and is
// reported at the end of the second key, column 19.
TEST_F(TicketFilesPeerTest, ServerFileFailures) {
  const struct {
    PeerAnswer answer;
    std::string want;
  } cases[] = {
      {{404, ""}, kLinkGoneSentence},
      {{200, R"({"file":5})"},
       not_understood() + ": invalid type: integer `5`, expected struct RemoteFile at line 1 column 9"},
      {{200, R"({"file":{"bytes":1.5}})"},
       not_understood() + ": invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {{200, R"({"file":null,"file":null})"}, not_understood() + ": duplicate field `file` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    api_.script_file({c.answer});
    const Result<std::optional<RemoteFile>> file = ticket_server_file(client_, ticket_, 0, true);
    ASSERT_FALSE(file.ok()) << c.answer.body;
    EXPECT_EQ(file.error().text(), c.want);
  }
  // Unlike ticket_stop, which answers false here, a question about a file has no useful answer
  // without a lane, so it fails, again before anything is sent.
  Ticket laneless = ticket_;
  laneless.i.clear();
  const size_t asked = api_.file_bodies().size();
  const Result<std::optional<RemoteFile>> none = ticket_server_file(client_, laneless, 0, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "the ticket names no lane");
  EXPECT_EQ(api_.file_bodies().size(), asked);
}

// An answer that says the server is still summing. How "done" changes between two of these is what
// the wait takes for movement.
PeerAnswer checking_answer(uint64_t done, uint64_t total = 100) {
  return {200, R"({"file":{"bytes":100,"checking":{"done":)" + std::to_string(done) + R"(,"total":)" +
                   std::to_string(total) + "}}}"};
}
// No "checking" and a checksum present: this is the answer that ends a wait.
const PeerAnswer kSummedAnswer{200, R"({"file":{"bytes":100,"checksum":"ff"}})"};

// The wait asks once a second on the fake clock and gives up after 30 seconds in which "done" did
// not change. Giving up is a success that returns the last answer, still marked as checking.
TEST_F(TicketFilesPeerTest, WaitForTheServersChecksum) {
  using Seen = std::vector<std::pair<uint64_t, uint64_t>>;
  std::vector<PeerAnswer> moving_then_still;
  // These answers fill seconds 0 to 19 and the changed one comes at second 20. The script then
  // repeats its last answer, so the 30 still seconds end at second 50, with the 51st request.
  for (int i = 0; i < 20; ++i) moving_then_still.push_back(checking_answer(10));
  moving_then_still.push_back(checking_answer(20));
  std::vector<PeerAnswer> keeps_moving;
  // A new value each second from 0 to 39, then the sum at second 40 with request 41. A limit on
  // the whole wait, and not on standing still, would have ended it at second 30.
  for (uint64_t i = 0; i < 40; ++i) keeps_moving.push_back(checking_answer(i));
  keeps_moving.push_back(kSummedAnswer);
  const struct {
    const char* name;
    std::vector<PeerAnswer> script;
    int answer_false_after;  // calls the callback answers true to; -1: always
    size_t requests;
    uint64_t seconds;
    std::optional<std::string> checksum;
    bool still_checking;
  } cases[] = {
      {"moves, then the sum", {checking_answer(10), checking_answer(50), kSummedAnswer}, -1, 3, 2, "ff", false},
      {"never moves", {checking_answer(10)}, -1, 31, 30, std::nullopt, true},
      {"moves at 20 s, then stalls", moving_then_still, -1, 51, 50, std::nullopt, true},
      {"keeps moving past 30 s", keeps_moving, -1, 41, 40, "ff", false},
      {"the caller stops at once", {checking_answer(10), kSummedAnswer}, 0, 1, 0, std::nullopt, true},
      {"the caller stops later",
       {checking_answer(10), checking_answer(20), kSummedAnswer},
       1,
       2,
       1,
       std::nullopt,
       true},
      {"no checking at all", {kSummedAnswer}, -1, 1, 0, "ff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.script_file(c.script);
    // The bodies of earlier rows stay recorded, so the row's own requests are found by
    // subtraction.
    const size_t before = api_.file_bodies().size();
    // A new clock for each row, so that its seconds start at 0.
    test::FakeClock fake;
    Seen seen;
    const Result<std::optional<RemoteFile>> file = ticket_wait_server_file(
        client_, ticket_, 100,
        [&](uint64_t done, uint64_t total) {
          seen.emplace_back(done, total);
          // The current call is already in seen when this is worked out. With 1, the first call
          // gives 1 <= 1 and goes on, the second 2 <= 1 and stops; with 0 the very first call
          // stops.
          return c.answer_false_after < 0 || seen.size() <= static_cast<size_t>(c.answer_false_after);
        },
        fake.clock());
    // Stopping by the callback is no failure either: the caller gets the file as last reported.
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(file->has_value());
    EXPECT_EQ((*file)->checksum, c.checksum);
    EXPECT_EQ((*file)->checking.has_value(), c.still_checking);
    EXPECT_EQ(api_.file_bodies().size() - before, c.requests);
    EXPECT_EQ(fake.seconds(), c.seconds);
    if (std::string(c.name) == "moves, then the sum") {
      // Three answers but two calls: the one that brings the checksum is returned without being
      // reported as progress.
      EXPECT_EQ(seen, (Seen{{10, 100}, {50, 100}}));
    }
  }
  // Every question of the wait wants the checksum.
  for (const std::string& body : api_.file_bodies()) EXPECT_EQ(body, R"({"bytes":100,"lane":7})");
}

// An error in the middle of a wait is not tried again. It ends the wait at the second request, the
// file from the first answer is dropped, and the sum waiting in the script is never asked for.
TEST_F(TicketFilesPeerTest, WaitPassesTheFirstFailureOn) {
  api_.script_file({checking_answer(10), {500, ""}, kSummedAnswer});
  test::FakeClock fake;
  const Result<std::optional<RemoteFile>> file = ticket_wait_server_file(
      client_, ticket_, 100, [](uint64_t, uint64_t) { return true; }, fake.clock());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), client_.address + " refused: 500 Internal Server Error");
  EXPECT_EQ(api_.file_bodies().size(), 2u);
}

}  // namespace
}  // namespace tarlume
