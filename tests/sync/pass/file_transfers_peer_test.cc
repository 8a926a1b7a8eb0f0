// run_upload and run_download against the sync test peer on loopback with a real folder
// and state.db: a file each way matches b3sum with its rows, activity and usage and
// leaves no temporary, part or resume file; a wrong listed BLAKE3 leaves nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "sync/pass/file_transfers.h"
#include "sync/remote/sync_client.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/sync/store/store_fixture.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using testpeer::SyncPeer;

// Each test runs run_upload or run_download on one PassState whose remote is a SyncClient
// connected to the peer. SetUp fills the pass with its server row, folder row, client and local
// root but leaves the change guard alone, so each test starts the guard before its first transfer.
// Entries to download come from a real listing through listed(), and results are read back from
// the peer's folder, the local folder, the store and the pass.
std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

class TransferPeerTest : public test::StoreTest {
 protected:
  // The peer's root and device are registered before client_ is made, because the value add_device
  // returns goes into SyncClient::make. The id dev-pass also goes into the server row, so the pass
  // and the peer name the same device.
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(root_ / "docs");
    peer_.add_root("r1", root_);
    client_ = *SyncClient::make(peer_.origin(), peer_.add_device("dev-pass"), user_agent_text());
    pass_.db = &db();
    pass_.server = test::server_row("srv-1");
    pass_.server.device_id = "dev-pass";
    pass_.folder = test::folder_row("fld-1", "srv-1");
    pass_.folder.root_id = "r1";
    pass_.folder.remote_path = "docs";
    pass_.remote = &client_;
    pass_.local_root = dir_ / "local";
    pass_.cancel = std::make_shared<CancelFlag>(false);
    pass_.budget_period = "2026-12";
    fs::create_directories(pass_.local_root);
  }
  // Reads the first page only and gives back the path without its prefix, since the pass works
  // relative to its folder: docs/big.bin becomes big.bin. A failed listing and an absent file both
  // come back as nullopt.
  std::optional<RemoteEntry> listed(const std::string& rel) {
    Result<ServerListPage> page = client_.list_tree_page("r1", "docs", std::nullopt);
    if (!page.ok()) return std::nullopt;
    for (const ServerFileEntry& e : page->entries) {
      if (e.path == "docs/" + rel) return RemoteEntry{rel, false, e.size, e.modified_unix, e.version, e.blake3};
    }
    return std::nullopt;
  }

  // Built from dir_ while the fixture is constructed, so dir_ must have its value before SetUp
  // runs.
  fs::path root_ = dir_ / "root";
  SyncPeer peer_;
  SyncClient client_;
  SyncContext context_;
  // Holds a plain pointer to client_; being declared after it, the pass is destroyed first.
  PassState pass_;
};

struct PeerSize {
  const char* name;
  uint64_t size;
};

class TransferPeerSizeTest : public TransferPeerTest, public ::testing::WithParamInterface<PeerSize> {};

TEST_P(TransferPeerSizeTest, AFileGoesUpAndComesBackWithItsRecords) {
  const uint64_t size = GetParam().size;
  const fs::path src = pass_.local_root / "big.bin";
  ASSERT_TRUE(test::write_random_file(src, size, 11));
  const std::optional<std::string> oracle = test::b3sum_file(src);
  ASSERT_TRUE(oracle);
  // The guard starts from change 0 because nothing has been written to the peer yet.
  pass_.guard = RemoteChangeGuard::start(context_.clock.now_ns(), 0);
  Result<ActionOutcome> sent = run_upload(pass_, context_, "big.bin", UploadCondition{}, *local_file_stat(src));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(*sent, ActionOutcome::Done);
  EXPECT_EQ(test::b3sum_file(root_ / "docs" / "big.bin"), oracle);

  const std::optional<RemoteEntry> entry = listed("big.bin");
  ASSERT_TRUE(entry);
  // With the source gone, the second checksum match can come only from the downloaded file, and
  // nullopt is the true local state to pass as planned.
  fs::remove(src);
  Result<ActionOutcome> got = run_download(pass_, context_, "big.bin", std::nullopt, *entry, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, ActionOutcome::Done);
  EXPECT_EQ(test::b3sum_file(src), oracle);
  // The set must match exactly, so a single leftover temporary would fail here as an extra name.
  EXPECT_EQ(entries_of(pass_.local_root), std::set<std::string>{"big.bin"});
  EXPECT_EQ(test::query_text(db(), "SELECT group_concat(action) FROM activity"), "sent,received");
  // Both directions add to the same budget period: for Small, 5,000 bytes up and 5,000 down give
  // 10,000.
  EXPECT_EQ(test::query_text(db(), "SELECT bytes_used FROM monthly_usage"), std::to_string(2 * size));
  EXPECT_EQ(test::query_text(db(), "SELECT blake3 FROM synced_files"), *oracle);
  EXPECT_EQ(pass_.progress.bytes_done, 2 * size);
}

// The name becomes the suffix of the test name, so it must be unique and free of spaces. 100 << 20
// is 104,857,600 bytes, which makes the expected usage 209,715,200.
INSTANTIATE_TEST_SUITE_P(Sizes, TransferPeerSizeTest,
                         ::testing::Values(PeerSize{"Small", 5'000}, PeerSize{"HundredMebibytes", uint64_t{100} << 20}),
                         [](const ::testing::TestParamInfo<PeerSize>& p) { return std::string(p.param.name); });

// The entry is altered after it was listed, so the peer still sends the 70,000 bytes it holds and
// the mismatch lies in the entry alone.
TEST_F(TransferPeerTest, AWrongListedChecksumIsStaleWithTheLeftoversRemoved) {
  peer_.write_file("dev-b", "r1", "docs/a.bin", std::string(70'000, 'x'));
  std::optional<RemoteEntry> entry = listed("a.bin");
  ASSERT_TRUE(entry);
  // Sixty-four hex digits are the full length of a 32-byte digest, so the value has the shape of a
  // real checksum.
  entry->blake3 = std::string(64, '0');
  pass_.guard = RemoteChangeGuard::start(context_.clock.now_ns(), 1'000'000);
  Result<ActionOutcome> got = run_download(pass_, context_, "a.bin", std::nullopt, *entry, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, ActionOutcome::Stale);
  EXPECT_TRUE(entries_of(pass_.local_root).empty());
  EXPECT_EQ(test::query_text(db(), "SELECT COUNT(*) FROM activity"), "0");
}

TEST_F(TransferPeerTest, NoTicketSecretReachesAProblemAnActivityOrAReport) {
  constexpr const char* kMarker = "MARKERSECRET9b2e41";
  const fs::path src = pass_.local_root / "f.txt";
  test::write_text(src, "content");
  pass_.guard = RemoteChangeGuard::start(context_.clock.now_ns(), 1'000'000);
  peer_.set_next_ticket_secret(kMarker);
  peer_.ticket_uploads().refuse_creates(500, 1);
  Result<ActionOutcome> sent = run_upload(pass_, context_, "f.txt", UploadCondition{}, *local_file_stat(src));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(*sent, ActionOutcome::Failed);

  peer_.write_file("dev-b", "r1", "docs/g.txt", "theirs");
  const std::optional<RemoteEntry> entry = listed("g.txt");
  ASSERT_TRUE(entry);
  // Set again so that the download's ticket carries the marker too.
  peer_.set_next_ticket_secret(kMarker);
  testpeer::ContentSwitch sw;
  sw.fault = testpeer::ContentFault::Status;
  sw.status = 500;
  sw.times = 1;
  peer_.ticket_content().set_fault(sw);
  // The other device wrote g.txt after the first guard had started, so a new guard begins past
  // that write.
  pass_.guard = RemoteChangeGuard::start(context_.clock.now_ns(), 1'000'000);
  Result<ActionOutcome> got = run_download(pass_, context_, "g.txt", std::nullopt, *entry, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, ActionOutcome::Failed);

  // One problem for each failed direction; without these rows the search below would pass on empty
  // text.
  EXPECT_EQ(test::query_text(db(), "SELECT COUNT(*) FROM problems"), "2");
  // In SQL a NULL operand makes the whole || result NULL, and group_concat skips NULLs. IFNULL
  // therefore keeps activity rows without a detail in the searched text.
  const std::string texts = test::query_text(
      db(), "SELECT group_concat(t, '|') FROM (SELECT title || detail || meta_json AS t FROM problems UNION ALL "
            "SELECT rel_path || action || IFNULL(detail, '') FROM activity)");
  EXPECT_EQ(texts.find(kMarker), std::string::npos) << texts;
  ASSERT_EQ(pass_.report_events.size(), 2u);
  for (const SyncReportEvent& e : pass_.report_events) {
    EXPECT_EQ(e.detail.value_or("").find(kMarker), std::string::npos);
    EXPECT_EQ(e.path.find(kMarker), std::string::npos);
  }
}

}  // namespace
}  // namespace tarlume
