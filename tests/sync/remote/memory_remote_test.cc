// The in-memory server behind the remote interface: listings in pages, the feed with its
// actors, conditional uploads and operations, and failures made to order.
#include "tests/support/memory_remote.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scratch.h"

namespace tarlume::test {
namespace {

TEST(MemoryRemoteTest, ListsTheTreeInPagesWithItsParents) {
  MemoryRemote remote("me", 2);
  // Putting a file also makes its parent folders visible, so these two files list as four entries:
  // a, a/b, a/b/c.txt and d.txt.
  remote.put_file("other", "r", "a/b/c.txt", "abc", 7);
  remote.put_file("other", "r", "d.txt", "d");
  std::vector<std::string> paths;
  std::optional<std::string> cursor;
  size_t pages = 0;
  for (; pages < 10; ++pages) {
    Result<ServerListPage> p = remote.list_tree_page("r", "", cursor);
    ASSERT_TRUE(p.ok());
    for (const ServerFileEntry& e : p->entries) paths.push_back(e.path);
    if (!p->next) break;
    cursor = p->next;
  }
  // The break on the last page skips the increment, so pages counts the cursors followed: four
  // entries at two a page take two listings and leave 1. The bound of ten ends the loop if a
  // cursor is handed out without end.
  EXPECT_EQ(pages, 1u);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "d.txt"}));
  // A listing under a folder leaves the folder itself out, so a/b gives just its file.
  Result<ServerListPage> under = remote.list_tree_page("r", "a/b", std::nullopt);
  ASSERT_EQ(under->entries.size(), 1u);
  EXPECT_EQ(under->entries[0].size, 3u);
  EXPECT_EQ(under->entries[0].modified_unix, 7);
  EXPECT_EQ(under->entries[0].blake3->size(), 64u);
  EXPECT_EQ(sync_error_kind(remote.list_tree_page("nowhere", "", std::nullopt).error()), SyncErrorKind::NotFound);
}

TEST(MemoryRemoteTest, UploadsOperationsAndTheFeed) {
  ScratchDir dir;
  std::ofstream(dir / "f") << "local";
  MemoryRemote remote("me");
  remote.put_file("other", "r", "f", "server");
  const SyncTransfer transfer;
  // The braces hold the expected version and then the flag that the file must not exist yet. The
  // flag fails here because f is already stored at v1.
  EXPECT_EQ(sync_error_kind(remote.upload_file("r", "f", {std::nullopt, true}, dir / "f", transfer).error()),
            SyncErrorKind::Conflict);
  EXPECT_EQ(sync_error_kind(remote.upload_file("r", "f", {"v9", false}, dir / "f", transfer).error()),
            SyncErrorKind::Conflict);
  Result<std::optional<std::string>> sum = remote.upload_file("r", "f", {"v1", false}, dir / "f", transfer);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->value().size(), 64u);
  EXPECT_EQ(remote.content("r", "f"), "local");
  EXPECT_EQ(remote.version("r", "f"), "v2");

  ASSERT_TRUE(remote.download_file("r", "f", {}, dir / "back", transfer).value());
  std::ifstream back(dir / "back");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "local");

  // Accepted changes share one numbering: the put is 1, the upload 2, this mkdir 3. The refused
  // uploads took no number.
  EXPECT_EQ(*remote.post_op({"mkdir", "r", "dir", {}, {}, {}}), 3);
  // The last field is the feed position the caller has seen. The folder changed at 3, which is
  // after 0, so the delete conflicts; with 3 it passes.
  EXPECT_EQ(sync_error_kind(remote.post_op({"delete", "r", "dir", {}, {}, 0}).error()), SyncErrorKind::Conflict);
  EXPECT_EQ(*remote.post_op({"delete", "r", "dir", {}, {}, 3}), 4);
  EXPECT_EQ(sync_error_kind(remote.post_op({"delete", "r", "dir", {}, {}, {}}).error()), SyncErrorKind::NotFound);

  Result<ChangesPage> feed = remote.get_changes("r", "", 0);
  ASSERT_EQ(feed->changes.size(), 4u);
  EXPECT_EQ(feed->changes[0].actor_device_id, "other");
  EXPECT_EQ(feed->changes[1].actor_device_id, "me");
  EXPECT_EQ(feed->head_seq, 4);
  // The since bound is exclusive: after 3, just change 4 remains.
  EXPECT_EQ(remote.get_changes("r", "", 3)->changes.size(), 1u);
}

TEST(MemoryRemoteTest, FailsTheChosenCallOnce) {
  MemoryRemote remote("me");
  remote.fail_next(RemoteCall::PostReport, SyncErrorKind::Unreachable, "down");
  Status first = remote.post_report({});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(sync_error_kind(first.error()), SyncErrorKind::Unreachable);
  EXPECT_TRUE(remote.post_report({}).ok());
  // The failed call is counted too, but its report is not kept, so two calls leave one report.
  EXPECT_EQ(remote.calls(RemoteCall::PostReport), 2u);
  EXPECT_EQ(remote.reports().size(), 1u);
}

}  // namespace
}  // namespace tarlume::test
