/*
 * Checks the listing of files to be moved from an old root to a new one, using a real tree of
 * files, folders, links and a pipe. list_move_files starts at the old root or a folder below it,
 * appends a source, destination and size for each regular file, and adds the sizes to a running
 * total. The tests compare the list after sorting it by source, and a seam replaces the sizes
 * where the total has to reach its limit.
 */
#include "sync/scan/move_inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Only the size matters to these tests, so the content is n times the same letter.
void write_bytes(const fs::path& path, size_t n) { std::ofstream(path, std::ios::binary) << std::string(n, 'x'); }

// A tree of three files in folders, an empty folder, a link to a folder outside with a
// big file, a dangling link and a pipe.
struct MoveTree {
  // First on purpose: the two roots below are built from it, in declaration order.
  ScratchDir dir;
  fs::path old_root = dir / "old";
  fs::path new_root = dir / "new";
  MoveTree() {
    fs::create_directories(old_root / "sub" / "deeper");
    fs::create_directories(old_root / "empty");
    fs::create_directories(dir / "outside");
    write_bytes(old_root / "a.txt", 3);
    write_bytes(old_root / "sub" / "b.bin", 10);
    write_bytes(old_root / "sub" / "deeper" / "c", 0);
    // At 1,048,576 bytes this file would stand out in the total if the listing went through the
    // link.
    write_bytes(dir / "outside" / "big", 1 << 20);
    // The link lies inside "sub", so a listing of the whole tree and one of "sub" alone both meet
    // it.
    fs::create_directory_symlink(dir / "outside", old_root / "sub" / "to-outside");
    fs::create_symlink(dir / "missing", old_root / "dangling");
    ::mkfifo((old_root / "pipe").c_str(), 0600);
  }
};

// Takes its own copy, so the caller's list keeps its order. Sources are distinct paths, which
// makes the sorted order unique.
std::vector<MoveFile> sorted(std::vector<MoveFile> files) {
  std::sort(files.begin(), files.end(), [](const MoveFile& a, const MoveFile& b) { return a.source < b.source; });
  return files;
}

TEST(MoveInventory, ListsRegularFilesWithTheirDestinationsAndNothingBehindALink) {
  MoveTree tree;
  std::vector<MoveFile> files;
  uint64_t total = 5;  // added to, not replaced
  const Status listed = list_move_files(tree.old_root, tree.old_root, tree.new_root, files, total);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  const std::vector<MoveFile> want = {
      {tree.old_root / "a.txt", tree.new_root / "a.txt", 3},
      {tree.old_root / "sub/b.bin", tree.new_root / "sub/b.bin", 10},
      {tree.old_root / "sub/deeper/c", tree.new_root / "sub/deeper/c", 0},
  };
  EXPECT_EQ(sorted(files), want);
  // The 5 already there, plus 3, 10 and 0 bytes.
  EXPECT_EQ(total, 18u);
}

TEST(MoveInventory, AFolderBelowTheRootKeepsItsPathAtTheNewPlace) {
  MoveTree tree;
  std::vector<MoveFile> files;
  uint64_t total = 0;
  // The destination is worked out from the old root and not from the folder listed, so "sub/"
  // stays in the new path.
  ASSERT_TRUE(list_move_files(tree.old_root, tree.old_root / "sub", tree.new_root, files, total).ok());
  const std::vector<MoveFile> want = {
      {tree.old_root / "sub/b.bin", tree.new_root / "sub/b.bin", 10},
      {tree.old_root / "sub/deeper/c", tree.new_root / "sub/deeper/c", 0},
  };
  EXPECT_EQ(sorted(files), want);

  const Status outside = list_move_files(tree.old_root, tree.dir / "outside", tree.new_root, files, total);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().text(), (tree.dir / "outside").string() + " is not inside " + tree.old_root.string());
}

TEST(MoveInventory, TheTotalStopsAtTheLargestCount) {
  MoveTree tree;
  MoveInventorySeams seams;
  // Each file counts as 2^63 bytes. Two already make 2^64, one more than the type can hold, and
  // plain addition of three would wrap round to 2^63.
  seams.size_of = [](std::string_view, uint64_t) { return uint64_t{1} << 63; };
  std::vector<MoveFile> files;
  uint64_t total = 0;
  ASSERT_TRUE(list_move_files(tree.old_root, tree.old_root, tree.new_root, files, total, seams).ok());
  // Reaching the limit is no error: all three files are still listed.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(total, std::numeric_limits<uint64_t>::max());
}

TEST(MoveInventory, AFolderThatCannotBeReadFailsWithItsPath) {
  MoveTree tree;
  std::vector<MoveFile> files;
  uint64_t total = 0;
  const Status missing = list_move_files(tree.dir / "gone", tree.dir / "gone", tree.new_root, files, total);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("read " + (tree.dir / "gone").string() + ": ", 0), 0u)
      << missing.error().text();

  for (const fs::path& p : {tree.dir.path(), tree.old_root, tree.old_root / "sub", tree.old_root / "sub" / "b.bin",
                            tree.old_root / "sub" / "deeper", tree.old_root / "a.txt", tree.old_root / "empty"}) {
    ASSERT_TRUE(test::hand_to_nobody(p)) << p;
  }
  // Even a folder with nothing to move fails the listing when it cannot be read, since its
  // contents are then unknown. The mode binds only an ordinary user, hence the run as nobody.
  ASSERT_EQ(::chmod((tree.old_root / "empty").c_str(), 0), 0);
  const std::string report = test::run_as_nobody([&]() -> std::string {
    std::vector<MoveFile> got;
    uint64_t sum = 0;
    const Status listed = list_move_files(tree.old_root, tree.old_root, tree.new_root, got, sum);
    if (listed.ok()) return "the inventory succeeded";
    const std::string want = "read " + (tree.old_root / "empty").string() + ": ";
    if (listed.error().text().rfind(want, 0) != 0) return "failed with: " + listed.error().text();
    return "";
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace tarlume
