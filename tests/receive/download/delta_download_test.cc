/*
 * Runs delta downloads against a loopback peer, from planning to the finished file. Planning
 * compares the local copy with the server's manifest and leaves a plan beside the part file; the
 * download then fills the part with the runs it can reuse and fetches the rest. Size and stamp tie
 * a plan to one version of the server's file, so the tests vary the stamp, the manifest's answers
 * and what is already on disk. What counts is how many bytes were reused, how many requests were
 * made and which files remain.
 */
#include "receive/download/delta_download.h"

#include <gtest/gtest.h>

#include "base/thread.h"
#include "engine/delta/delta_plan.h"
#include "engine/disk/part_file.h"
#include "tests/receive/download/ticket_download_support.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

using test::MiB;
namespace fs = std::filesystem;

constexpr int64_t kStamp = 1'700'000'000'123'456'789;

// A test works on one pair of files: source_ is what the server offers, basis_ the local copy.
// basis_ is also the download's target, so the old copy serves as the material for its own
// replacement.
class DeltaDownloadTest : public test::ContentPeerTest {
 protected:
  // The base goes first, because peer_ belongs to it and is used right after.
  void SetUp() override {
    ContentPeerTest::SetUp();
    peer_->set_capabilities({"ticket-https", "delta"});
    ticket_.s = test::kTicketSecret;
    ticket_.i = {7};
  }

  // The server's file and a local copy that differs from it in `changed` bytes at the
  // middle.
  void make_pair(uint64_t size, uint64_t changed) {
    // The copy starts out equal to the server's file, and bytes from another seed are written over
    // its middle. The length stays the same and nothing shifts. `changed` must be at most half of
    // `size`, or the copy would run past the end.
    source_ = serve("", size, 20, kStamp);
    basis_ = local_dir_ / "copy.bin";
    std::vector<uint8_t> bytes = test::read_file(source_);
    const std::vector<uint8_t> other = test::random_bytes(changed, 21);
    std::copy(other.begin(), other.end(), bytes.begin() + static_cast<std::ptrdiff_t>(size / 2));
    test::write_file(basis_, bytes);
  }

  // Each call gets a new pacer without a link rate, so the compare is never stopped as too slow.
  // The capture keeps its step lines out of the test's output.
  Result<DeltaPreparation> plan(const WaitClock& clock = WaitClock::system(), DeltaUse use = DeltaUse::AnyRoute) {
    StepPacer pacer;
    test::StderrCapture quiet;
    return ticket_plan_download_basis(client_, ticket_, basis_, std::nullopt, pacer, clock, use);
  }

  Ticket ticket_;
  fs::path source_;
  fs::path basis_;
};

TEST_F(DeltaDownloadTest, AChangedMebibyteIsAllThatIsFetchedAndTheReusedRunsComeFirst) {
  const uint64_t size = 64 * MiB;
  make_pair(size, MiB);
  const Result<DeltaPreparation> prepared = plan();
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  ASSERT_TRUE(prepared->list);
  EXPECT_EQ(prepared->list->size, size);
  // The changed mebibyte and the chunks it touches at both ends.
  EXPECT_GT(prepared->reused, size - 2 * MiB);
  EXPECT_LT(prepared->reused, size - MiB);
  const fs::path part = *part_path_for(basis_);
  // Read before the download starts, since the plan is gone from the disk by the time the part
  // file is looked at.
  const std::optional<Plan> written = plan_read(part, size, kStamp);
  ASSERT_TRUE(written);

  // Every content request waits until the part file has been looked at.
  content_.hold_after(0);
  DownloadOptions o;
  o.threads = 4;
  // On a thread of its own, because the download blocks at the closed gate while this test reads
  // the part file.
  Result<Thread<DownloadResult>> running =
      spawn_thread("tl-test-dl", [&] { return download({item("", size, basis_, kStamp)}, o); });
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(content_.gate().wait_for_waiting(1, 120'000));
  const std::vector<uint8_t> want = test::read_file(source_);
  const std::vector<uint8_t> early = test::read_file(part);
  // The part already has its full length, so a run lies at its final offset and the ranges still
  // to be fetched are gaps between runs.
  ASSERT_EQ(early.size(), size);
  for (const Reuse& r : written->runs) {
    const auto at = static_cast<std::ptrdiff_t>(r.at);
    const auto len = static_cast<std::ptrdiff_t>(r.len);
    EXPECT_TRUE(std::equal(early.begin() + at, early.begin() + at + len, want.begin() + at)) << r.at;
  }
  EXPECT_FALSE(test::exists(seed_path_for(part)));
  content_.gate().open();
  const Result<DownloadResult> r = running->join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Fetched and reused bytes add up to the file's size, and the peer's own count below must agree
  // with the first.
  EXPECT_EQ(*r, (DownloadResult{size - prepared->reused, true, prepared->reused}));
  EXPECT_EQ(content_.bytes_served(), size - prepared->reused);
  EXPECT_EQ(test::b3sum_file(basis_), test::b3sum_file(source_));
}

// A listing without "modified" leaves the HTTPS download no way to check a plan: one
// made anyway is removed unused and nothing counts as reused, and a preparation for an
// HTTPS-only job makes none.
TEST_F(DeltaDownloadTest, WithoutAListedStampNothingIsPreparedOrReused) {
  const uint64_t size = 16 * MiB;
  make_pair(size, MiB);
  const fs::path part = *part_path_for(basis_);
  const Result<DeltaPreparation> prepared = plan();
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  // There has to be a plan first, or the check that it was removed would pass with nothing to
  // remove.
  ASSERT_GT(prepared->reused, 0u);
  ASSERT_TRUE(test::exists(seed_path_for(part)));
  const Result<DownloadResult> r = download({item("", size, basis_, std::nullopt)});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (DownloadResult{size, true, 0}));
  EXPECT_EQ(content_.bytes_served(), size);
  EXPECT_FALSE(test::exists(seed_path_for(part)));

  // The listed stamp must equal the manifest's: a difference of one counts the same as no stamp at
  // all.
  const struct {
    const char* name;
    std::optional<int64_t> listed;
    bool planned;
  } cases[] = {
      {"no modified", std::nullopt, false},
      {"another stamp", kStamp + 1, false},
      {"the manifest's stamp", kStamp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The download above has replaced the copy with the server's file, so the pair needs its
    // difference back.
    make_pair(size, MiB);
    files_.set_listing({testpeer::PeerListed{"", size, c.listed}});
    const Result<DeltaPreparation> https = plan(WaitClock::system(), DeltaUse::HttpsOnly);
    ASSERT_TRUE(https.ok()) << https.error().text();
    EXPECT_EQ(https->reused > 0, c.planned);
    EXPECT_EQ(test::exists(seed_path_for(part)), c.planned);
    // Cleared so that the next case starts without a plan; fs::remove does not mind a file that is
    // not there.
    fs::remove(seed_path_for(part));
  }
}

TEST_F(DeltaDownloadTest, AServerReadingItsFileWithoutProgressIsGivenUpAfterThirtySeconds) {
  make_pair(16 * MiB, MiB);
  // The peer keeps answering that it has checked 10 of 100, with no end to it. Three lines of
  // checks further down the same setting is limited to 3 answers, after which the list is served.
  content_.set_manifest_checking(10, 100, std::numeric_limits<size_t>::max());
  test::FakeClock fake;
  const Result<DeltaPreparation> prepared = plan(fake.clock());
  // Giving up is not an error: the preparation succeeds with no list, and the file can still be
  // downloaded whole.
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  EXPECT_FALSE(prepared->list);
  EXPECT_EQ(prepared->reused, 0u);
  EXPECT_EQ(fake.slept_ns() / 1'000'000'000, 30u);
  // One request at once and one more after each of thirty waits of a second. The fake clock does
  // the sleeping, so none of it takes real time.
  EXPECT_EQ(state_.entries_for("/manifest").size(), 31u);
  EXPECT_FALSE(test::exists(seed_path_for(*part_path_for(basis_))));

  // A server that gets on is waited for, and its list then used.
  content_.set_manifest_checking(10, 100, 3);
  const Result<DeltaPreparation> later = plan(fake.clock());
  ASSERT_TRUE(later.ok()) << later.error().text();
  ASSERT_TRUE(later->list);
  EXPECT_GT(later->reused, 0u);
}

TEST_F(DeltaDownloadTest, WhatGivesNothingToReuseAndWhatFails) {
  struct Case {
    const char* name;
    uint64_t basis_size;
    bool capable;
    int manifest_status;
    size_t manifest_requests;
    std::string failure;  // empty: nothing to reuse
  };
  // The size limit is exact: one byte under 8 MiB asks nothing, 8 MiB does. A 404 or 405 means a
  // server without manifests and leaves nothing to reuse, while a 500 is a failure that reaches
  // the caller.
  const std::vector<Case> cases = {
      {"a basis under 8 MiB asks nothing", 8 * MiB - 1, true, 0, 0, ""},
      {"no delta capability, no manifest", 8 * MiB, false, 0, 0, ""},
      {"no manifest (404)", 8 * MiB, true, 404, 1, ""},
      {"no manifest (405)", 8 * MiB, true, 405, 1, ""},
      {"a failing server fails", 8 * MiB, true, 500, 1, client_.address + " refused: 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    // The peer's log grows over all cases, so only the difference belongs to this one.
    const size_t before = state_.entries_for("/manifest").size();
    make_pair(c.basis_size, 4096);
    peer_->set_capabilities(c.capable ? std::vector<std::string>{"delta"} : std::vector<std::string>{});
    content_.set_manifest_status(c.manifest_status);
    const Result<DeltaPreparation> prepared = plan();
    EXPECT_EQ(state_.entries_for("/manifest").size() - before, c.manifest_requests) << c.name;
    if (c.failure.empty()) {
      ASSERT_TRUE(prepared.ok()) << c.name << ": " << prepared.error().text();
      EXPECT_FALSE(prepared->list) << c.name;
      EXPECT_EQ(prepared->reused, 0u) << c.name;
    } else {
      ASSERT_FALSE(prepared.ok()) << c.name;
      EXPECT_EQ(prepared.error().text(), c.failure) << c.name;
    }
  }
}

TEST_F(DeltaDownloadTest, AnInterruptedDownloadKeepsThePlanItStartedWith) {
  make_pair(16 * MiB, MiB);
  const Result<DeltaPreparation> first = plan();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_GT(first->reused, 0u);
  // A record with ranges beside the part says a download of this version is under way.
  const fs::path part = *part_path_for(basis_);
  const std::optional<Plan> kept = plan_read(part, 16 * MiB, kStamp);
  ASSERT_TRUE(kept);
  // Random bytes will do, as the second preparation goes by the record beside the part and not by
  // what the part holds.
  test::write_file(part, test::random_bytes(16 * MiB, 5));
  test::write_text(resume_path_for(part), resume_state_encode(ResumeState{1, 16 * MiB, kStamp, {{0, MiB}}}));
  const size_t before = state_.entries_for("/manifest").size();
  const Result<DeltaPreparation> again = plan();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->reused, first->reused);
  EXPECT_EQ(plan_read(part, 16 * MiB, kStamp), kept);
  // Keeping the plan does not save the request: the manifest is still asked for once.
  EXPECT_EQ(state_.entries_for("/manifest").size() - before, 1u);
}

}  // namespace
}  // namespace tarlume
