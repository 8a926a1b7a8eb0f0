// Seeding an upload against the loopback peer over TLS: the peer decodes the posted
// chunk list, cuts its own copy with the same chunker and answers what it can reuse;
// refusals, a server that never finishes (on a clock moved by hand) and files too
// short to compare.
#include "receive/upload/delta_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "engine/delta/chunk_list.h"
#include "tests/receive/upload/upload_peer_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

using test::MiB;

class SeedUploadTest : public test::UploadPeerTest {
 protected:
  void SetUp() override {
    UploadPeerTest::SetUp();
    peer_->set_capabilities({"ticket-https", "delta"});
    ticket.s = test::kUploadSecret;
    ticket.i = {77};
  }

  // A local file of `size` bytes and the server's copy, which differs in `changed`
  // bytes at its middle.
  void make_files(uint64_t size, uint64_t changed) {
    ASSERT_TRUE(test::write_random_file(local, size, 21));
    std::vector<uint8_t> copy = test::read_file(local);
    for (uint64_t i = 0; i < changed; ++i) copy[size / 2 + i] ^= 0x5a;
    test::write_file(scratch / "copy", copy);
    api.set_server_copy(scratch / "copy");
  }

  Result<DeltaPreparation> seed(const std::optional<ChunkList>& cached = std::nullopt) {
    StepPacer pacer;
    SeedOptions options;
    options.clock = time.clock();
    test::StderrCapture quiet;
    return ticket_seed_upload(client_, ticket, local, cached, pacer, options);
  }

  Ticket ticket;
  test::fs::path local = scratch / "local";
  test::FakeClock time;
};

TEST_F(SeedUploadTest, AChangedMebibyteLeavesTheRestReused) {
  make_files(64 * MiB, MiB);
  api.set_seed_working(3, true);
  const Result<DeltaPreparation> prep = seed();
  ASSERT_TRUE(prep.ok()) << prep.error().text();
  ASSERT_TRUE(api.seed_reused());
  EXPECT_EQ(prep->reused, *api.seed_reused());
  EXPECT_GT(prep->reused, 60 * MiB);
  EXPECT_LT(prep->reused, 63 * MiB);
  ASSERT_TRUE(prep->known);
  EXPECT_EQ(prep->known->size, 64 * MiB);
  EXPECT_EQ(prep->known->blake3, test::b3sum_file(local));
  ASSERT_TRUE(prep->list);
  EXPECT_EQ(prep->list->chunk, chunk_size_for_file(64 * MiB));
  EXPECT_EQ(prep->list->size, 64 * MiB);
  // The list, then three empty posts while the server works, the last answering.
  EXPECT_EQ(api.seed_posts(), 4u);
  const std::vector<testpeer::TicketLogEntry> posts = state.entries_for("/seed");
  ASSERT_FALSE(posts.empty());
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(posts[0].query, "lane=77&mtime=" + std::to_string(st.st_mtim.tv_sec) + "&progress=1");
  EXPECT_EQ(prep->known->mtime, st.st_mtim.tv_sec);
  EXPECT_GT(posts[0].body_bytes, 0u);
  for (size_t i = 1; i < posts.size(); ++i) EXPECT_EQ(posts[i].body_bytes, 0u);
  // The manifest was asked while hashing (this peer has none to give).
  const std::vector<testpeer::PeerRequest> all = peer_->requests();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const testpeer::PeerRequest& r) {
                            return r.method == "POST" && r.target == "/api/v1/transfers/ticket/manifest";
                          }),
            1);
  EXPECT_EQ(time.seconds(), 1u);
}

TEST_F(SeedUploadTest, ARefusedSeedStillGivesTheKnownHashAndTheList) {
  make_files(9 * MiB, 0);
  for (const int status : {404, 405}) {
    SCOPED_TRACE(status);
    api.refuse_seed(status);
    const Result<DeltaPreparation> prep = seed();
    ASSERT_TRUE(prep.ok()) << prep.error().text();
    EXPECT_EQ(prep->reused, 0u);
    ASSERT_TRUE(prep->known);
    EXPECT_EQ(prep->known->blake3, test::b3sum_file(local));
    ASSERT_TRUE(prep->list);
    EXPECT_EQ(prep->list->size, 9 * MiB);
  }
  api.refuse_seed(500);
  const Result<DeltaPreparation> failed = seed();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), client_.address + " refused: 500 Internal Server Error");
}

TEST_F(SeedUploadTest, AServerThatStaysWorkingIsGivenUpAfterThirtySecondsWithoutProgress) {
  make_files(9 * MiB, 0);
  api.set_seed_working(SIZE_MAX, false);
  const Result<DeltaPreparation> prep = seed();
  ASSERT_TRUE(prep.ok()) << prep.error().text();
  EXPECT_EQ(prep->reused, 0u);
  EXPECT_TRUE(prep->known);
  EXPECT_TRUE(prep->list);
  EXPECT_EQ(time.seconds(), 30u);
  // One post every 500 ms from the first answer to the thirtieth second.
  EXPECT_EQ(api.seed_posts(), 61u);
}

TEST_F(SeedUploadTest, ACachedListIsPostedAsItIsWithoutAKnownHash) {
  make_files(9 * MiB, 0);
  ChunkList cached;
  cached.size = 9 * MiB;
  cached.chunk = chunk_size_for_file(9 * MiB);
  cached.entries = {{{}, static_cast<uint32_t>(9 * MiB)}};
  api.refuse_seed(404);
  const Result<DeltaPreparation> prep = seed(cached);
  ASSERT_TRUE(prep.ok()) << prep.error().text();
  EXPECT_FALSE(prep->known);
  EXPECT_EQ(prep->list, cached);
  EXPECT_TRUE(prep->list_cached);

  // A cached list of another chunk size is passed over: the file is hashed afresh, and
  // that list is the one to keep.
  cached.chunk *= 2;
  const Result<DeltaPreparation> fresh = seed(cached);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_TRUE(fresh->known);
  ASSERT_TRUE(fresh->list);
  EXPECT_EQ(fresh->list->chunk, chunk_size_for_file(9 * MiB));
  EXPECT_FALSE(fresh->list_cached);
}

TEST_F(SeedUploadTest, ShortFilesAndServersWithoutDeltaAskNothing) {
  const struct {
    const char* name;
    uint64_t size;
    bool delta;
  } rows[] = {{"7 MiB", 7 * MiB, true}, {"8 MiB less a byte", 8 * MiB - 1, true}, {"no delta", 9 * MiB, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(test::write_random_file(local, r.size, 2));
    peer_->set_capabilities(r.delta ? std::vector<std::string>{"delta"} : std::vector<std::string>{});
    const Result<DeltaPreparation> prep = seed();
    ASSERT_TRUE(prep.ok()) << prep.error().text();
    EXPECT_FALSE(prep->known);
    EXPECT_FALSE(prep->list);
    EXPECT_EQ(prep->reused, 0u);
  }
  EXPECT_TRUE(state.log_entries().empty());
  const Result<DeltaPreparation> missing = [&] {
    local = scratch / "missing";
    return seed();
  }();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "cannot read " + local.string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarlume
