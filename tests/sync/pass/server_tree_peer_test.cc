// The server tree against the sync test peer over plain http on loopback: a folder of
// 10,000 entries in 10 pages, cursors that repeat or cycle, and entries the reader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sync/pass/server_tree.h"
#include "sync/remote/sync_client.h"
#include "tests/peer/sync_peer.h"
#include "tests/support/scratch.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

using testpeer::SyncPeer;
using testpeer::SyncRoute;

// Runs list_server_tree through a real SyncClient against a peer that serves a scratch directory
// over loopback http. One test lets the peer list actual files and counts its requests; the others
// queue hand-written JSON pages, which replace the peer's own answers, to reach cursors and
// entries a directory would not produce. SetUp has to create the directory, register it as root
// "r1" and connect the client before list() is called.
class TreePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_);
    peer_.add_root("r1", root_);
    client_ = *SyncClient::make(peer_.origin(), peer_.add_device("dev-a"), user_agent_text());
  }
  Result<ServerTree> list(std::string_view remote_path) {
    CancelFlag cancel{false};
    return list_server_tree(remote_, "r1", remote_path, cancel);
  }
  // An empty next leaves the key out, which marks the last page. Entries are pasted in as raw
  // JSON, so callers must pass valid objects separated by commas.
  static std::string page_body(const std::string& entries, const std::string& next) {
    return R"({"rootId":"r1","entries":[)" + entries + "]" + (next.empty() ? "" : R"(,"next":")" + next + "\"") +
           R"(,"headSeq":3})";
  }

  // Members are built in the order they are declared, and root_ is computed from dir_, so dir_ has
  // to come first.
  test::ScratchDir dir_;
  std::filesystem::path root_ = dir_ / "root";
  SyncPeer peer_;
  SyncClient client_;
  // SetUp assigns into client_ rather than replacing the object, so this reference stays valid and
  // sees the connected client.
  const SyncRemote& remote_ = client_;  // the pass reaches the peer as any remote
};

TEST_F(TreePeerTest, TenThousandEntriesInTenPagesEqualTheFolder) {
  std::vector<std::string> expected;
  // Each of the 100 folders adds itself and its 99 files, which makes 10,000 entries; ten requests
  // then mean pages of 1,000.
  for (int d = 0; d < 100; ++d) {
    const std::string folder = "Photos/d" + std::to_string(d);
    std::filesystem::create_directories(root_ / folder);
    expected.push_back("d" + std::to_string(d));
    for (int f = 0; f < 99; ++f) {
      const std::string name = "/f" + std::to_string(f) + ".jpg";
      std::ofstream(root_ / (folder + name)) << f;
      expected.push_back("d" + std::to_string(d) + name);
    }
  }
  // This file is in the same root but beside the listed folder; if it leaked into the listing, the
  // comparison below would fail.
  std::ofstream(root_ / "outside.txt") << "x";
  Result<ServerTree> tree = list("/Photos/");
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ(peer_.requests_of(SyncRoute::List).size(), 10u);
  std::vector<std::string> got;
  for (const RemoteEntry& e : tree->entries) got.push_back(e.path);
  // Both sides are sorted because the creation order is numeric while text order puts "d10" before
  // "d2".
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  const auto file = std::find_if(tree->entries.begin(), tree->entries.end(),
                                 [](const RemoteEntry& e) { return e.path == "d7/f12.jpg"; });
  ASSERT_NE(file, tree->entries.end());
  // Each file holds its own number as text, so f12.jpg contains "12", two bytes.
  EXPECT_EQ(file->size, 2u);
  EXPECT_FALSE(file->is_dir);
  EXPECT_TRUE(file->blake3.has_value());
}

TEST_F(TreePeerTest, ARepeatedOrCyclingCursorEndsTheListingAfterOneRound) {
  struct Case {
    const char* name;
    std::vector<std::string> nexts;
  };
  // Each string is the next cursor of one page, so the list's length is also the number of
  // requests expected. In the cycle, page three hands back "c1" although the page before it gave
  // "c2", so comparing with the previous cursor alone would miss it.
  const Case cases[] = {{"repeated", {"c1", "c1"}}, {"cycle", {"c1", "c2", "c1"}}};
  for (const Case& c : cases) {
    peer_.clear_scripts();
    // Earlier cases have already made list requests on the same peer, so each case counts the
    // difference.
    const size_t before = peer_.requests_of(SyncRoute::List).size();
    for (const std::string& next : c.nexts) {
      peer_.script(SyncRoute::List, 200, page_body(R"({"path":"a","kind":"file","size":1})", next));
    }
    Result<ServerTree> tree = list("");
    ASSERT_FALSE(tree.ok()) << c.name;
    EXPECT_EQ(tree.error().text(), "the server repeated its listing cursor") << c.name;
    EXPECT_EQ(peer_.requests_of(SyncRoute::List).size() - before, c.nexts.size()) << c.name;
  }
}

TEST_F(TreePeerTest, EntriesTheReaderRefusesFailThePage) {
  // The size is read as an unsigned 64-bit number, so -1 fails the entry, and with it the listing.
  peer_.script(SyncRoute::List, 200, page_body(R"({"path":"a","kind":"file","size":-1})", ""));
  Result<ServerTree> tree = list("");
  ASSERT_FALSE(tree.ok());
  EXPECT_NE(tree.error().text().find("expected u64"), std::string::npos) << tree.error().text();

  // Any kind but "folder" is a file.
  peer_.script(SyncRoute::List, 200,
               page_body(R"({"path":"a","kind":"Folder","size":1},{"path":"b","kind":"link","size":2})", ""));
  tree = list("");
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_EQ(tree->entries.size(), 2u);
  EXPECT_FALSE(tree->entries[0].is_dir);
  EXPECT_FALSE(tree->entries[1].is_dir);
}

}  // namespace
}  // namespace tarlume
