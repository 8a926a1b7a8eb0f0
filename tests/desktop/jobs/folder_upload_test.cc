/*
 * Checks how an upload settles, before it sends, which files the server already has: they are
 * sent, replaced, put aside, kept or given a transfer of their own. A fixture test scripts the
 * loopback peer's answers, adds a job and runs upload_job through plan(), then compares the
 * returned paths with a copy of the stored job. A returned list names the files this run leaves
 * out, and an empty one leaves out none; nullopt means this run has nothing to send, because the
 * job is done, paused or failed. Answers and job fields must be set before plan(), and the state's
 * lock released. Further tests cover the question's wording and the file listings that the plan
 * rests on.
 */
#include "desktop/jobs/folder_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/ticket_view.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/jobs/upload_fixture.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {
namespace fs = std::filesystem;
using testpeer::ScriptedReply;
using Paths = std::vector<std::string>;

// {"path": p, "bytes": b} entries, with `extra` members added to each.
std::string clashes_body(const Paths& paths, const std::string& extra = R"("bytes":3,"modifiedAt":"2026-01-01T00:00:00Z")") {
  std::string body = R"({"clashes":[)";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) body += ",";
    // The path goes in unescaped, so it must hold no quote or backslash. With an empty `extra` the
    // entry is the path alone; otherwise the comma before `extra` is added here, so callers pass
    // it without one.
    body += R"({"path":")" + paths[i] + R"(")";
    if (!extra.empty()) body += "," + extra;
    body += "}";
  }
  return body + "]}";
}

// Keeps the job's order, so a comparison with a list checks the order of the files as well as
// their names.
Paths file_paths(const Job& job) {
  Paths out;
  for (const PlannedFile& f : job.files) out.push_back(f.path);
  return out;
}

Paths clash_paths(const Job& job) {
  Paths out;
  for (const FileClash& c : job.clashes) out.push_back(c.path);
  return out;
}

// Gives each test a folder of five small files, a.txt to e.txt, whose upload paths are in five_ in
// that order: five_[2] is "Photos/c.txt".
class FolderUploadTest : public test::UploadPeerTest {
 protected:
  void SetUp() override {
    UploadPeerTest::SetUp();
    // Each file is three bytes long, which is why the clashes below report 3 bytes and why leaving
    // files out changes file_count by one apiece from five.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) five_.push_back(add_file(name, 3));
  }
  // Runs the planning on the test's own thread, so the job is settled when it returns and can be
  // read without waiting.
  std::optional<Paths> plan(uint64_t id) { return upload_job(*state_, id, peer_ticket(), clock_.clock()); }

  Paths five_;
};

TEST_F(FolderUploadTest, NoClashLeavesNothingOutAndThePhaseAsItIs) {
  const uint64_t id = add_job();
  // An empty list, not nullopt: the run goes on and leaves out nothing. No outcome is recorded, as
  // the job has not ended.
  EXPECT_EQ(plan(id), Paths{});
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Running);
  EXPECT_EQ(j.driven.phase, "Looking for files already on the server");
  EXPECT_EQ(outcomes(), Paths{});
}

TEST_F(FolderUploadTest, AskModePutsTwoClashesAsideAndSendsTheRest) {
  // b.txt and d.txt clash. They are returned as left out, kept in `later` and listed as the
  // question, and the run goes on with the other three: file_count is 5 - 2 = 3.
  clash_api_.clashes().set({{200, clashes_body({five_[1], five_[3]})}});
  const uint64_t id = add_job();
  EXPECT_EQ(plan(id), (Paths{five_[1], five_[3]}));
  const Job j = job(id);
  EXPECT_EQ(outcomes(), Paths{outcome("deferred", 0)});
  EXPECT_EQ(j.later, (Paths{five_[1], five_[3]}));
  ASSERT_EQ(clash_paths(j), (Paths{five_[1], five_[3]}));
  EXPECT_EQ(j.clashes[0].local_bytes, 3U);
  EXPECT_EQ(j.clashes[0].remote_bytes, 3U);
  EXPECT_EQ(j.clashes[0].remote_modified, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(j.comparing);
  // The first run has only been planned; first_done would turn the next plan into a replacing run,
  // as in the tests further down.
  EXPECT_FALSE(j.first_done);
  EXPECT_EQ(j.file_count, 3U);
  EXPECT_EQ(file_paths(j), (Paths{five_[0], five_[2], five_[4]}));
  EXPECT_EQ(j.driven.state, JobState::Running);
  // The first ask is the cheap one.
  const auto seen = clash_api_.clashes().seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_NE(seen[0].body.find(R"("checksum":false)"), std::string::npos) << seen[0].body;
}

TEST_F(FolderUploadTest, CompareModePutsAsideWithoutAQuestionYet) {
  state_->settings.if_exists = IfExists::Compare;
  clash_api_.clashes().set({{200, clashes_body({five_[0], five_[4]})}});
  const uint64_t id = add_job();
  EXPECT_EQ(plan(id), (Paths{five_[0], five_[4]}));
  const Job j = job(id);
  // The two files are put aside as in Ask mode, but there is nothing to ask until their contents
  // are compared. `comparing` marks that wait, and `clashes` stays empty.
  EXPECT_TRUE(j.comparing);
  EXPECT_TRUE(j.clashes.empty());
  EXPECT_EQ(j.later, (Paths{five_[0], five_[4]}));
}

TEST_F(FolderUploadTest, EveryFileClashingPausesWithTheQuestion) {
  clash_api_.clashes().set({{200, clashes_body(five_)}});
  const uint64_t id = add_job();
  // With all five put aside there is nothing left to send, so the job does not start: it pauses
  // with the question and gives up its run, and the outcome is "waiting", not "deferred".
  EXPECT_EQ(plan(id), std::nullopt);
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Paused);
  EXPECT_EQ(j.message, "The server already has files with 5 of these names. Replace them, or keep the server's?");
  EXPECT_EQ(clash_paths(j), five_);
  EXPECT_EQ(j.run, nullptr);
  EXPECT_EQ(outcomes(), Paths{outcome("waiting", 0)});
}

TEST_F(FolderUploadTest, AFolderWhereAFileWouldGoFailsTheJob) {
  // An entry marked as a folder cannot be replaced by a file, so no question would help. The job
  // fails with the path to rename, although the other four files have no clash.
  clash_api_.clashes().set({{200, R"({"clashes":[{"path":")" + five_[2] + R"(","folder":true}]})"}});
  const uint64_t id = add_job();
  EXPECT_EQ(plan(id), std::nullopt);
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Failed);
  EXPECT_EQ(j.message, "The server has a folder named Photos/c.txt where one of your files would go. Rename yours, "
                       "then choose Retry.");
}

TEST(FolderUploadQuestion, ByCountReasonAndMode) {
  const auto clashes = [](size_t n, std::optional<std::string> reason) {
    std::vector<FileClash> out(n);
    // Only the last clash carries the reason, so a wording that looked just at the first would
    // miss it in the cases with more than one file.
    out.back().checksum_unavailable = std::move(reason);
    return out;
  };
  // The shared end of the sentences that give a reason; each case supplies the text up to "is" or
  // "are".
  const std::string tail = " identical. Send yours and replace, or keep the server's?";
  // A reason decides the sentence before the mode does: with one, the text never claims that the
  // files differ, whatever `compare` says. Without one, `compare` adds "different". One file gives
  // the singular, and "busy" and "unavailable" share a sentence.
  const struct {
    size_t n;
    std::optional<std::string> reason;
    bool compare;
    std::string question;
  } cases[] = {
      {1, std::nullopt, false, "The server already has a file with this name. Replace it, or keep the server's?"},
      {3, std::nullopt, false, "The server already has files with 3 of these names. Replace them, or keep the server's?"},
      {1, std::nullopt, true, "The server already has a different file with this name. Replace it, or keep the server's?"},
      {3, std::nullopt, true,
       "The server already has different files with 3 of these names. Replace them, or keep the server's?"},
      {1, "disabled", false, "This server has file comparison turned off, so Tarlume cannot tell whether this file is" + tail},
      {3, "disabled", true, "This server has file comparison turned off, so Tarlume cannot tell whether these 3 files are" + tail},
      {1, "notStored", false,
       "The server does not have the needed checksums and is not set to create them, so Tarlume cannot tell whether this "
       "file is" + tail},
      {2, "notStored", false,
       "The server does not have the needed checksums and is not set to create them, so Tarlume cannot tell whether these "
       "2 files are" + tail},
      {1, "busy", false, "The server could not create the needed checksums, so Tarlume cannot tell whether this file is" + tail},
      {4, "unavailable", true,
       "The server could not create the needed checksums, so Tarlume cannot tell whether these 4 files are" + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_clash_question(clashes(c.n, c.reason), c.compare), c.question) << c.n << c.reason.value_or("-");
  }
  EXPECT_EQ(own_transfers_note(1), "The file it replaces went as its own transfer, so only what changed was sent.");
  EXPECT_EQ(own_transfers_note(2), "The 2 files it replaces went as their own transfers, so only what changed was sent.");
}

TEST_F(FolderUploadTest, ReplaceModePutsNothingAsideAndKeepsWhatIsKept) {
  state_->settings.if_exists = IfExists::Replace;
  clash_api_.clashes().set({{200, clashes_body({five_[0], five_[1]})}});
  // The second argument is the job's list of kept paths, as if the user had already chosen the
  // server's b.txt.
  const uint64_t id = add_job({}, {five_[1]});
  // Both a.txt and b.txt clash, but only the kept one is left out. a.txt goes with the rest, so
  // file_count is 4, and the request to replace names a.txt alone: a kept file must never be in
  // it.
  EXPECT_EQ(plan(id), Paths{five_[1]});
  const Job j = job(id);
  EXPECT_TRUE(j.later.empty());
  EXPECT_TRUE(j.clashes.empty());
  EXPECT_EQ(j.keep, Paths{five_[1]});
  EXPECT_EQ(j.file_count, 4U);
  const auto replaced = clash_api_.replace().seen();
  ASSERT_EQ(replaced.size(), 1U);
  EXPECT_EQ(replaced[0].body, R"({"lane":7,"paths":[")" + five_[0] + R"("]})");
  EXPECT_EQ(outcomes(), Paths{});
}

TEST_F(FolderUploadTest, OneRefusedReplacementOfThreeIsKeptAndSkipped) {
  state_->settings.if_exists = IfExists::Replace;
  clash_api_.clashes().set({{200, clashes_body({five_[0], five_[1], five_[2]})}});
  // All at once refused, then each alone: the second refused.
  const std::string refusal = R"({"error":{"code":"forbidden","message":"not yours"}})";
  // Four answers for four requests: the three paths together are refused, then a.txt passes, b.txt
  // is refused and c.txt passes. One forbidden file thus does not stop the others.
  clash_api_.replace().set({{403, refusal}, {200, R"({"replacing":1})"}, {403, refusal}, {200, R"({"replacing":1})"}});
  const uint64_t id = add_job();
  EXPECT_EQ(plan(id), Paths{five_[1]});
  const Job j = job(id);
  // The refused file ends up both kept and not_allowed: the first leaves it out of the transfer,
  // the second records that the server refused it.
  EXPECT_EQ(j.keep, Paths{five_[1]});
  EXPECT_EQ(j.not_allowed, Paths{five_[1]});
  EXPECT_EQ(j.file_count, 4U);
  EXPECT_EQ(clash_api_.replace().seen().size(), 4U);
}

TEST_F(FolderUploadTest, EveryFileIdenticalInCompareModeEndsDoneAndSkipped) {
  state_->settings.if_exists = IfExists::Compare;
  // The checksum of three x characters, the content the fixture gives a file of three bytes, so
  // the server's answer matches what is on disk.
  const std::string b3 = "\"checksum\":\"" + test::b3_hex(test::bytes_of("xxx")) + "\"";
  // The first answer without checksums, one file still arriving at 50%; then all with.
  std::string arriving = clashes_body(five_);
  const std::string half = R"("arriving":{"done":5,"total":10,"startedAt":"2026-01-01T00:00:00Z"},)";
  // insert goes before the first "bytes" only, so a.txt alone is still arriving, at 5 of 10. The
  // plan has to wait and ask again.
  arriving.insert(arriving.find(R"("bytes")"), half);
  clash_api_.clashes().set({{200, arriving}, {200, clashes_body(five_, "\"bytes\":3," + b3)}});
  const uint64_t id = add_job();
  EXPECT_EQ(plan(id), std::nullopt);
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Done);
  EXPECT_EQ(j.verified, true);
  EXPECT_EQ(j.same, five_);
  // Nothing was sent, yet done equals the full size, so that the finished job shows as complete.
  // The outcome "skipped" carries the same size.
  EXPECT_EQ(j.driven.done, j.ticket.size);
  EXPECT_EQ(j.message, std::nullopt);
  EXPECT_EQ(outcomes(), Paths{outcome("skipped", j.ticket.size)});
  const Paths seen = phases();
  // The waiting text is gone from the job by now, so it is looked for among the phases recorded on
  // the way.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Waiting for the same file from another upload: 50%"), seen.end());
}

TEST_F(FolderUploadTest, AnArrivalWithoutATotalShowsNoPercentage) {
  state_->settings.if_exists = IfExists::Compare;
  std::string arriving = clashes_body(five_);
  // With a total of null there is nothing to divide by, so the text must leave the percentage out.
  arriving.insert(arriving.find(R"("bytes")"), R"("arriving":{"done":5,"total":null},)");
  // The second answer has no checksums and no reason for it, so the files count as different: the
  // job asks about all five and does not skip them.
  clash_api_.clashes().set({{200, arriving}, {200, clashes_body(five_)}});
  const uint64_t id = add_job();
  EXPECT_EQ(plan(id), std::nullopt);
  const Paths seen = phases();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Waiting for the same file from another upload"), seen.end());
  EXPECT_EQ(job(id).message,
            "The server already has different files with 5 of these names. Replace them, or keep the server's?");
}

// Entries the server was not asked about, a path that climbs out of the chosen folder,
// a second entry of one path and more entries than files change nothing but the one
// real clash.
TEST_F(FolderUploadTest, ServerEntriesOnlyCountForTheFilesAskedAbout) {
  const fs::path outside = dir_.path() / "secret.key";
  // This file really exists, so an entry that leads to it could not be dropped merely for want of
  // a file there.
  test::write_text(outside, "key");
  // Ten entries for five files. Only Photos/c.txt was asked about, and it comes twice, so it must
  // count once: the lists below hold it a single time.
  const Paths forged = {five_[2], "Photos/../secret.key", "Photos/x/../../secret.key", "Other/a.txt", five_[2],
                        "Photos/zz1", "Photos/zz2", "Photos/zz3", "Photos/zz4", "Photos/zz5"};
  // Both modes matter, as each uses the server's paths differently: Ask stores them in the job,
  // Replace sends them back in a request.
  for (const IfExists mode : {IfExists::Ask, IfExists::Replace}) {
    SCOPED_TRACE(static_cast<int>(mode));
    state_->settings.if_exists = mode;
    clash_api_.clashes().set({{200, clashes_body(forged)}});
    const uint64_t id = add_job();
    const std::optional<Paths> skip = plan(id);
    const Job j = job(id);
    if (mode == IfExists::Ask) {
      EXPECT_EQ(skip, Paths{five_[2]});
      EXPECT_EQ(j.later, Paths{five_[2]});
      EXPECT_EQ(clash_paths(j), Paths{five_[2]});
    } else {
      EXPECT_EQ(skip, Paths{});
      const auto replaced = clash_api_.replace().seen();
      ASSERT_FALSE(replaced.empty());
      // The last request is this pass's own. It must name the one real path, without the repeat
      // and without the invented ones.
      EXPECT_EQ(replaced.back().body, R"({"lane":7,"paths":[")" + five_[2] + R"("]})");
    }
    if (mode == IfExists::Ask) {
      EXPECT_EQ(j.file_count, 4U);
    }
  }
  EXPECT_TRUE(single_api_.single().seen().empty());
}

TEST_F(FolderUploadTest, ReplacingRunSendsOnlyTheFilesToReplace) {
  const uint64_t id = add_job();
  {
    // The job is changed in place under the lock, and the block ends before plan(), which works on
    // the same state.
    const std::lock_guard lock(state_->lock);
    Job* j = find_job(*state_, id);
    // A later run over the same job: the first one is over, two files were put aside, and the user
    // chose to replace both.
    j->first_done = true;
    j->later = {five_[1], five_[3]};
    // The order is reversed on purpose: the request below still names b.txt before d.txt, so it
    // does not follow the order of the choice.
    j->replace = {five_[3], five_[1]};
  }
  // The list is turned round in a replacing run: it leaves out everything that is not being
  // replaced, so that a, c and e are not sent a second time. file_count is then 2.
  EXPECT_EQ(plan(id), (Paths{five_[0], five_[2], five_[4]}));
  const Job j = job(id);
  EXPECT_EQ(j.driven.phase, "Replacing 2 files");
  EXPECT_EQ(j.driven.done, 0U);
  EXPECT_EQ(j.file_count, 2U);
  const auto replaced = clash_api_.replace().seen();
  ASSERT_EQ(replaced.size(), 1U);
  EXPECT_EQ(replaced[0].body, R"({"lane":7,"paths":[")" + five_[1] + R"(",")" + five_[3] + R"("]})");
}

TEST_F(FolderUploadTest, ReplacingRunWithEveryReplacementRefusedEndsKept) {
  clash_api_.replace().set({{403, R"({"error":{"message":"no"}})"}});
  const uint64_t id = add_job();
  {
    const std::lock_guard lock(state_->lock);
    Job* j = find_job(*state_, id);
    j->first_done = true;
    j->later = {five_[1]};
    j->replace = {five_[1]};
  }
  // The only file to replace is refused, so nothing remains to send and the job ends as Done.
  EXPECT_EQ(plan(id), std::nullopt);
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Done);
  // The refused file moves from `later` to `keep` and `not_allowed`. Left in `later`, it would
  // still count as waiting for an answer.
  EXPECT_TRUE(j.later.empty());
  EXPECT_EQ(j.keep, Paths{five_[1]});
  EXPECT_EQ(j.not_allowed, Paths{five_[1]});
  // The job describes the whole upload again, all five files and the full size, and no longer just
  // the replacing run.
  EXPECT_EQ(j.file_count, 5U);
  EXPECT_EQ(j.driven.done, j.ticket.size);
  EXPECT_EQ(j.message, std::nullopt);
  EXPECT_EQ(j.run, nullptr);
  EXPECT_EQ(outcomes(), Paths{outcome("kept", 0)});
}

TEST(RelistJobFiles, KeepsFiveHundredAndCountsAll) {
  test::ScratchDir dir;
  const fs::path top = dir.path() / "many";
  fs::create_directories(top);
  // Counting from 1000 gives names of equal length, f1000 to f1999, so their order as text is also
  // their order as numbers. At two bytes each the contents make 2000 bytes.
  for (int i = 0; i < 1000; ++i) test::write_text(top / ("f" + std::to_string(1000 + i)), "ab");
  Job job;
  job.items = {top};
  relist_job_files(job, {});
  // Only the list kept in the job is cut at 500; the count and the sizes still cover all 1000
  // files.
  EXPECT_EQ(job.files.size(), 500U);
  EXPECT_EQ(job.file_count, 1000U);
  EXPECT_EQ(job.files.front().path, "many/f1000");
  EXPECT_EQ(job.ticket.size, job.driven.size);
  // The size to send is more than the files' contents, and lead_bytes is the difference:
  // everything beyond the 2000 bytes.
  EXPECT_EQ(job.lead_bytes, job.ticket.size - 2000);
  // The path to leave out is the first one, so the list has to start with the next file and the
  // count falls by one.
  relist_job_files(job, std::vector<std::string>{"many/f1000"});
  EXPECT_EQ(job.file_count, 999U);
  EXPECT_EQ(job.files.front().path, "many/f1001");
  // A listing that fails changes nothing.
  Job gone = job;
  gone.items = {dir.path() / "missing"};
  // The copy has good values from before; a failed listing must leave them and not set the count
  // to 0.
  relist_job_files(gone, {});
  EXPECT_EQ(gone.file_count, 999U);
}

// The listing made once and then cut down must equal a fresh walk that leaves the same paths out,
// byte for byte in the payload. Otherwise what is announced would not fit what is sent.
TEST(UploadListingWithout, MatchesASecondWalkOfTheFolders) {
  test::ScratchDir dir;
  const fs::path top = dir.path() / "top";
  fs::create_directories(top / "sub" / "deeper");
  // The names cover what is easy to get wrong when entries are cut from a text: quotes and
  // backslashes that need escapes, letters outside ASCII and nested folders. Sizes are 7 bytes
  // apart and start at 0, so the first file is empty.
  const Paths names = {"a.txt", "quote\"back\\slash.txt", "ünï.bin", "sub/b", "sub/deeper/c", "z"};
  for (size_t i = 0; i < names.size(); ++i) test::write_text(top / names[i], std::string(i * 7, 'q'));
  const std::vector<fs::path> one = {top};
  // Two files picked one by one, not through their folder, so they are listed without the "top/"
  // in front.
  const std::vector<fs::path> two = {top / "a.txt", top / "z"};
  // From nothing left out to everything left out; "top/not-listed" is in no listing and must
  // change nothing.
  const std::vector<Paths> drops = {{},
                                    {"top/a.txt"},
                                    {"top/quote\"back\\slash.txt", "top/sub/deeper/c"},
                                    {"top/ünï.bin", "top/not-listed"},
                                    {"top/a.txt", "top/quote\"back\\slash.txt", "top/ünï.bin", "top/sub/b",
                                     "top/sub/deeper/c", "top/z"}};
  for (const std::vector<fs::path>& items : {one, two}) {
    const Result<UploadListing> kept = list_upload(items);
    ASSERT_TRUE(kept.ok()) << kept.error().text();
    for (Paths drop : drops) {
      if (items.size() == 2) {
        // Drops the four characters of "top/": "top/a.txt" becomes "a.txt". The loop takes each
        // list by value, so the change does not reach the shared table.
        for (std::string& p : drop) p = p.substr(4);  // "a.txt", "z" are the entries' own names
      }
      const Result<TreeListing> walked = list_job_files(items, drop);
      ASSERT_TRUE(walked.ok());
      const TreeListing worked = upload_listing_without(*kept, drop);
      EXPECT_EQ(worked.payload, walked->payload) << items.size() << " " << drop.size();
      EXPECT_EQ(worked.files, walked->files);
      EXPECT_EQ(worked.folders, walked->folders);
    }
  }
}

// Large replaced files and the single-file tickets they may go as.
class SingleTicketTest : public test::UploadPeerTest {
 protected:
  // Replace mode settles clashes without a question, and "delta.folder" is the capability that
  // lets a replaced file ask for a ticket of its own. No files are made here, so a test's folder
  // holds just what it adds.
  void SetUp() override {
    UploadPeerTest::SetUp();
    state_->settings.if_exists = IfExists::Replace;
    peer_->set_capabilities({"ticket-https", "delta.folder"});
    // Opening a link makes the offer of its ticket, as the link router would.
    state_->hooks.offer_from_link = [](AppState& s, std::string_view link) {
      OfferFromLink out;
      Result<Ticket> t = Ticket::parse(link);
      // A text that is not a ticket gives a refusal and adds no offer, so the offers list shows
      // whether a ticket was accepted.
      if (!t.ok()) {
        out.refusal = t.error().text();
        return out;
      }
      LinkOffer offer;
      offer.ticket = ticket_view(*t);
      offer.ticket_text = canonical_ticket_text(*t);
      // Taken only once the ticket is parsed and then held for both the id and the append, so that
      // no other thread can take the same id.
      const std::lock_guard lock(s.lock);
      offer.id = s.next_id++;
      s.offers.push_back(offer);
      out.made = OfferMade{offer.id, false};
      return out;
    };
  }
  std::optional<Paths> plan(uint64_t id) { return upload_job(*state_, id, peer_ticket(), clock_.clock()); }
  // A reply body that issues a fitting ticket: one file, an upload, on this peer. The misfits
  // further down each change one of these.
  std::string issued(const std::string& name) const { return R"({"ticket":")" + peer_ticket(1, "upload", name) + "\"}"; }
  size_t version_requests() const {
    size_t n = 0;
    // The comparison counts as 1 or 0, so the sum is the number of version requests the peer has
    // had so far.
    for (const auto& r : peer_->requests()) n += r.target == "/api/v1/version";
    return n;
  }
  // Returns a copy, made under the lock, so a test can look through the jobs without holding it.
  std::vector<Job> jobs() {
    const std::lock_guard lock(state_->lock);
    return state_->jobs;
  }
};

TEST_F(SingleTicketTest, ALargeLastReplacedFileGoesAsItsOwnTransfer) {
  // 8 << 20 is 8388608 bytes, the smallest size these tests expect to go on its own. It is the
  // only file in the folder.
  const std::string big = add_file("big.bin", 8 << 20);
  clash_api_.clashes().set({{200, clashes_body({big})}});
  single_api_.single().set({{200, issued("in/big.bin")}});
  const uint64_t id = add_job();
  // Once the file has left for its own transfer the folder job has nothing to send, so it ends as
  // Done and its message says why.
  EXPECT_EQ(plan(id), std::nullopt);
  const Job j = job(id);
  EXPECT_EQ(j.driven.state, JobState::Done);
  EXPECT_EQ(j.message, "The file it replaces went as its own transfer, so only what changed was sent.");
  const std::vector<Job> all = jobs();
  ASSERT_EQ(all.size(), 2U);
  // The new job names the file by its own name, without the folder, and already has it marked for
  // replacement, so it will not ask again.
  EXPECT_EQ(all[1].replace, Paths{"big.bin"});
  EXPECT_EQ(all[1].local, folder() / "big.bin");
  // Only the new job was started; the folder job had ended by then.
  EXPECT_EQ(started(), std::vector<uint64_t>{all[1].id});
  const auto asked = single_api_.single().seen();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].body, R"({"lane":7,"path":")" + big + R"("})");
  EXPECT_EQ(version_requests(), 1U);
}

TEST_F(SingleTicketTest, SmallerFilesStayAndTheVersionIsAskedOncePerRun) {
  // One byte below the limit, 8388607: the file is replaced too, but within the folder's own
  // transfer.
  const std::string small = add_file("small.bin", (8 << 20) - 1);
  const std::string big1 = add_file("big1.bin", 8 << 20);
  const std::string big2 = add_file("big2.bin", 9 << 20);
  add_file("rest.txt", 3);
  clash_api_.clashes().set({{200, clashes_body({small, big1, big2})}});
  single_api_.single().set({{200, issued("in/big1.bin")}, {200, issued("in/big2.bin")}});
  const uint64_t id = add_job();
  // The two large files are left out of this run because they go as jobs of their own, which makes
  // three jobs with the folder's. The version is still asked once, not once per file.
  EXPECT_EQ(plan(id), (Paths{big1, big2}));
  EXPECT_EQ(single_api_.single().seen().size(), 2U);
  EXPECT_EQ(version_requests(), 1U);
  EXPECT_EQ(jobs().size(), 3U);
}

TEST_F(SingleTicketTest, ANotFoundEndsTheTriesAndAnIllFittingTicketIsNotOpened) {
  const std::string big1 = add_file("big1.bin", 8 << 20);
  const std::string big2 = add_file("big2.bin", 8 << 20);
  // `asked` is the number of ticket requests for two large files. 404 and 405 say that the server
  // has no such request, so the second file does not ask; after the other answers it still does.
  const struct {
    ScriptedReply reply;
    size_t asked;
  } cases[] = {
      {{404, R"({"error":{"code":"not_found"}})"}, 1},
      {{405, ""}, 1},
      {{503, ""}, 2},
      {{429, ""}, 2},
      {{426, R"({"error":{"minimumVersion":"9.0.0"}})"}, 2},
      // Issued, but for another server, as a download, as a folder upload.
      {{200, R"({"ticket":")" + peer_ticket(1, "upload", "in/x", "elsewhere.example.com") + "\"}"}, 2},
      {{200, R"({"ticket":")" + peer_ticket(1, "download", "in/x") + "\"}"}, 2},
      {{200, R"({"ticket":")" + peer_ticket(2, "upload", "in/x") + "\"}"}, 2},
      {{200, R"({"ticket":"not a ticket"})"}, 2},
  };
  for (const auto& c : cases) {
    // The status names the case in a failure; the four cases with 200 share one, and differ only
    // in the ticket.
    SCOPED_TRACE(c.reply.status);
    clash_api_.clashes().set({{200, clashes_body({big1, big2})}});
    // One scripted answer serves both files' requests, as the cases that expect two show.
    single_api_.single().set({c.reply});
    // The peer keeps its record across the cases, so each one counts from where the last ended.
    const size_t before = single_api_.single().seen().size();
    const uint64_t id = add_job();
    // Both files stay in the folder's transfer: a ticket that cannot be had or used costs only the
    // saving, never the upload.
    EXPECT_EQ(plan(id), Paths{});
    EXPECT_EQ(single_api_.single().seen().size() - before, c.asked);
    EXPECT_TRUE(job(id).same.empty());
  }
  {
    const std::lock_guard lock(state_->lock);
    // No case left an offer behind, so the issued tickets that did not fit had no effect on the
    // state.
    EXPECT_TRUE(state_->offers.empty());
  }
  // One folder job for each of the nine cases and none beside them, and nothing was started.
  EXPECT_EQ(jobs().size(), std::size(cases));
  EXPECT_EQ(started(), std::vector<uint64_t>{});
}

TEST_F(SingleTicketTest, WithoutDeltaFolderNothingIsAsked) {
  peer_->set_capabilities({"ticket-https"});
  // Large enough for a transfer of its own, so the missing capability is the only thing that holds
  // it back.
  const std::string big = add_file("big.bin", 8 << 20);
  add_file("rest.txt", 3);
  clash_api_.clashes().set({{200, clashes_body({big})}});
  const uint64_t id = add_job();
  EXPECT_EQ(plan(id), Paths{});
  EXPECT_TRUE(single_api_.single().seen().empty());
  // The capabilities are learned by asking for the version, so that one request is still made.
  EXPECT_EQ(version_requests(), 1U);
}

}  // namespace
}  // namespace tarlume
