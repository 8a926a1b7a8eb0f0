#include "engine/tree/tree_commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/tree/packed_tree.h"
#include "engine/tree/tree_index.h"
#include "tests/support/files.h"

namespace tarlume {
namespace {

using test::KiB;
using test::mode_of;
using test::read_text;
using test::ScratchDir;
using test::write_text;
namespace fs = std::filesystem;

// A small tmpfs mounted on a folder of its own below /tmp: another file system than
// the scratch folder's, for moves that must copy. Unmounted by the destructor.
class TmpfsMount {
 public:
  explicit TmpfsMount(const fs::path& at, const std::string& size = "8m") : path_(at) {
    fs::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return mounted_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

// Names in `folder` that a failed or finished move must not leave behind.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".tarlume-move-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Scratch folders live below /tmp and belong to the unprivileged user, so that a child
// that drops to it can work in them.
class TreeCommitTest : public ::testing::Test {
 protected:
  TreeCommitTest() : dir_(fs::temp_directory_path()) {
    if (!test::hand_to_nobody(dir_.path())) ADD_FAILURE() << "cannot give " << dir_.path() << " to nobody";
  }
  fs::path at(const std::string& rel) const { return dir_ / rel; }
  ScratchDir dir_;
};

// ---------------------------------------------------------------------------------------
// file_move

TEST_F(TreeCommitTest, MoveRenamesOverAnExistingFileAndRefusesAFolder) {
  write_text(at("a"), "new");
  write_text(at("b"), "old");
  ASSERT_TRUE(file_move(at("a"), at("b")).ok());
  EXPECT_EQ(read_text(at("b")), "new");
  EXPECT_FALSE(test::exists(at("a")));

  write_text(at("c"), "keep me");
  fs::create_directory(at("d"));
  const Status refused = file_move(at("c"), at("d"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "cannot move " + at("c").string() + " to " + at("d").string() + ": " + std::strerror(EISDIR));
  EXPECT_EQ(read_text(at("c")), "keep me");
  EXPECT_TRUE(fs::is_directory(at("d")));
}

TEST_F(TreeCommitTest, MoveAcrossFileSystemsCopiesWithItsModeThenRemovesTheSource) {
  TmpfsMount other(at("other"));
  if (!other.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::vector<uint8_t> bytes = test::random_bytes(300 * KiB + 7, 3);
  test::write_file(at("big"), bytes);
  ::chmod(at("big").c_str(), 0640);
  write_text(other.path() / "big", "the user's older file");

  ASSERT_TRUE(file_move(at("big"), other.path() / "big").ok());
  EXPECT_EQ(test::read_file(other.path() / "big"), bytes);
  EXPECT_EQ(mode_of(other.path() / "big"), 0640U);
  EXPECT_FALSE(test::exists(at("big")));
  EXPECT_TRUE(leftovers(other.path()).empty());
}

TEST_F(TreeCommitTest, FailedCopyAcrossFileSystemsKeepsBothFiles) {
  // Room for the user's file, not for the copy.
  TmpfsMount small(at("small"), "64k");
  if (!small.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  test::write_file(at("big"), test::random_bytes(1024 * KiB, 4));
  write_text(small.path() / "big", "the user's file");

  const Status failed = file_move(at("big"), small.path() / "big");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "cannot move " + at("big").string() + " to " + (small.path() / "big").string() +
                                       ": " + std::strerror(ENOSPC));
  EXPECT_EQ(read_text(small.path() / "big"), "the user's file");
  EXPECT_EQ(fs::file_size(at("big")), 1024 * KiB);
  EXPECT_TRUE(leftovers(small.path()).empty());
}

TEST_F(TreeCommitTest, CopyRefusesASourceThatIsNotARegularFile) {
  TmpfsMount other(at("other"));
  if (!other.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const Status refused = file_move(at("fifo"), other.path() / "fifo");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "cannot move " + at("fifo").string() + " to " + (other.path() / "fifo").string() +
                                        ": the source path is neither a regular file nor a symlink to a regular file");
  EXPECT_TRUE(test::exists(at("fifo")));
  EXPECT_FALSE(test::exists(other.path() / "fifo"));
}

// ---------------------------------------------------------------------------------------
// open_at_slot

TEST_F(TreeCommitTest, OpenAtSlotKeepsOneDescriptorNumber) {
  Result<TreeRoot> root = open_dir_handle(dir_.path());
  ASSERT_TRUE(root.ok());
  UniqueFd slot;
  ASSERT_TRUE(open_at_slot(root->handle.get(), "x", true, 04755, slot).ok());
  const int number = slot.get();
  EXPECT_EQ(mode_of(at("x")) & 07000, 0U);
  ASSERT_TRUE(open_at_slot(root->handle.get(), "x", false, 0, slot).ok());
  EXPECT_EQ(slot.get(), number);
  EXPECT_EQ(::fcntl(slot.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_EQ(::symlink("x", at("link").c_str()), 0);
  const Status link = open_at_slot(root->handle.get(), "link", false, 0, slot);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().os_code(), ELOOP);
  const Status nul = open_at_slot(root->handle.get(), std::string_view("a\0b", 3), false, 0, slot);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "path contains NUL");
  EXPECT_EQ(slot.get(), number);
}

// ---------------------------------------------------------------------------------------
// merge_into_folder

TEST_F(TreeCommitTest, MergeReplacesFilesKeepsOthersAndLeavesReservedNames) {
  fs::create_directories(at("src/sub/.tarlume-held"));
  write_text(at("src/a.txt"), "received a");
  write_text(at("src/sub/b.txt"), "received b");
  write_text(at("src/.tarlume-index"), "index");
  write_text(at("src/sub/.tarlume-part"), "part");
  fs::create_directories(at("dst"));
  write_text(at("dst/a.txt"), "old a");
  write_text(at("dst/only-here.txt"), "mine");

  ASSERT_TRUE(merge_into_folder(at("src"), at("dst"), std::nullopt).ok());
  EXPECT_EQ(read_text(at("dst/a.txt")), "received a");
  EXPECT_EQ(read_text(at("dst/sub/b.txt")), "received b");
  EXPECT_EQ(read_text(at("dst/only-here.txt")), "mine");
  for (const char* reserved : {"src/.tarlume-index", "src/sub/.tarlume-part", "src/sub/.tarlume-held"}) {
    EXPECT_TRUE(test::exists(at(reserved))) << reserved;
  }
  for (const char* reserved : {"dst/.tarlume-index", "dst/sub/.tarlume-part", "dst/sub/.tarlume-held"}) {
    EXPECT_FALSE(test::exists(at(reserved))) << reserved;
  }
}

TEST_F(TreeCommitTest, MergeWithHoldFolderDivertsTakenNames) {
  fs::create_directories(at("src/sub/deeper"));
  write_text(at("src/a.txt"), "received a");
  write_text(at("src/sub/b.txt"), "received b");
  write_text(at("src/sub/deeper/c.txt"), "received c");
  fs::create_directories(at("dst/sub/deeper"));
  write_text(at("dst/a.txt"), "old a");
  write_text(at("dst/sub/deeper/c.txt"), "old c");

  ASSERT_TRUE(merge_into_folder(at("src"), at("dst"), at("dst/.tarlume-held")).ok());
  EXPECT_EQ(read_text(at("dst/a.txt")), "old a");
  EXPECT_EQ(read_text(at("dst/.tarlume-held/a.txt")), "received a");
  EXPECT_EQ(read_text(at("dst/sub/b.txt")), "received b");
  EXPECT_FALSE(test::exists(at("dst/.tarlume-held/sub/b.txt")));
  EXPECT_EQ(read_text(at("dst/sub/deeper/c.txt")), "old c");
  EXPECT_EQ(read_text(at("dst/.tarlume-held/sub/deeper/c.txt")), "received c");
}

TEST_F(TreeCommitTest, MergeOfAFileOntoAFolderFailsWithoutHold) {
  fs::create_directories(at("src"));
  write_text(at("src/x"), "file");
  fs::create_directories(at("dst/x"));
  const Status failed = merge_into_folder(at("src"), at("dst"), std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "cannot move " + at("src/x").string() + " to " + at("dst/x").string() + ": " + std::strerror(EISDIR));
  EXPECT_EQ(read_text(at("src/x")), "file");
}

TEST_F(TreeCommitTest, MergeMovesALinkAsALinkAndNeverEmptiesItsTarget) {
  fs::create_directories(at("elsewhere"));
  write_text(at("elsewhere/precious"), "not yours");
  fs::create_directories(at("src"));
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("src/link").c_str()), 0);
  fs::create_directories(at("dst"));

  ASSERT_TRUE(merge_into_folder(at("src"), at("dst"), std::nullopt).ok());
  EXPECT_TRUE(fs::is_symlink(at("dst/link")));
  EXPECT_EQ(read_text(at("elsewhere/precious")), "not yours");
}

// ---------------------------------------------------------------------------------------
// tree_place and tree_sync

IndexEnt folder(std::string p, uint32_t m) { return IndexEnt{std::move(p), 0, m, 0, true}; }
IndexEnt file(std::string p, std::string_view text, uint32_t m) {
  return IndexEnt{std::move(p), text.size(), m, 0, false};
}

// Lays `entries` out under `part` and writes `texts` (the non-empty files' contents, in
// index order) into the files, as a finished tree sink leaves them.
Result<PackedTree> laid_out(const fs::path& part, const std::vector<IndexEnt>& entries,
                            const std::vector<std::string>& texts) {
  TL_ASSIGN(PackedTree tree, PackedTree::open(tree_index_bytes("t", entries), part));
  std::string region;
  for (const std::string& t : texts) region += t;
  OpenFileCache cache;
  const auto* bytes = reinterpret_cast<const uint8_t*>(region.data());
  TL_TRY(packed_write_files(tree, cache, std::span<const uint8_t>(bytes, region.size()), 0));
  return tree;
}

TEST_F(TreeCommitTest, PlaceOnANewTargetRenamesOnceAndGivesIndexModes) {
  const fs::path part = at(".photos.tarlume-part");
  ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
  Result<PackedTree> tree = laid_out(part,
                                     {folder("photos", 0750), file("photos/a.jpg", "jpeg", 0604),
                                      folder("photos/raw", 0705), file("photos/raw/b.cr2", "raw!", 0640)},
                                     {"jpeg", "raw!"});
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_TRUE(tree_place(&*tree, part, at("photos"), std::nullopt).ok());
  EXPECT_FALSE(test::exists(part));
  EXPECT_EQ(mode_of(at("photos")), 0700U);
  EXPECT_EQ(mode_of(at("photos/photos")), 0750U);
  EXPECT_EQ(mode_of(at("photos/photos/raw")), 0705U);
  EXPECT_EQ(mode_of(at("photos/photos/a.jpg")), 0604U);
  EXPECT_EQ(mode_of(at("photos/photos/raw/b.cr2")), 0640U);
  EXPECT_EQ(read_text(at("photos/photos/raw/b.cr2")), "raw!");
}

// As root every folder can be filled; an unprivileged user finds out whether the
// modes were set in the right order.
TEST_F(TreeCommitTest, ReadOnlyFoldersAreMergedAndClosedDeepestFirstAsAnUnprivilegedUser) {
  if (const auto why = test::without_root("to look inside the folders the unprivileged user closes")) {
    GTEST_SKIP() << *why;
  }
  const std::string report = test::run_as_nobody([&]() -> std::string {
    const fs::path part = at("dst/.tarlume-part");
    if (::mkdir(at("dst").c_str(), 0755) != 0 || ::mkdir(part.c_str(), 0700) != 0) return "cannot make folders";
    write_text(at("dst/keep.txt"), "mine");
    Result<PackedTree> tree = laid_out(
        part,
        {folder("ro", 0555), file("ro/f", "abc", 0444), folder("ro/closed", 0444), file("ro/closed/g", "gg", 0640)},
        {"abc", "gg"});
    if (!tree.ok()) return "layout: " + tree.error().text();
    if (Status placed = tree_place(&*tree, part, at("dst"), std::nullopt); !placed.ok()) {
      return "merge: " + placed.error().text();
    }
    // The same modes on a new target, where everything comes with one rename.
    const fs::path part2 = at(".new.tarlume-part");
    if (::mkdir(part2.c_str(), 0700) != 0) return "cannot make the second part folder";
    Result<PackedTree> tree2 =
        laid_out(part2, {folder("shut", 0444), folder("shut/in", 0500), file("shut/in/h", "h", 0600)}, {"h"});
    if (!tree2.ok()) return "layout 2: " + tree2.error().text();
    if (Status placed = tree_place(&*tree2, part2, at("new"), std::nullopt); !placed.ok()) {
      return "rename: " + placed.error().text();
    }
    return "";
  });
  ASSERT_EQ(report, "");
  EXPECT_EQ(mode_of(at("dst/ro")), 0555U);
  EXPECT_EQ(mode_of(at("dst/ro/f")), 0444U);
  EXPECT_EQ(mode_of(at("dst/ro/closed")), 0444U);
  EXPECT_EQ(mode_of(at("dst/ro/closed/g")), 0640U);
  EXPECT_EQ(read_text(at("dst/ro/closed/g")), "gg");
  EXPECT_EQ(read_text(at("dst/keep.txt")), "mine");
  EXPECT_FALSE(test::exists(at("dst/.tarlume-part")));
  EXPECT_EQ(mode_of(at("new/shut")), 0444U);
  EXPECT_EQ(mode_of(at("new/shut/in")), 0500U);
  EXPECT_EQ(read_text(at("new/shut/in/h")), "h");
}

TEST_F(TreeCommitTest, MergeKeepsTheModesOfFoldersTheUserAlreadyHad) {
  const fs::path part = at("dst/.tarlume-part");
  fs::create_directories(at("dst/docs"));
  ::chmod(at("dst/docs").c_str(), 0711);
  ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
  Result<PackedTree> tree =
      laid_out(part, {folder("docs", 0755), file("docs/a", "a", 0644), folder("docs/new", 0750)}, {"a"});
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_TRUE(tree_place(&*tree, part, at("dst"), std::nullopt).ok());
  EXPECT_EQ(mode_of(at("dst/docs")), 0711U);
  EXPECT_EQ(mode_of(at("dst/docs/new")), 0750U);
  EXPECT_EQ(mode_of(at("dst/docs/a")), 0644U);
}

TEST(TreeSyncTest, WholeFileSystemOnlyForManyFilesWithTheFolderOpen) {
  const struct {
    size_t files;
    bool open;
    bool whole;
  } cases[] = {{0, true, false}, {64, true, false}, {65, true, true}, {65, false, false}, {100000, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(tree_sync_whole_fs(c.files, c.open), c.whole) << c.files << " files, open " << c.open;
  }
}

TEST_F(TreeCommitTest, SyncFlushesEachFileOrFailsOnAMissingOne) {
  const fs::path part = at("part");
  ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
  Result<PackedTree> tree =
      laid_out(part, {file("a", "aa", 0644), file("empty", "", 0644), file("b", "b", 0644)}, {"aa", "b"});
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_TRUE(tree_sync(*tree, UniqueFd()).ok());
  // Empty files are never opened for the sync.
  ASSERT_EQ(::unlink((part / "empty").c_str()), 0);
  EXPECT_TRUE(tree_sync(*tree, UniqueFd(::open(part.c_str(), O_RDONLY | O_DIRECTORY))).ok());
  ASSERT_EQ(::unlink((part / "b").c_str()), 0);
  const Status missing = tree_sync(*tree, UniqueFd());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace tarlume
