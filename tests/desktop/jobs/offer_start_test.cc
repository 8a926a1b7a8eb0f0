/*
 * Checks what a start does with an offer: refuse it, ask about an existing file, ask a receive
 * page for its ticket, or turn it into a job. Tests of the whole path call start_offer with an id;
 * tests of the job itself go straight to offer_to_job and skip the questions before it. A job that
 * is made takes its offer out of the list, and the fixture's hooks record the start, the outcome
 * or the check instead of transferring anything. Checks and ticket requests run on released
 * threads, so those must be joined before their records are read.
 */
#include "desktop/jobs/offer_start.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/jobs/offer_items.h"
#include "engine/tree/tree_list.h"
#include "tests/desktop/jobs/offer_fixture.h"
#include "tests/support/gate.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ticket;
using test::write_file;

TEST(FallbackPageTest, TheFirstSegmentOfThePathDecides) {
  const struct {
    const char* address;
    bool fallback;
  } cases[] = {
      {"https://files.example.com/send/abc", true},
      {"https://files.example.com/r/abc", true},
      {"files.example.com/send/abc", true},
      {"https://files.example.com/send", false},
      {"https://files.example.com/sender/abc", false},
      {"https://files.example.com/x/send/abc", false},
      {"https://files.example.com/", false},
      {"https://send/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fallback_page(c.address), c.fallback) << c.address;
}

// The file dl/report.pdf has the name of the ticket's file but 9 bytes instead of 4096, so a
// download into dl meets an existing file of another size.
class OfferStartTest : public test::OfferTest {
 protected:
  void SetUp() override {
    OfferTest::SetUp();
    write_file(dir_ / "notes.txt", 11);
    write_file(dir_ / "dl/report.pdf", 9);
  }
  // Sets the folder without looking into it, so `existing` stays empty and a start goes straight
  // to the job even though dl/report.pdf is there. A test that wants the question calls
  // check_offer_destination on the offer first.
  LinkOffer download(const std::string& folder = "dl") {
    LinkOffer o;
    o.ticket = ticket("download");
    o.local = at(folder);
    return o;
  }
  LinkOffer upload(std::optional<std::string> file) {
    LinkOffer o;
    o.ticket = ticket("upload");
    if (file) o.local = at(*file);
    return o;
  }
  // The items are written by hand, with zero sizes and without touching the disk. That lets a test
  // hold a path that does not exist, and shows that the job's size comes from a listing made at
  // the start.
  LinkOffer folder_upload(const std::vector<std::string>& items) {
    LinkOffer o;
    o.ticket = ticket("upload", true);
    std::vector<fs::path> paths;
    for (const std::string& p : items) paths.push_back(at(p));
    for (const fs::path& p : paths) o.items.push_back(OfferItem{p, p.filename().string(), true, 0, 0});
    return o;
  }
  void set_settings(const std::function<void(Settings&)>& change) {
    const std::lock_guard lock(state_->lock);
    change(state_->settings);
  }
  void add_job(Job job) {
    const std::lock_guard lock(state_->lock);
    state_->jobs.push_back(std::move(job));
  }
  // Hands the offer in the list to offer_to_job, as start_offer does.
  std::optional<std::string> to_job(uint64_t id) { return offer_to_job(*state_, offer(id).value()); }
};

TEST_F(OfferStartTest, RefusalsComeBeforeAnyChange) {
  // The expected reason is taken from the same listing function, so the row checks that it is
  // passed on and not how it is worded.
  const std::string tree_error =
      tree_list_paths(std::vector<fs::path>{at("missing")}, TreeSkipSet{}).error().text();
  const struct {
    const char* name;
    LinkOffer offer;
    std::string answer;
  } cases[] = {
      {"one file without a file", upload(std::nullopt), "Choose a file to send first."},
      {"a download without a folder", [&] { auto o = download(); o.local.reset(); return o; }(),
       "Choose a file to send first."},
      {"a folder as upload source", upload("dl"), at("dl") + " is not a file Tarlume can send."},
      {"a missing upload source", upload("gone.bin"), at("gone.bin") + " is not a file Tarlume can send."},
      {"a download folder under a regular file", download("notes.txt/in"),
       "Tarlume cannot use the folder " + at("notes.txt/in") + ": " +
           std::make_error_code(std::errc::not_a_directory).message()},
      {"a folder upload with nothing chosen", folder_upload({}), "Choose files or folders to send first."},
      {"a folder upload that cannot be listed", folder_upload({"missing"}),
       "Tarlume cannot read what was chosen: " + tree_error},
  };
  // An accepted offer adds its host to this list. Starting with another host makes an addition by
  // a refused offer visible.
  set_settings([](Settings& s) { s.known_hosts = {"other.example.org"}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = add_offer(c.offer);
    const LinkOffer before = offer(id).value();
    // The offer must be equal to its earlier copy after each refusal, so the user can correct the
    // choice and start the same offer again.
    EXPECT_EQ(start_offer(*state_, id), c.answer);
    EXPECT_EQ(offer(id), before);
  }
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(published(), 0);
  EXPECT_EQ(state_->settings.known_hosts, std::vector<std::string>{"other.example.org"});
  EXPECT_EQ(start_offer(*state_, 999), std::optional<std::string>(kOfferGoneSentence));
}

TEST_F(OfferStartTest, AFolderUploadKeepsTheFirst500Files) {
  // 1200 files of 2 bytes are 2400 bytes of content, well above the 500 entries a job keeps.
  for (int i = 0; i < 1200; ++i) write_file(dir_ / "up" / ("f" + std::to_string(10000 + i)), 2);
  LinkOffer o = folder_upload({"up"});
  // A wrong size on purpose: the job must carry the payload of the listing instead.
  o.ticket.size = 1;
  const uint64_t id = add_offer(o);
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  ASSERT_EQ(jobs().size(), 1u);
  const Job job = jobs()[0];
  const TreeListing listing = tree_list_paths(std::vector<fs::path>{at("up")}, TreeSkipSet{}).value();
  ASSERT_EQ(job.files.size(), 500u);
  EXPECT_EQ(job.files[0].path, listing.files[0].first);
  EXPECT_EQ(job.files[499].path, listing.files[499].first);
  // The count covers all 1200 files although only 500 are kept, so the length of `files` must not
  // be used as the number of files.
  EXPECT_EQ(job.file_count, 1200u);
  EXPECT_EQ(job.ticket.size, listing.payload);
  // What the payload holds beyond the 2400 bytes of content is the job's lead_bytes. For a folder
  // upload the payload is therefore larger than the sum of the file sizes.
  EXPECT_EQ(job.lead_bytes, listing.payload - 2400);
  EXPECT_GT(job.lead_bytes, 0u);
  // The job's local path is the folder that contains the chosen item, while the item itself stays
  // in `items`.
  EXPECT_EQ(job.local, dir_.path());
  EXPECT_EQ(job.items, std::vector<fs::path>{at("up")});
  EXPECT_EQ(offer(id), std::nullopt);
}

TEST_F(OfferStartTest, AFreshJobFromTheOffer) {
  LinkOffer o = upload("notes.txt");
  // The ticket gives no size, so the job has to take the 11 bytes of notes.txt, both in its ticket
  // and in its driven part.
  o.ticket.size = 0;
  o.replace_existing = true;
  o.ticket.host = "Files.Example.COM";
  o.again = "https://files.example.com/send/abc";
  o.receive = Receive{};
  o.receive->stage = "sending";
  o.receive->send.branding.logo = "data:image/png;base64,AAAA";
  o.receive->send.branding.logo_dark = "data:image/png;base64,BBBB";
  o.receive->send.branding.company_name = "Example";
  const uint64_t id = add_offer(o);
  // Offers and jobs draw their ids from one counter. Read after the offer was added, this is the
  // id the job must get.
  const uint64_t next = state_->next_id;
  EXPECT_EQ(to_job(id), std::nullopt);
  ASSERT_EQ(jobs().size(), 1u);
  const Job job = jobs()[0];
  EXPECT_EQ(job.id, next);
  EXPECT_EQ(state_->next_id, next + 1);
  EXPECT_EQ(job.ticket.size, 11u);
  EXPECT_EQ(job.driven.size, 11u);
  EXPECT_EQ(job.local, at("notes.txt"));
  // The test's own `o` never received the text that add_offer filled into the listed copy, so the
  // expected text is built from the id.
  EXPECT_EQ(job.ticket_text, o.ticket_text.empty() ? "tl2:offer-" + std::to_string(id) : o.ticket_text);
  // The replace list names the file as the ticket does, report.pdf, and not the local notes.txt.
  EXPECT_EQ(job.replace, std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(job.again, std::nullopt);
  // The address has "send" as its first segment, so it becomes the fallback page and `again` stays
  // empty. The second offer below has "t" there and gets the opposite.
  EXPECT_EQ(job.fallback_page, o.again);
  ASSERT_TRUE(job.driven.receive);
  // Both logo images are dropped from the job's copy of the page, while the rest of the branding,
  // such as the company name, stays.
  EXPECT_EQ(job.driven.receive->send.branding.logo, "");
  EXPECT_EQ(job.driven.receive->send.branding.logo_dark, "");
  EXPECT_EQ(job.driven.receive->send.branding.company_name, "Example");
  EXPECT_EQ(job.driven.state, JobState::Running);
  EXPECT_TRUE(job.run);
  EXPECT_GT(job.started_at, 0u);
  EXPECT_EQ(job.driven.done, 0u);
  EXPECT_EQ(started(), std::vector<uint64_t>{job.id});

  // The host once, in lower case; an address elsewhere becomes the job's `again`.
  LinkOffer second = download();
  second.ticket.host = "FILES.example.com";
  second.again = "https://files.example.com/t/abc";
  EXPECT_EQ(to_job(add_offer(second)), std::nullopt);
  // The two offers spell the host in different capitals, yet the list holds a single entry.
  EXPECT_EQ(state_->settings.known_hosts, std::vector<std::string>{"files.example.com"});
  EXPECT_EQ(jobs()[1].again, second.again);
  EXPECT_EQ(jobs()[1].fallback_page, std::nullopt);
}

TEST_F(OfferStartTest, TheParallelLimitQueuesUnlessStartingNow) {
  Job busy;
  busy.id = 50;
  busy.driven.state = JobState::Running;
  add_job(busy);
  // One job already runs and the limit is 0, so there is no room for another. The new job is added
  // all the same, but without a run handle, and its ticket gets a "queued" outcome with 0 bytes.
  set_settings([](Settings& s) { s.parallel = 0; });
  const uint64_t queued = add_offer(download());
  EXPECT_EQ(to_job(queued), std::nullopt);
  ASSERT_EQ(jobs().size(), 2u);
  EXPECT_EQ(jobs()[1].driven.state, JobState::Queued);
  EXPECT_FALSE(jobs()[1].run);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"tl2:offer-" + std::to_string(queued) + " queued 0"});
  EXPECT_TRUE(started().empty());

  // The limit is still 0 and the first job still runs: this mode passes over the limit for the new
  // job.
  set_settings([](Settings& s) { s.start_mode = StartMode::Now; });
  const uint64_t now = add_offer(download());
  EXPECT_EQ(to_job(now), std::nullopt);
  ASSERT_EQ(jobs().size(), 3u);
  EXPECT_EQ(jobs()[2].driven.state, JobState::Running);
  const std::vector<uint64_t> ran = started();
  EXPECT_NE(std::find(ran.begin(), ran.end(), jobs()[2].id), ran.end());
  // Still only the outcome of the queued job, because starting a job reports none.
  EXPECT_EQ(outcomes().size(), 1u);
}

TEST_F(OfferStartTest, AnIdenticalServerCopyEndsAsSkipped) {
  LinkOffer o = download();
  // The flag alone decides. A finished job is added without ever reaching the runner, and its
  // outcome reports the ticket's 4096 bytes as skipped.
  o.identical = true;
  const uint64_t id = add_offer(o);
  EXPECT_EQ(to_job(id), std::nullopt);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].driven.state, JobState::Done);
  EXPECT_FALSE(jobs()[0].run);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(outcomes(), std::vector<std::string>{"tl2:offer-" + std::to_string(id) + " skipped 4096"});
}

// An empty answer means the job is rebuilt in place, and then `done` is what it must show. With an
// answer the old job must stay equal in every field. `holds_run` gives the old job a run handle,
// separately from its state.
struct ContinueCase {
  const char* name;
  JobState state;
  bool holds_run;
  bool folder;
  bool offer_again;
  std::optional<std::string> answer;
  uint64_t done;  // the rebuilt job's
};

TEST_F(OfferStartTest, ALinkContinuesItsJobInPlaceUnlessItRuns) {
  write_file(dir_ / "up/a.txt", 3);
  // Both refusing rows hold a run handle, one of them in a paused job, so the state alone does not
  // tell whether a job may be continued. The failed folder upload starts again at 0, while the
  // file downloads that are continued keep their 100.
  const std::vector<ContinueCase> cases = {
      {"a paused file keeps done", JobState::Paused, false, false, true, std::nullopt, 100},
      {"a failed folder upload starts over", JobState::Failed, false, true, true, std::nullopt, 0},
      {"a queued job without a run", JobState::Queued, false, false, true, std::nullopt, 100},
      {"no again keeps the job's own", JobState::Paused, false, false, false, std::nullopt, 100},
      {"a running job refuses", JobState::Running, true, false, true, std::string(kAlreadyRunningSentence), 100},
      {"a paused job that still holds its run refuses", JobState::Paused, true, false, true,
       std::string(kAlreadyRunningSentence), 100},
  };
  for (const ContinueCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(state_->lock);
      // The checks below go by position, so the jobs of the row before must be gone.
      state_->jobs.clear();
    }
    Job first;
    first.id = 70;
    Job old;
    old.id = 71;
    old.driven.state = c.state;
    old.driven.done = 100;
    old.driven.carried_bps = 5;
    old.lanes = 4;
    old.keep = {"k"};
    old.replace = {"r"};
    old.again = "https://files.example.com/t/old";
    old.message = "stopped";
    // Stands for a worker that has not let go of the job yet; a second run beside it would work on
    // the same job.
    if (c.holds_run) old.run = std::make_shared<RunHandle>();
    Job last;
    last.id = 72;
    // The old job is placed between two others, so a rebuild that removed it and appended a new
    // one would show at index 1. The loop adds copies, which leaves `old` usable for the
    // comparison.
    for (Job j : {first, old, last}) add_job(j);
    LinkOffer o = c.folder ? folder_upload({"up"}) : download();
    o.continues = 71;
    if (c.offer_again) o.again = "https://files.example.com/t/new";
    const uint64_t id = add_offer(o);
    EXPECT_EQ(to_job(id), c.answer);
    const std::vector<Job> now = jobs();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].id, 71u);
    // A refusal also keeps the offer in the list, so it can be started again later.
    if (c.answer) {
      EXPECT_EQ(now[1], old);
      EXPECT_TRUE(offer(id));
      continue;
    }
    EXPECT_FALSE(offer(id));
    EXPECT_EQ(now[1].driven.done, c.done);
    // From here on: the lanes, the keep and replace lists and the carried rate survive from the
    // old job, the ticket text comes from the new offer, and the old message is cleared. The
    // `again` address changes only when the offer brings one.
    EXPECT_EQ(now[1].driven.carried_bps, 5u);
    EXPECT_EQ(now[1].lanes, 4);
    EXPECT_EQ(now[1].keep, old.keep);
    EXPECT_EQ(now[1].replace, old.replace);
    EXPECT_EQ(now[1].again, c.offer_again ? o.again : old.again);
    EXPECT_EQ(now[1].message, std::nullopt);
    EXPECT_EQ(now[1].ticket_text, o.ticket_text.empty() ? "tl2:offer-" + std::to_string(id) : o.ticket_text);
    EXPECT_EQ(now[1].driven.state, JobState::Running);
  }
  // A job that is gone: a new one.
  LinkOffer gone = download();
  gone.continues = 999;
  // The offer takes the next id when it is added and the job takes the one after it, hence the +
  // 1.
  const uint64_t next = state_->next_id + 1;
  EXPECT_EQ(to_job(add_offer(gone)), std::nullopt);
  // The three jobs of the last row are still there, and the new one is appended behind them.
  ASSERT_EQ(jobs().size(), 4u);
  EXPECT_EQ(jobs()[3].id, next);
}

TEST_F(OfferStartTest, ReplaceMakesTheJobWithoutACheck) {
  set_settings([](Settings& s) { s.if_exists = IfExists::Replace; });
  LinkOffer o = download();
  // Fills `existing` from the disk before the offer is added, since add_offer does not look at the
  // destination itself. Without it the setting under test would have nothing to decide.
  check_offer_destination(o);
  ASSERT_EQ(o.existing, OfferExisting::File);
  EXPECT_EQ(start_offer(*state_, add_offer(o)), std::nullopt);
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(checks().empty());
}

TEST_F(OfferStartTest, StartTwiceWhileCheckingLeavesOneCheck) {
  set_settings([](Settings& s) { s.if_exists = IfExists::Compare; });
  LinkOffer o = download();
  check_offer_destination(o);
  const uint64_t id = add_offer(o);
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  // The second start finds the check under way and is accepted without launching another one.
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  const std::string compared = at("dl/report.pdf");
  EXPECT_EQ(checks(), std::vector<std::string>{"compare " + std::to_string(id) + " tl2:offer-" +
                                               std::to_string(id) + " " + compared});
  const LinkOffer now = offer(id).value();
  // The recorded check never answers, so the offer stays in the state between question and answer:
  // starting, checking, and with no job yet.
  EXPECT_TRUE(now.starting);
  EXPECT_EQ(now.compare, OfferCompare::Checking);
  struct stat st {};
  ASSERT_EQ(::stat(compared.c_str(), &st), 0);
  // The clash pairs the local 9 bytes and modification time in whole seconds with the 4096 bytes
  // the ticket names. The last two fields stay empty because no answer from the server came in.
  EXPECT_EQ(now.clash, (FileClash{"report.pdf", 9, static_cast<uint64_t>(st.st_mtim.tv_sec), 4096, std::nullopt,
                                  std::nullopt}));
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(published(), 2);
}

TEST_F(OfferStartTest, AskFetchesTheServersCopyThenASecondStartUpdates) {
  LinkOffer o = download();
  // Nothing changes the settings here, so this is the default way of treating an existing file.
  check_offer_destination(o);
  const uint64_t id = add_offer(o);
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  EXPECT_EQ(checks().size(), 1u);
  EXPECT_TRUE(checks()[0].starts_with("ask "));
  // The offer now waits for the user: compare is at Ask and `starting` is false, unlike during a
  // comparison.
  EXPECT_EQ(offer(id)->compare, OfferCompare::Ask);
  EXPECT_FALSE(offer(id)->starting);
  // Starting again while the question is open counts as the answer. The job is made and no second
  // check is sent.
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(checks().size(), 1u);
}

TEST_F(OfferStartTest, AReceivePageIsRefusedInOrderThenAsksForItsTicket) {
  std::vector<std::string> asked;
  // This hook runs on a released thread and writes to a local vector without a lock, so the
  // threads must be joined before `asked` is read or goes out of scope.
  state_->hooks.request_receive_ticket = [&](std::shared_ptr<AppState> owner, LinkOffer copy, Receive page,
                                             std::string token) {
    asked.push_back(std::to_string(copy.id) + " " + page.stage + " " + token + (owner ? " owned" : ""));
  };
  LinkOffer ready = folder_upload({"notes.txt"});
  ready.receive = Receive{};
  ready.receive->stage = std::string(kReceiveReady);
  ready.receive->upload_token = "token-1";
  // Each row breaks its own condition and every later one: the earliest answers.
  const struct {
    const char* name;
    // Row n breaks condition n and those after it. Row 2, for instance, has no items, two problems
    // and no token, and must answer about the items. Swapping two checks in start_offer makes at
    // least one row answer with the wrong sentence.
    int breaks;  // conditions broken from this one on
    std::optional<std::string> answer;
  } cases[] = {
      {"opening", 0, "Still opening this link. One moment."},
      {"starting", 1, std::nullopt},
      {"no items", 2, "Choose files or folders to send first."},
      {"problems", 3, "Too many files."},
      {"no upload token", 4,
       "This send can no longer be started here. Open the link again in your browser and choose Tarlume Desktop."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkOffer o = ready;
    if (c.breaks <= 0) o.receive->stage = std::string(kReceiveOpening);
    // Tested with == and not <=, since the stage holds one value at a time and row 0 needs
    // "opening".
    if (c.breaks == 1) o.receive->stage = std::string(kReceiveStarting);
    if (c.breaks <= 2) o.items.clear();
    // Only the first of several problems is given as the answer.
    if (c.breaks <= 3) o.receive->problems = {"Too many files.", "Too large."};
    if (c.breaks <= 4) o.receive->upload_token.reset();
    const uint64_t id = add_offer(o);
    const LinkOffer before = offer(id).value();
    EXPECT_EQ(start_offer(*state_, id), c.answer);
    EXPECT_EQ(offer(id), before);
  }
  EXPECT_EQ(published(), 0);
  const uint64_t id = add_offer(ready);
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  // The first start has moved the stage to starting, so this one is accepted quietly and no second
  // ticket is asked for.
  EXPECT_EQ(start_offer(*state_, id), std::nullopt);
  join_released_threads();
  // The page handed to the hook still says "ready" although the offer already says "starting": it
  // is a copy from before the change.
  EXPECT_EQ(asked, std::vector<std::string>{std::to_string(id) + " ready token-1 owned"});
  EXPECT_EQ(offer(id)->receive->stage, kReceiveStarting);
  EXPECT_TRUE(jobs().empty());
}

TEST_F(OfferStartTest, StageSetters) {
  LinkOffer page = folder_upload({"notes.txt"});
  page.receive = Receive{};
  page.receive->stage = std::string(kReceiveStarting);
  const uint64_t offer_id = add_offer(page);
  const uint64_t plain_id = add_offer(download());
  set_offer_stage(*state_, offer_id, kReceiveReady);
  // An offer without a page must not get one through this call, but the publish still happens,
  // which makes two.
  set_offer_stage(*state_, plain_id, kReceiveReady);
  EXPECT_EQ(offer(offer_id)->receive->stage, kReceiveReady);
  EXPECT_FALSE(offer(plain_id)->receive);
  EXPECT_EQ(published(), 2);

  Job sent;
  sent.id = 40;
  sent.driven.receive = Receive{};
  sent.driven.receive->stage = std::string(kReceiveFinishing);
  sent.driven.receive->receipt = Receipt{};
  Job plain;
  plain.id = 41;
  add_job(sent);
  add_job(plain);
  Receipt receipt;
  receipt.submission_id = "s-1";
  receipt.bytes = 11;
  // An empty receipt means "leave it": the one the job already has must remain.
  set_receive_stage(*state_, 40, std::nullopt, kReceiveScanning, std::nullopt);
  EXPECT_EQ(jobs()[0].driven.receive->receipt, Receipt{});
  set_receive_stage(*state_, 40, receipt, kReceiveDone, "Delivered.");
  // A job without a page takes the message and nothing else.
  set_receive_stage(*state_, 41, receipt, kReceiveDone, "Delivered.");
  set_receive_stage(*state_, 999, receipt, kReceiveDone, std::nullopt);
  EXPECT_EQ(jobs()[0].driven.receive->stage, kReceiveDone);
  EXPECT_EQ(jobs()[0].driven.receive->receipt, receipt);
  EXPECT_EQ(jobs()[0].message, "Delivered.");
  EXPECT_FALSE(jobs()[1].driven.receive);
  EXPECT_EQ(jobs()[1].message, "Delivered.");
  // The 2 publishes from the offers plus 4 calls here make 6, the call for the unknown id 999
  // included.
  EXPECT_EQ(published(), 6);
}

TEST_F(OfferStartTest, TwoStartsOnOneOfferMakeOneJob) {
  // Whether the two starts really overlap depends on scheduling, so the race is tried many times.
  constexpr int kRounds = 1000;
  // The other Start may hold the lock while one publishes.
  state_->publisher = nullptr;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t id = add_offer(download());
    // The gate holds both threads until each has arrived, which brings the two calls as close
    // together as possible.
    test::Gate gate;
    std::array<std::optional<std::string>, 2> answers;
    std::vector<Thread<void>> threads;
    // Each thread writes only its own answer, and both are joined before the answers are read.
    for (auto& answer : answers) {
      threads.push_back(spawn_thread("tarlume-start", [&] {
                          (void)gate.pass();
                          answer = start_offer(*state_, id);
                        }).value());
    }
    ASSERT_TRUE(gate.wait_arrived(2));
    gate.open();
    for (Thread<void>& t : threads) ASSERT_TRUE(t.join());
    // Nothing clears the jobs between rounds, so the list must grow by exactly one each time.
    ASSERT_EQ(jobs().size(), static_cast<size_t>(round + 1)) << round;
    // An empty answer marks the winner. If the first thread won, answers[1] must be the sentence
    // for an offer that is gone; otherwise answers[0] must be. Two winners or two losers fail one
    // of the two checks.
    const bool first_won = !answers[0];
    ASSERT_EQ(answers[first_won ? 1 : 0], std::optional<std::string>(kOfferGoneSentence)) << round;
    ASSERT_EQ(answers[first_won ? 0 : 1], std::nullopt) << round;
  }
}

}  // namespace
}  // namespace tarlume
