// offer_from_link on an in-process state: which links make an offer, which are refused
// or repeat, what a new offer takes over from the job it continues, and the readers of
// the link's "resume=1" and "again=" parts.
#include "desktop/link/link_offers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/ticket_view.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/offer_fixture.h"

namespace tarlume::test {
namespace {

// Holds the ticket fields the tests vary; the defaults give a version 1 download. Designated
// initializers must follow the order of declaration, so a test that sets both writes .s before .w.
struct T {
  std::string d = "download";
  uint8_t v = 1;
  std::string n = "in/report.pdf";
  std::string s = "secret-1";
  uint16_t w = 0;
  uint64_t c = 0;
};

// Fixes the host and p for every ticket, so two specs that differ only in s or w name the same
// place. The replacement and continuation tests depend on that.
Ticket make(const T& spec) {
  Ticket t;
  t.v = spec.v;
  // The mixed case matters: DestinationOfNewOffers lists the host as "files.example.com" and
  // expects it to count as known.
  t.h = "Files.Example.com";
  t.w = spec.w;
  t.p = 7400;
  t.i = {1};
  t.s = spec.s;
  t.d = spec.d;
  t.n = spec.n;
  t.b = 4096;
  t.c = spec.c;
  return t;
}

// Equal specs give the same link text, which the repeat tests need. The query is appended as it
// stands, so the caller supplies its own "?".
std::string link_of(const T& spec, const std::string& query = "") {
  return "tarlume://ticket/" + canonical_ticket_text(make(spec)) + query;
}

// The helpers that touch state_ directly take state_->lock themselves, so tests call them, and
// open(), only after their own locked blocks have ended.
class LinkOffersTest : public OfferTest {
 protected:
  void SetUp() override {
    OfferTest::SetUp();
    // The folder belongs to this state object. A test that assigns a new make_app_state() to
    // state_ drops this setting and should not count on it.
    state_->default_download_dir = dir_.path() / "Downloads";
  }
  OfferFromLink open(const std::string& link) { return offer_from_link(*state_, link); }
  // Adds a job directly to the state, without going through an offer, and returns its id. Offers
  // draw their ids from the same next_id counter.
  uint64_t add_job(const T& spec, JobState s, std::vector<std::filesystem::path> items = {},
                   bool waiting = false) {
    Job job;
    job.set_ticket(ticket_view(make(spec)));
    job.driven.state = s;
    // The comparison turns into 1 or 0: a paused job gets "job-1" and one in any other state
    // "job-0". An offer's local folder therefore shows which of two jobs it continues.
    job.local = dir_.path() / ("job-" + std::to_string(s == JobState::Paused));
    job.items = std::move(items);
    job.waiting_for_link = waiting;
    const std::lock_guard lock(state_->lock);
    job.id = state_->next_id++;
    state_->jobs.push_back(std::move(job));
    return state_->jobs.back().id;
  }
  // Returns a copy made under the lock. A list taken before a later open() does not show that
  // link's effect and must be fetched again.
  std::vector<LinkOffer> offers() {
    const std::lock_guard lock(state_->lock);
    return state_->offers;
  }
  void set_notice(std::string text) {
    const std::lock_guard lock(state_->lock);
    state_->notice = std::move(text);
  }
};

TEST_F(LinkOffersTest, SameLinkTwiceMakesOneOfferAndLeavesTheNotice) {
  const OfferFromLink first = open(link_of({}));
  ASSERT_TRUE(first.made);
  EXPECT_FALSE(first.made->start);
  // Set only after the first link, because making an offer clears the notice. If the text survives
  // the second link, that link changed nothing.
  set_notice("shown");
  // The spaces and quotes around the link must not make it a different one. A repeat is ignored
  // silently, with neither an offer nor a refusal.
  const OfferFromLink again = open("  \"" + link_of({}) + "\"  ");
  EXPECT_FALSE(again.made);
  EXPECT_FALSE(again.refusal);
  EXPECT_EQ(offers().size(), 1u);
  EXPECT_EQ(notice(), "shown");
}

TEST_F(LinkOffersTest, MakingAnOfferClearsTheNoticeAndFillsTheRecord) {
  set_notice("an older failure");
  const OfferFromLink made = open(link_of({}, "?resume=1"));
  ASSERT_TRUE(made.made);
  EXPECT_EQ(notice(), std::nullopt);
  const std::vector<LinkOffer> list = offers();
  ASSERT_EQ(list.size(), 1u);
  const LinkOffer& o = list[0];
  EXPECT_EQ(o.id, made.made->id);
  EXPECT_EQ(o.ticket_text, canonical_ticket_text(make({})));
  EXPECT_EQ(o.ticket.file_name, "report.pdf");
  EXPECT_TRUE(o.first_time);
  // Resuming comes from the "resume=1" in the link alone: it is true here although there is no job
  // to continue, so continues stays empty.
  EXPECT_TRUE(o.resuming);
  EXPECT_EQ(o.continues, std::nullopt);
  EXPECT_EQ(o.local, dir_.path() / "Downloads");
  EXPECT_EQ(o.existing, std::nullopt);
  EXPECT_TRUE(o.items.empty());
  // Making one offer uses up exactly one id.
  EXPECT_EQ(state_->next_id, o.id + 1);
}

TEST_F(LinkOffersTest, RefusalsAndNothingMadeTable) {
  struct Row {
    const char* name;
    JobState state;
    std::string sentence;
  };
  const std::vector<Row> rows = {
      {"running", JobState::Running, "report.pdf is already being copied. Follow it in the list."},
      {"queued", JobState::Queued, "report.pdf is already in the queue. Press Start now on it to copy it at once."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with a fresh state, so the job and offer of the row before cannot affect
    // which job is matched.
    state_ = make_app_state();
    // The job's ticket has another secret than the links opened below. A new link to a busy place
    // is refused with a sentence, while the link that made the job is silently ignored, as the
    // next test shows.
    const uint64_t busy = add_job({.s = "old"}, row.state);
    const OfferFromLink got = open(link_of({.s = std::string("new-") + row.name}));
    EXPECT_FALSE(got.made);
    EXPECT_EQ(got.refusal, row.sentence);
    EXPECT_TRUE(offers().empty());
    // A refused link is not remembered as opened: opened again it is refused again,
    // not ignored.
    const OfferFromLink repeat = open(link_of({.s = std::string("new-") + row.name}));
    EXPECT_FALSE(repeat.made);
    EXPECT_EQ(repeat.refusal, row.sentence);
    // Once the job is paused, the same link continues it.
    {
      const std::lock_guard lock(state_->lock);
      state_->jobs.back().driven.state = JobState::Paused;
    }
    const OfferFromLink after_pause = open(link_of({.s = std::string("new-") + row.name}));
    ASSERT_TRUE(after_pause.made);
    EXPECT_EQ(offer(after_pause.made->id)->continues, busy);
  }
  const OfferFromLink broken = open("tarlume://ticket/not-a-ticket");
  EXPECT_EQ(broken.refusal,
            "This is not a Tarlume transfer link, or part of it is missing. Copy the whole link and try again.");
}

// The link that made a job's first offer: a repeat while the offer is open or the job
// runs is ignored; once the job is paused or has failed it continues the job, again
// only once while that offer is open.
TEST_F(LinkOffersTest, TheFirstLinkContinuesItsJobOnceItIsPausedOrFailed) {
  for (const JobState stopped : {JobState::Paused, JobState::Failed}) {
    SCOPED_TRACE(stopped == JobState::Paused ? "paused" : "failed");
    state_ = make_app_state();
    const T first{.s = "first"};
    const OfferFromLink made = open(link_of(first));
    ASSERT_TRUE(made.made);
    const OfferFromLink repeat = open(link_of(first));
    EXPECT_FALSE(repeat.made);
    EXPECT_EQ(repeat.refusal, std::nullopt);
    // Started: the offer becomes the job.
    {
      const std::lock_guard lock(state_->lock);
      state_->offers.clear();
    }
    const uint64_t job = add_job(first, JobState::Running);
    // The offer is gone and the job runs, yet the link is still recognised as a repeat. Both
    // results stay empty, unlike a link with a new secret, which would be refused here.
    const OfferFromLink running = open(link_of(first));
    EXPECT_FALSE(running.made);
    EXPECT_EQ(running.refusal, std::nullopt);
    {
      const std::lock_guard lock(state_->lock);
      state_->jobs.back().driven.state = stopped;
    }
    // Only the job's state has changed since the ignored attempt, so it is the stop that lets the
    // same link through again.
    const OfferFromLink again = open(link_of(first));
    ASSERT_TRUE(again.made);
    EXPECT_EQ(offer(again.made->id)->continues, job);
    const OfferFromLink twice = open(link_of(first));
    EXPECT_FALSE(twice.made);
    EXPECT_EQ(twice.refusal, std::nullopt);
    EXPECT_EQ(offers().size(), 1U);
  }
}

TEST_F(LinkOffersTest, PausedJobIsContinuedTheLaterOfTwo) {
  write_file(dir_.path() / "up" / "a.bin", 10);
  write_file(dir_.path() / "up" / "b.bin", 5);
  const T folder{.d = "upload", .v = 2, .n = "inbox", .c = 2};
  add_job(folder, JobState::Paused, {dir_.path() / "up"}, true);
  // The two jobs differ in state and items, so the checks below can tell them apart. The earlier
  // one would give "job-1" and two files of 15 bytes together; this one gives "job-0" and a.bin
  // alone, 10 bytes.
  const uint64_t later = add_job(folder, JobState::Failed, {dir_.path() / "up" / "a.bin"}, true);
  const OfferFromLink made = open(link_of({.d = "upload", .v = 2, .n = "inbox", .s = "fresh", .c = 2}));
  ASSERT_TRUE(made.made);
  // Start is set because the continued job was waiting for a link. The next test continues a job
  // that was not waiting and expects false.
  EXPECT_TRUE(made.made->start);
  const LinkOffer o = *offer(made.made->id);
  EXPECT_EQ(o.continues, later);
  EXPECT_EQ(o.local, dir_.path() / "job-0");
  ASSERT_EQ(o.items.size(), 1u);
  EXPECT_EQ(o.items[0].name, "a.bin");
  EXPECT_EQ(o.total, 10u);
  EXPECT_EQ(o.file_count, 1u);
}

TEST_F(LinkOffersTest, StartFlagFollowsWaitingForLinkAndFolderNeedsIt) {
  const uint64_t paused = add_job({}, JobState::Paused);
  const OfferFromLink one = open(link_of({.s = "two"}));
  ASSERT_TRUE(one.made);
  EXPECT_FALSE(one.made->start);
  EXPECT_EQ(offer(one.made->id)->continues, paused);
  // A folder upload continues only a job that waits for a new link.
  add_job({.d = "upload", .v = 2, .n = "inbox", .c = 1}, JobState::Paused);
  // The paused folder job just added is not waiting for a link, so this becomes a separate offer.
  // Being an upload that continues nothing, it has no local folder either.
  const OfferFromLink folder = open(link_of({.d = "upload", .v = 2, .n = "inbox", .s = "x", .c = 1}));
  ASSERT_TRUE(folder.made);
  EXPECT_EQ(offer(folder.made->id)->continues, std::nullopt);
  EXPECT_EQ(offer(folder.made->id)->local, std::nullopt);
}

TEST_F(LinkOffersTest, ReplacingOffersOfTheSamePlace) {
  const OfferFromLink first = open(link_of({.s = "a"}));
  // Another web port names the same place.
  const OfferFromLink second = open(link_of({.s = "b", .w = 8443}));
  ASSERT_TRUE(first.made && second.made);
  EXPECT_NE(first.made->id, second.made->id);
  std::vector<LinkOffer> list = offers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, second.made->id);

  // Folder uploads: the offer with chosen items stays, the one without is replaced.
  const T folder{.d = "upload", .v = 2, .n = "inbox", .s = "f1", .c = 3};
  const OfferFromLink with_items = open(link_of(folder));
  ASSERT_TRUE(with_items.made);
  {
    const std::lock_guard lock(state_->lock);
    // The item is pushed while the lock is held, since find_offer gives access to the offer inside
    // the state and not to a copy.
    find_offer(*state_, with_items.made->id)->items.push_back(OfferItem{dir_.path(), "x", true, 1, 1});
  }
  const OfferFromLink beside = open(link_of({.d = "upload", .v = 2, .n = "inbox", .s = "f2", .c = 3}));
  // Traced through the list: after f2 it holds b, f1 and f2, because f1 has an item and is kept.
  // f3 then replaces the empty f2, leaving b, f1 and f3.
  const OfferFromLink replacing = open(link_of({.d = "upload", .v = 2, .n = "inbox", .s = "f3", .c = 3}));
  ASSERT_TRUE(beside.made && replacing.made);
  list = offers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, with_items.made->id);
  EXPECT_EQ(list[2].id, replacing.made->id);
}

TEST_F(LinkOffersTest, DestinationOfNewOffers) {
  // An upload gets no local folder even though a default download folder is set.
  const OfferFromLink up = open(link_of({.d = "upload", .n = "in/x.bin"}));
  ASSERT_TRUE(up.made);
  EXPECT_EQ(offer(up.made->id)->local, std::nullopt);
  {
    const std::lock_guard lock(state_->lock);
    // The chosen folder takes precedence over default_download_dir, which SetUp has filled.
    state_->settings.download_dir = dir_.path() / "chosen";
    state_->settings.known_hosts = {"files.example.com"};
  }
  const OfferFromLink down = open(link_of({.n = "in/y.bin"}));
  ASSERT_TRUE(down.made);
  EXPECT_EQ(offer(down.made->id)->local, dir_.path() / "chosen");
  EXPECT_FALSE(offer(down.made->id)->first_time);
}

TEST_F(LinkOffersTest, ReceiveCodesDoNotShadowTickets) {
  {
    const std::lock_guard lock(state_->lock);
    // The same text is entered as a code being opened. The ticket link must still make its offer,
    // so the check for repeated tickets must not look in this set.
    state_->opening_codes.insert(canonical_ticket_text(make({})));
  }
  EXPECT_TRUE(open(link_of({})).made);
}

// The part must be exactly "resume=1" between separators, at any position in the query, so
// "resume=10" and "resume=1x" do not count. Text after "#" is not part of the query, and
// surrounding spaces and quotes are dropped, even unmatched ones.
TEST(LinkQueryTest, ResumeTable) {
  const std::string base = "tarlume://ticket/abc";
  struct Row {
    std::string link;
    bool resuming;
  };
  const std::vector<Row> rows = {
      {base + "?resume=1", true},
      {base + "?again=x&resume=1&y=2", true},
      {" '" + base + "?a=1&resume=1\" ", true},
      {base + "?resume=10", false},
      {base + "?resume=1x&b", false},
      {base + "?x=1#resume=1", false},
      {base, false},
  };
  for (const Row& row : rows) EXPECT_EQ(link_resuming(row.link), row.resuming) << row.link;
}

// The value is percent-decoded and then has to be an https address with a valid host. The first
// "again=" wins, a "#" ends the value, and a plain "+" rejects it instead of becoming a space.
TEST(LinkQueryTest, AgainTable) {
  const std::string base = "tarlume://ticket/abc?";
  struct Row {
    std::string link;
    std::optional<std::string> again;
  };
  const std::vector<Row> rows = {
      {base + "again=https://files.example.com/r/abc", "https://files.example.com/r/abc"},
      {base + "again=HTTPS://[::1]:8443/r%2Fabc", "HTTPS://[::1]:8443/r/abc"},
      {base + "x=1&again=https%3A%2F%2Fa.example/p?q#", "https://a.example/p?q"},
      {base + "again=https://a.example/one&again=https://a.example/two", "https://a.example/one"},
      {base + "again=https://a.example/caf%C3%A9", "https://a.example/caf\xC3\xA9"},
      {base + "again=http://a.example/r", std::nullopt},
      {base + "again=https://a.example/a+b", std::nullopt},
      {base + "again=https:///r", std::nullopt},
      {base + "again=https://a_b.example/r", std::nullopt},
      {base + "again=https://a.example/%G1", std::nullopt},
      {base + "again=https://a.example/%E2%82", std::nullopt},
      {base + "again=https://a.example/%2", std::nullopt},
      {base + "again=https://a.example/%0A", std::nullopt},
      {base + "again=https://a.example/%C2%85", std::nullopt},
      {base + "again=https://a.example/%E2%80%83", std::nullopt},
      {base + "again=https://a.example/" + std::string(4096 - 18, 'x'), "https://a.example/" + std::string(4096 - 18, 'x')},
      {base + "again=https://a.example/" + std::string(4097 - 18, 'x'), std::nullopt},
      {"ticket/abc?again=https://a.example/r", std::nullopt},
      {"tarlume://ticket/abc#again=https://a.example/r", std::nullopt},
  };
  // The failure message shows only the first 80 characters, since two rows carry links of over
  // 4096.
  for (const Row& row : rows) EXPECT_EQ(link_again(row.link), row.again) << row.link.substr(0, 80);
}

}  // namespace
}  // namespace tarlume::test
