/*
 * Tests how a download offer onto an existing local file is compared with the server's copy.
 * add_offer stores an offer, and check_server_copy asks the scripted peer, repeats the request
 * while the server is still reading its copy, and settles on a compare word; an identical copy
 * ends the offer as a job that is already done. Tests either call the check directly or go through
 * start_offer, which runs it on a released thread that must be joined before results are read.
 * State is read under the app state's lock, while mu_ guards what the hooks record.
 */
#include "desktop/jobs/server_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/offer_start.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {
namespace fs = std::filesystem;
using testpeer::PeerAnswer;

constexpr const char* kSecret = "s3cret-of-the-copy";
constexpr uint64_t kTicketSize = 11;
const std::string kLocal = "hello world";  // kTicketSize bytes

TEST(ServerCopy, PercentAndWords) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Results are rounded down, so 1 of 3 is 33, and a total of 0 counts as complete. The rows near
  // the 64-bit limit fit a product that is capped instead of wrapping: kMax / 2 times 100 becomes
  // kMax, and divided by kMax that is 1.
  const struct {
    uint64_t done, total, percent;
  } percents[] = {{0, 0, 100}, {5, 0, 100}, {0, 10, 0}, {1, 3, 33}, {10, 10, 100}, {kMax / 2, kMax, 1}, {1, kMax, 0}, {kMax / 200, kMax / 100, 50},
                  {kMax, kMax, 1}};
  for (const auto& p : percents) EXPECT_EQ(compare_percent(p.done, p.total), p.percent) << p.done << "/" << p.total;

  // The local size is 11 in each row. An unequal or missing server size decides first and gives
  // Different, whatever the reason says. With equal sizes a checksum that was compared also gives
  // Different; otherwise the reason picks the word. Reasons are matched exactly, so "NotStored" is
  // just an unknown one.
  const struct {
    std::optional<uint64_t> remote;
    std::optional<std::string> reason;
    bool checksum;
    OfferCompare word;
  } words[] = {
      {11, std::nullopt, true, OfferCompare::Different},  {12, std::nullopt, false, OfferCompare::Different},
      {std::nullopt, "disabled", false, OfferCompare::Different}, {11, std::nullopt, false, OfferCompare::Unknown},
      {11, "disabled", false, OfferCompare::Disabled},    {11, "unavailable", false, OfferCompare::Unavailable},
      {11, "notStored", false, OfferCompare::NotStored},  {11, "NotStored", false, OfferCompare::Unknown},
      {11, "busy", false, OfferCompare::Unknown},
  };
  for (const auto& w : words) {
    FileClash clash;
    clash.local_bytes = 11;
    clash.remote_bytes = w.remote;
    clash.checksum_unavailable = w.reason;
    EXPECT_EQ(server_copy_word(clash, w.checksum), w.word) << w.reason.value_or("-");
  }
}

class ServerCopyTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    // A peer that is never asked may be stopped before its listener runs, which it
    // does not survive.
    if (with_peer_) start_peer([this](httplib::Server& s) { api_.install(s); });
    // Only notes the id, so a test can tell that a worker would have started without any download
    // taking place.
    state_->hooks.run_job = [this](JobStart& start) {
      const std::lock_guard lock(mu_);
      started_.push_back(start.id);
    };
    test::run_runners_inline(*state_);
    test::keep_outcomes(*state_, mu_, outcomes_);
    state_->settings.if_exists = IfExists::Compare;
    // Copies the progress under the state lock and releases it before taking mu_, so the two are
    // never held together here. It looks at the first offer only, so a test that checks published_
    // should keep a single offer. "-" stands for no progress.
    state_->publisher = [this](AppState& s) {
      std::optional<std::string> progress;
      {
        const std::lock_guard lock(s.lock);
        if (!s.offers.empty()) progress = s.offers.front().progress;
      }
      const std::lock_guard lock(mu_);
      published_.push_back(progress.value_or("-"));
    };
    // Hands over the cache that exists at this point. A test that replaces checksums_ later has to
    // go through check(), which builds its tools anew on each call.
    install_server_copy_hooks(state_->hooks, ServerCopyTools{clock_.clock(), checksums_});
  }
  void TearDown() override {
    // Threads released by a test may still use the state, the clock and the peer, so they have to
    // end before the base class tears down and the members are destroyed.
    join_released_threads();
    ApiPeerTest::TearDown();
  }

  std::string ticket_text(uint16_t port) const {
    Ticket t;
    t.v = 1;
    t.h = "127.0.0.1";
    t.w = port;
    t.p = 1;
    t.i = {7};
    t.s = kSecret;
    t.d = "download";
    t.n = "in/report.pdf";
    t.b = kTicketSize;
    return canonical_ticket_text(t);
  }
  // A download offer of report.pdf onto `local` content, as start_offer leaves it for a
  // check when `checking` (else as it finds it).
  uint64_t add_offer(const std::string& local, bool checking, uint16_t port = 0) {
    test::write_text(dir_ / "report.pdf", local);
    LinkOffer offer;
    offer.ticket.host = "127.0.0.1";
    offer.ticket.direction = "download";
    offer.ticket.remote_path = "in/report.pdf";
    offer.ticket.file_name = "report.pdf";
    offer.ticket.size = kTicketSize;
    offer.local = dir_.path();
    offer.existing = OfferExisting::File;
    // Port 0 means the fixture's own peer. A test that runs without one must pass a port.
    offer.ticket_text = ticket_text(port != 0 ? port : peer_->port());
    if (checking) {
      FileClash clash;
      clash.path = "report.pdf";
      clash.local_bytes = local.size();
      // Before the server has answered, the ticket's size is the best knowledge of its copy, and
      // it stays in place when the request fails.
      clash.remote_bytes = kTicketSize;
      offer.clash = clash;
      offer.compare = OfferCompare::Checking;
    }
    const std::lock_guard lock(state_->lock);
    offer.id = state_->next_id++;
    state_->offers.push_back(std::move(offer));
    // Read from the stored offer, since the local one has been moved from, and still under the
    // lock, so that back() is surely the offer just added.
    return state_->offers.back().id;
  }
  std::optional<LinkOffer> offer(uint64_t id) { return test::offer_copy(*state_, id); }
  void check(uint64_t id) {
    const std::optional<LinkOffer> o = offer(id);
    // A fatal failure here returns only from this helper, not from the test that called it.
    ASSERT_TRUE(o);
    // Runs to its end on the calling thread, so tests that use it need no join.
    check_server_copy(*state_, id, o->ticket_text, compared(), ServerCopyTools{clock_.clock(), checksums_});
  }
  fs::path compared() const { return dir_ / "report.pdf"; }
  std::vector<std::string> words() {
    std::vector<std::string> out;
    const std::lock_guard lock(mu_);
    // Drops everything up to the first space, which leaves for example "checking 0". A line
    // without a space is kept whole, because npos + 1 wraps to 0.
    for (const std::string& line : outcomes_) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  bool hashed() {
    const std::optional<ChecksumStamp> stamp = read_checksum_stamp(compared());
    // True only if the cache has a checksum for the file as it is now, which is the evidence that
    // the check read the local content and did not settle by size alone.
    return stamp && checksums_->find(compared(), *stamp).has_value();
  }
  static std::string remote(const std::string& file) { return R"({"file":)" + file + "}"; }

  // SetUp reads this, so a derived fixture has to change it in its constructor; in the test body
  // it would be too late.
  bool with_peer_ = true;
  // Declared before api_, which is constructed from it. Its secret is the one that ticket_text
  // puts into each ticket.
  testpeer::TicketPeerState peer_state_{kSecret};
  testpeer::TicketFilesApi api_{peer_state_};
  test::ScratchDir dir_;
  test::FakeClock clock_;
  std::shared_ptr<ChecksumCache> checksums_ = std::make_shared<ChecksumCache>(std::nullopt);
  std::shared_ptr<AppState> state_ = make_app_state();
  // Guards started_, outcomes_ and published_, which hooks may fill from other threads.
  std::mutex mu_;
  std::vector<uint64_t> started_;
  std::vector<std::string> outcomes_;
  std::vector<std::string> published_;
};

TEST_F(ServerCopyTest, IdenticalCopyEndsSkippedWithoutWorker) {
  api_.script_file({{200, remote(R"({"bytes":11,"checksum":")" + test::b3_hex(test::bytes_of(kLocal)) + R"("})")}});
  const uint64_t id = add_offer(kLocal, false);
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  // The check runs on a thread of its own after start_offer returns, so nothing below may be read
  // before this.
  join_released_threads();
  EXPECT_FALSE(offer(id));
  const std::lock_guard lock(state_->lock);
  ASSERT_EQ(state_->jobs.size(), 1u);
  const Job& job = state_->jobs.front();
  EXPECT_EQ(job.driven.state, JobState::Done);
  // The file is listed as identical, so the job is done without a run and the recorded outcome is
  // "skipped" with the full 11 bytes.
  EXPECT_EQ(job.same, std::vector<std::string>{"report.pdf"});
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(words(), (std::vector<std::string>{"checking 0", "skipped 11"}));
  EXPECT_EQ(api_.file_bodies().size(), 1u);
}

TEST_F(ServerCopyTest, CompareWordFromTheAnswer) {
  // The true checksum of the local content. The first row pairs it with a local file of 5 bytes to
  // show that unequal sizes end the comparison before anything is hashed. The row without bytes
  // has it too and still gives Different, because no size is known to be equal.
  const std::string same_sum = test::b3_hex(test::bytes_of(kLocal));
  const struct {
    const char* name;
    std::string local;
    PeerAnswer answer;
    OfferCompare word;
    bool hashed;
  } cases[] = {
      {"other size, checksum", "hello", {200, remote(R"({"bytes":11,"checksum":")" + same_sum + R"("})")},
       OfferCompare::Different, false},
      {"same size, other checksum", kLocal, {200, remote(R"({"bytes":11,"checksum":")" + std::string(64, 'a') + R"("})")},
       OfferCompare::Different, true},
      {"checksum without bytes", kLocal, {200, remote(R"({"checksum":")" + same_sum + R"("})")},
       OfferCompare::Different, false},
      {"no checksum, no reason", kLocal, {200, remote(R"({"bytes":11})")}, OfferCompare::Unknown, false},
      {"disabled", kLocal, {200, remote(R"({"bytes":11,"checksumUnavailable":"disabled"})")}, OfferCompare::Disabled,
       false},
      {"unavailable", kLocal, {200, remote(R"({"bytes":11,"checksumUnavailable":"unavailable"})")},
       OfferCompare::Unavailable, false},
      {"notStored", kLocal, {200, remote(R"({"bytes":11,"checksumUnavailable":"notStored"})")},
       OfferCompare::NotStored, false},
      {"another word", kLocal, {200, remote(R"({"bytes":11,"checksumUnavailable":"later"})")},
       OfferCompare::Unknown, false},
      {"not JSON, equal size", kLocal, {200, "<html>"}, OfferCompare::Unknown, false},
      {"500, equal size", kLocal, {500, R"({"error":{}})"}, OfferCompare::Unknown, false},
      {"500, other size", "hello", {500, R"({"error":{}})"}, OfferCompare::Different, false},
      {"no file, equal size", kLocal, {200, R"({"file":null})"}, OfferCompare::Unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.script_file({c.answer});
    // All cases write the same path, so a checksum cached by an earlier one could make hashed()
    // true for a case that read nothing.
    checksums_ = std::make_shared<ChecksumCache>(std::nullopt);
    const uint64_t id = add_offer(c.local, true);
    const LinkOffer before = *offer(id);
    {
      // Earlier cases left their outcomes here, and words() returns the whole list.
      const std::lock_guard lock(mu_);
      outcomes_.clear();
    }
    check(id);
    const std::optional<LinkOffer> after = offer(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->compare, c.word);
    EXPECT_EQ(after->progress, std::nullopt);
    EXPECT_FALSE(after->identical);
    EXPECT_EQ(hashed(), c.hashed);
    EXPECT_EQ(words(), (std::vector<std::string>{"checking 0", "waiting 0"}));
    // The silent path leaves the clash as start_offer made it.
    if (c.answer.status != 200 || c.answer.body == "<html>" || c.answer.body == R"({"file":null})") {
      // When the answer has no usable file, only the compare word may change. Comparing the whole
      // offer catches a clash field that was overwritten with an empty value.
      LinkOffer want = before;
      want.compare = c.word;
      EXPECT_EQ(*after, want);
    }
    const std::lock_guard lock(state_->lock);
    // Empties the list so that each case works with a single offer.
    state_->offers.clear();
  }
}

class ServerCopyUnreachedTest : public ServerCopyTest {
 protected:
  ServerCopyUnreachedTest() { with_peer_ = false; }
};

TEST_F(ServerCopyUnreachedTest, ClosedPortDecidesFromTheSizes) {
  const auto [fd, port] = test::refusing_port();
  // The ticket says 11 bytes. The first local text has 11 as well, so nothing can be told without
  // the server; the second has 2, which proves a difference on its own.
  for (const auto& [local, word] : {std::pair{kLocal, OfferCompare::Unknown}, std::pair{std::string("hi"), OfferCompare::Different}}) {
    const uint64_t id = add_offer(local, true, port);
    check(id);
    EXPECT_EQ(offer(id)->compare, word) << local;
  }
}

TEST_F(ServerCopyTest, ServerReadingProgressPublishesOnlyChanges) {
  // 0 of 0 is what compare_percent turns into 100, hence the 100% in the expected text.
  const std::string reading = remote(R"({"bytes":11,"checking":{"done":0,"total":0}})");
  // Two equal progress answers, then a final one. The second changes nothing in the text and so
  // must not publish again.
  api_.script_file({{200, reading}, {200, reading}, {200, remote(R"({"bytes":11,"checksumUnavailable":"disabled"})")}});
  const uint64_t id = add_offer(kLocal, true);
  check(id);
  EXPECT_EQ(api_.file_bodies().size(), 3u);
  EXPECT_EQ(offer(id)->compare, OfferCompare::Disabled);
  const std::lock_guard lock(mu_);
  // One publish of the text, then the one of the result.
  EXPECT_EQ(published_, (std::vector<std::string>{"Reading the server's copy to compare: 100%", "-"}));
}

TEST_F(ServerCopyTest, NewDestinationEndsTheWait) {
  const std::string reading = remote(R"({"bytes":11,"checking":{"done":1,"total":10}})");
  api_.script_file({{200, reading}, {200, remote(R"({"bytes":11,"checking":{"done":2,"total":10}})")}, {200, reading}});
  const uint64_t id = add_offer(kLocal, true);
  fs::create_directories(dir_ / "elsewhere");
  bool moved = false;
  clock_.on_sleep([&](uint64_t) {
    // std::exchange returns the old flag and sets it, so the destination is changed during the
    // first sleep only.
    if (!std::exchange(moved, true)) set_offer_destination(*state_, id, dir_ / "elsewhere");
  });
  check(id);
  // The request after the move answers checking; its progress ends the wait.
  EXPECT_EQ(api_.file_bodies().size(), 2u);
  const std::optional<LinkOffer> after = offer(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->local, dir_ / "elsewhere");
  // The old comparison was about the file in the old folder, so the move clears it, and the check
  // must not write its own result over that.
  EXPECT_EQ(after->compare, std::nullopt);
  EXPECT_EQ(after->clash, std::nullopt);
  EXPECT_EQ(after->progress, std::nullopt);
  // No "waiting" follows, because the check gave up and has no result to announce.
  EXPECT_EQ(words(), std::vector<std::string>{"checking 0"});
}

TEST_F(ServerCopyTest, StartingHandsTheOfferToItsJob) {
  // Scripted once but used by both checks in this test, the direct one and the one inside
  // start_offer.
  api_.script_file({{200, remote(R"({"bytes":11,"checksumUnavailable":"notStored"})")}});
  const uint64_t waiting = add_offer(kLocal, true);
  check(waiting);
  EXPECT_EQ(offer(waiting)->compare, OfferCompare::NotStored);
  EXPECT_EQ(words(), (std::vector<std::string>{"checking 0", "waiting 0"}));
  {
    const std::lock_guard lock(state_->lock);
    state_->offers.clear();
  }
  {
    const std::lock_guard lock(mu_);
    outcomes_.clear();
  }
  // Start in compare mode goes on by itself once the check is done.
  const uint64_t id = add_offer(kLocal, false);
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  // Joined before started_ is read without mu_, as no thread can add to it any more.
  join_released_threads();
  EXPECT_FALSE(offer(id));
  ASSERT_EQ(started_.size(), 1u);
  const std::lock_guard lock(state_->lock);
  ASSERT_EQ(state_->jobs.size(), 1u);
  EXPECT_EQ(state_->jobs.front().driven.state, JobState::Running);
  // Unlike the direct check above, no "waiting" is recorded: a copy that is not known to be
  // identical goes straight on to its job.
  EXPECT_EQ(words(), std::vector<std::string>{"checking 0"});
}

TEST_F(ServerCopyTest, AskModeFetchesSizeAndTime) {
  const struct {
    const char* name;
    PeerAnswer answer;
    std::optional<uint64_t> bytes;
    std::optional<std::string> modified;
  } cases[] = {
      {"size and time", {200, remote(R"({"bytes":12,"modifiedAt":"2026-12-01T10:00:00Z"})")}, 12,
       "2026-12-01T10:00:00Z"},
      {"no size", {200, remote(R"({"modifiedAt":"2026-12-02T10:00:00Z"})")}, kTicketSize, "2026-12-02T10:00:00Z"},
      {"failure", {500, R"({"error":{}})"}, kTicketSize, "kept"},
      {"no file", {200, R"({"file":null})"}, kTicketSize, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.script_file({c.answer});
    const uint64_t id = add_offer(kLocal, true);
    {
      const std::lock_guard lock(state_->lock);
      // The offer just added, since each case empties the list at its end.
      LinkOffer& o = state_->offers.back();
      o.compare = OfferCompare::Ask;
      // A marker that is no real time, so a value left alone can be told from one that was
      // fetched.
      o.clash->remote_modified = "kept";
    }
    {
      const std::lock_guard lock(mu_);
      outcomes_.clear();
    }
    // The list of requests grows over the cases, so each compares with the count before its own
    // call.
    const size_t asked = api_.file_bodies().size();
    fetch_server_copy_info(*state_, id, offer(id)->ticket_text, compared());
    ASSERT_EQ(api_.file_bodies().size(), asked + 1);
    // Asking the user needs only size and time, so the request says that no checksum is wanted.
    EXPECT_NE(api_.file_bodies().back().find(R"("checksum":false)"), std::string::npos);
    EXPECT_EQ(offer(id)->clash->remote_bytes, c.bytes);
    EXPECT_EQ(offer(id)->clash->remote_modified, c.modified);
    // Fetching the details must not decide anything; the choice stays with the user.
    EXPECT_EQ(offer(id)->compare, OfferCompare::Ask);
    EXPECT_EQ(words(), std::vector<std::string>{"waiting 0"});
    const std::lock_guard lock(state_->lock);
    state_->offers.clear();
  }
}

}  // namespace
}  // namespace tarlume
