/*
 * Checks how a received tree gets from its part folder to its final place, from single moves up to
 * whole placements and the sync before them. The placement tests share one path: laid_out writes
 * an index and its file contents into a part folder, place opens a handle on that folder and calls
 * tree_place, and the test then reads back modes, contents and what is left behind. A new target
 * is reached by a rename, an existing one by a merge, and the expected modes differ between the
 * two. Tests that need a mount or a change of user skip themselves where that is not possible.
 */
#include "engine/tree/tree_commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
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
  // Mounting needs privileges the test run may lack, so a failure is kept in mounted_ instead of
  // thrown. Callers have to ask ok() before use: without the mount the path is a plain folder on
  // the same file system and nothing would be copied across.
  explicit TmpfsMount(const fs::path& at, const std::string& size = "8m") : path_(at) {
    fs::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  // MNT_DETACH takes the mount out of the folder tree even while something still holds it open.
  // The tests keep the object as a local, so it is unmounted before the fixture's scratch folder
  // is destroyed.
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same path a second time, so there is one owner per mount.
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
    // rfind with position 0 can match at the start only, which makes this a prefix test.
    // Subfolders are not searched.
    if (name.rfind(".tarlume-move-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Scratch folders live below /tmp and belong to the unprivileged user, so that a child
// that drops to it can work in them.
// The umask the expected modes are worked out under.
class TreeCommitTest : public ::testing::Test {
 protected:
  // ADD_FAILURE is used because the ASSERT macros return from the function, which a constructor
  // does not allow. The test body still runs after a failure here.
  TreeCommitTest() : dir_(fs::temp_directory_path()) {
    if (!test::hand_to_nobody(dir_.path())) ADD_FAILURE() << "cannot give " << dir_.path() << " to nobody";
  }
  fs::path at(const std::string& rel) const { return dir_ / rel; }
  // Declared before dir_, so the mask is in force when the scratch folder is made and is put back
  // after that folder is destroyed. With 022, a folder asked for with 0777 gets 0755 and a file
  // asked for with 0666 gets 0644.
  test::ScopedUmask mask_{022};
  ScratchDir dir_;
};

// ---------------------------------------------------------------------------------------
// file_move

TEST_F(TreeCommitTest, MoveRenamesOverAnExistingFileAndRefusesAFolder) {
  // An existing file at the destination is replaced, as rename does. A folder there is refused,
  // and the source has to survive the refusal so that the move can be tried again.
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

// rename cannot cross file systems, so this move has to copy. The copy must look the same as a
// rename from outside: the old file replaced, the mode kept, the source gone and no temporary name
// left.
TEST_F(TreeCommitTest, MoveAcrossFileSystemsCopiesWithItsModeThenRemovesTheSource) {
  TmpfsMount other(at("other"));
  if (!other.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The 7 extra bytes leave a short tail after the last full block, which a copy loop working in
  // whole blocks would lose.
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

// The copy needs 1024 KiB and the tmpfs has 64, so the write fails part of the way through. The
// user's older file must still be whole then, which rules out writing the copy straight over it.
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
  // The part already copied takes up space on a full file system, so the failed move must also
  // remove its temporary file.
  EXPECT_TRUE(leftovers(small.path()).empty());
}

TEST_F(TreeCommitTest, CopyRefusesASourceThatIsNotARegularFile) {
  TmpfsMount other(at("other"));
  if (!other.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // A fifo with no writer would block a plain open for reading, and it has no contents to copy.
  // The move must end with an error, keep the fifo and create nothing on the other side.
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
  // One slot is used for a run of opens below the same folder handle. Each successful open
  // replaces the file behind the descriptor but not its number, so code that holds the number can
  // keep using it.
  Result<TreeRoot> root = open_dir_handle(dir_.path());
  ASSERT_TRUE(root.ok());
  UniqueFd slot;
  // 04755 asks for the set-user-ID bit as well. The check below masks with 07000, so a created
  // file that kept set-user-ID, set-group-ID or the sticky bit would fail it.
  ASSERT_TRUE(open_at_slot(root->handle.get(), "x", true, 04755, slot).ok());
  const int number = slot.get();
  EXPECT_EQ(mode_of(at("x")) & 07000, 0U);
  ASSERT_TRUE(open_at_slot(root->handle.get(), "x", false, 0, slot).ok());
  EXPECT_EQ(slot.get(), number);
  // Close-on-exec belongs to the descriptor, not to the open file, and dup2 clears it on the new
  // descriptor. It is therefore checked after the slot was filled a second time.
  EXPECT_EQ(::fcntl(slot.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_EQ(::symlink("x", at("link").c_str()), 0);
  // The link points at x, which exists and could be opened, so ELOOP shows that the last component
  // was not followed.
  const Status link = open_at_slot(root->handle.get(), "link", false, 0, slot);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().os_code(), ELOOP);
  // The length 3 is given because a string_view made from the bare literal would end at the NUL.
  // As a C string the name would be cut to "a", a different file, so it must be refused before any
  // open.
  const Status nul = open_at_slot(root->handle.get(), std::string_view("a\0b", 3), false, 0, slot);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "path contains NUL");
  // Neither failed open may close the slot or change its number.
  EXPECT_EQ(slot.get(), number);
}

// ---------------------------------------------------------------------------------------
// merge_into_folder

TEST_F(TreeCommitTest, MergeReplacesFilesKeepsOthersAndLeavesReservedNames) {
  // Reserved names are planted at the top and one level down, as files and as a folder, because
  // the merge has to pass over them at each depth and whatever their kind.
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
  // The reserved names are skipped, not deleted: they stay in the source and have no counterpart
  // in the destination.
  for (const char* reserved : {"src/.tarlume-index", "src/sub/.tarlume-part", "src/sub/.tarlume-held"}) {
    EXPECT_TRUE(test::exists(at(reserved))) << reserved;
  }
  for (const char* reserved : {"dst/.tarlume-index", "dst/sub/.tarlume-part", "dst/sub/.tarlume-held"}) {
    EXPECT_FALSE(test::exists(at(reserved))) << reserved;
  }
}

// With a hold folder a taken name is no error. The received file goes to the same relative path
// below the hold folder and the user's file stays. Here a.txt and sub/deeper/c.txt are taken,
// while sub/b.txt is free and goes to its normal place.
TEST_F(TreeCommitTest, MergeWithHoldFolderDivertsTakenNames) {
  fs::create_directories(at("src/sub/deeper"));
  write_text(at("src/a.txt"), "received a");
  write_text(at("src/sub/b.txt"), "received b");
  write_text(at("src/sub/deeper/c.txt"), "received c");
  fs::create_directories(at("dst/sub/deeper"));
  write_text(at("dst/a.txt"), "old a");
  write_text(at("dst/sub/deeper/c.txt"), "old c");

  // The hold folder does not exist yet, so the merge has to make it together with sub/deeper below
  // it.
  ASSERT_TRUE(merge_into_folder(at("src"), at("dst"), at("dst/.tarlume-held")).ok());
  EXPECT_EQ(read_text(at("dst/a.txt")), "old a");
  EXPECT_EQ(read_text(at("dst/.tarlume-held/a.txt")), "received a");
  EXPECT_EQ(read_text(at("dst/sub/b.txt")), "received b");
  EXPECT_FALSE(test::exists(at("dst/.tarlume-held/sub/b.txt")));
  EXPECT_EQ(read_text(at("dst/sub/deeper/c.txt")), "old c");
  EXPECT_EQ(read_text(at("dst/.tarlume-held/sub/deeper/c.txt")), "received c");
}

// Without a hold folder there is nowhere to divert a taken name, so the file-over-folder error of
// the move reaches the caller, and the received file stays in the source.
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

// The link leads to a folder, so a merge that asked for the kind of the link's target would walk
// into it and move its files away. The link has to be moved by its own name.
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
// The size is taken from the text, so the index agrees with the contents given to laid_out. A text
// of another length there would shift the bytes of the files after it.
IndexEnt file(std::string p, std::string_view text, uint32_t m) {
  return IndexEnt{std::move(p), text.size(), m, 0, false};
}

// Lays `entries` out under `part` and writes `texts` (the non-empty files' contents, in
// index order) into the files, as a finished tree sink leaves them.
Result<PackedTree> laid_out(const fs::path& part, const std::vector<IndexEnt>& entries,
                            const std::vector<std::string>& texts) {
  TL_ASSIGN(PackedTree tree, PackedTree::open(tree_index_bytes("t", entries), part));
  // The contents are joined without separators, since the index sizes alone say where a file ends.
  // For "jpeg" and "raw!" the region is the 8 bytes "jpegraw!": bytes 0 to 3 belong to the first
  // file, 4 to 7 to the second. Empty files take no bytes, which is why texts leaves them out.
  std::string region;
  for (const std::string& t : texts) region += t;
  OpenFileCache cache;
  const auto* bytes = reinterpret_cast<const uint8_t*>(region.data());
  TL_TRY(packed_write_files(tree, cache, std::span<const uint8_t>(bytes, region.size()), 0));
  return tree;
}

// tree_place with a handle on `part` opened now, as the sink keeps one from its open.
Status place(const PackedTree* tree, const fs::path& part, const fs::path& target,
             const std::optional<fs::path>& hold = std::nullopt, bool made_here = false) {
  // The handle is opened right before the placement, so part and handle name the same folder.
  // Tests about a part folder replaced in between cannot use this helper and call tree_place with
  // a handle opened earlier.
  Result<TreeRoot> root = open_dir_handle(part);
  if (!root.ok()) return std::move(root).error();
  return tree_place(tree, *root, target, hold, made_here);
}

// The part folder itself becomes the target, so the index entry "photos" ends up one level down,
// at photos/photos. None of the index modes has a bit that the mask 022 takes away, so they are
// expected unchanged.
TEST_F(TreeCommitTest, PlaceOnANewTargetRenamesOnceAndGivesIndexModes) {
  const fs::path part = at(".photos.tarlume-part");
  ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
  Result<PackedTree> tree = laid_out(part,
                                     {folder("photos", 0750), file("photos/a.jpg", "jpeg", 0604),
                                      folder("photos/raw", 0705), file("photos/raw/b.cr2", "raw!", 0640)},
                                     {"jpeg", "raw!"});
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_TRUE(place(&*tree, part, at("photos")).ok());
  EXPECT_FALSE(test::exists(part));
  // The index has no entry for the top of the tree, so the target keeps the 0700 its part folder
  // was made with.
  EXPECT_EQ(mode_of(at("photos")), 0700U);
  EXPECT_EQ(mode_of(at("photos/photos")), 0750U);
  EXPECT_EQ(mode_of(at("photos/photos/raw")), 0705U);
  EXPECT_EQ(mode_of(at("photos/photos/a.jpg")), 0604U);
  EXPECT_EQ(mode_of(at("photos/photos/raw/b.cr2")), 0640U);
  EXPECT_EQ(read_text(at("photos/photos/raw/b.cr2")), "raw!");
}

// As root every folder can be filled; an unprivileged user finds out whether the
// modes were set in the right order on a new target, and whether read-only files and
// folders of the index get in the way of a merge.
TEST_F(TreeCommitTest, ReadOnlyFoldersAreMergedAndClosedDeepestFirstAsAnUnprivilegedUser) {
  if (const auto why = test::without_root("to look inside the folders the unprivileged user closes")) {
    GTEST_SKIP() << *why;
  }
  // The work runs in a child process, where a failed gtest assertion would not reach this one.
  // Failures are therefore returned as text, and an empty string means success.
  const std::string report = test::run_as_nobody([&]() -> std::string {
    const fs::path part = at("dst/.tarlume-part");
    if (::mkdir(at("dst").c_str(), 0755) != 0 || ::mkdir(part.c_str(), 0700) != 0) return "cannot make folders";
    write_text(at("dst/keep.txt"), "mine");
    // ro lacks write permission and ro/closed lacks search permission. If either got its index
    // mode before its contents were moved, an unprivileged user could no longer move them.
    Result<PackedTree> tree = laid_out(
        part,
        {folder("ro", 0555), file("ro/f", "abc", 0444), folder("ro/closed", 0444), file("ro/closed/g", "gg", 0640)},
        {"abc", "gg"});
    if (!tree.ok()) return "layout: " + tree.error().text();
    if (Status placed = place(&*tree, part, at("dst")); !placed.ok()) {
      return "merge: " + placed.error().text();
    }
    // The same modes on a new target, where everything comes with one rename.
    const fs::path part2 = at(".new.tarlume-part");
    if (::mkdir(part2.c_str(), 0700) != 0) return "cannot make the second part folder";
    // Without search permission on shut, nothing below it can be reached. So shut/in must get 0500
    // first and shut its 0444 last; in the other order the change on shut/in would fail.
    Result<PackedTree> tree2 =
        laid_out(part2, {folder("shut", 0444), folder("shut/in", 0500), file("shut/in/h", "h", 0600)}, {"h"});
    if (!tree2.ok()) return "layout 2: " + tree2.error().text();
    if (Status placed = place(&*tree2, part2, at("new")); !placed.ok()) {
      return "rename: " + placed.error().text();
    }
    return "";
  });
  ASSERT_EQ(report, "");
  // Folders a merge makes get the default mode; their read-only files are still moved.
  EXPECT_EQ(mode_of(at("dst/ro")), 0755U);
  EXPECT_EQ(mode_of(at("dst/ro/f")), 0444U);
  EXPECT_EQ(mode_of(at("dst/ro/closed")), 0755U);
  EXPECT_EQ(mode_of(at("dst/ro/closed/g")), 0640U);
  EXPECT_EQ(read_text(at("dst/ro/closed/g")), "gg");
  EXPECT_EQ(read_text(at("dst/keep.txt")), "mine");
  EXPECT_FALSE(test::exists(at("dst/.tarlume-part")));
  // These checks run in the parent as root, which can still look through a folder with mode 0444.
  EXPECT_EQ(mode_of(at("new/shut")), 0444U);
  EXPECT_EQ(mode_of(at("new/shut/in")), 0500U);
  EXPECT_EQ(read_text(at("new/shut/in/h")), "h");
}

// The index asks for 0755 on docs, which the user already has with 0711, and for 0750 on the new
// docs/new. The first must stay 0711 and the second gets the default, 0777 without 022 = 0755.
// Files get their index mode in both cases.
TEST_F(TreeCommitTest, MergeKeepsTheModesOfFoldersTheUserAlreadyHadAndMakesNewOnesWithTheDefault) {
  const fs::path part = at("dst/.tarlume-part");
  fs::create_directories(at("dst/docs"));
  ::chmod(at("dst/docs").c_str(), 0711);
  ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
  Result<PackedTree> tree =
      laid_out(part, {folder("docs", 0755), file("docs/a", "a", 0644), folder("docs/new", 0750)}, {"a"});
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_TRUE(place(&*tree, part, at("dst")).ok());
  EXPECT_EQ(mode_of(at("dst/docs")), 0711U);
  EXPECT_EQ(mode_of(at("dst/docs/new")), 0755U);
  EXPECT_EQ(mode_of(at("dst/docs/a")), 0644U);
}

// Every entry below `folder` with its kind, mode and contents (or link text), for
// showing that nothing there changed.
std::string snapshot(const fs::path& folder) {
  // One line per entry, with the mode as a decimal number: a file victim.txt with mode 0600 and
  // the text "private" gives "victim.txt 384 = private". Entries are in the order the directory
  // yields them, not sorted, so compare snapshots of one and the same folder.
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    out += fs::relative(p, folder).string() + " " + std::to_string(mode_of(p));
    // Links are asked for first because is_regular_file follows them: a link to a file would
    // otherwise be listed with that file's contents instead of its own text.
    if (it->is_symlink()) {
      out += " -> " + fs::read_symlink(p).string();
    } else if (it->is_regular_file()) {
      out += " = " + read_text(p).value_or("?");
    }
    out += "\n";
  }
  return out;
}

// A received tree meeting links planted in the destination: at the top of the tree, in
// the middle and at the last component, with and without a hold folder. The link
// always points at "outside", which must never change.
TEST_F(TreeCommitTest, MergeNeverFollowsALinkPlantedInTheDestination) {
  // Each row plants its links, lays out its entries and places them. A row with a taken name must
  // fail on that name; a row without one must succeed and leave the listed files. With hold set, a
  // link in a folder's place diverts what is below it: in "middle held" docs is a real folder, so
  // it is docs/sub that moves to the hold folder.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // below the row, link -> text
    std::vector<const char*> folders;                          // below the row, made first
    std::vector<IndexEnt> entries;
    bool hold;
    const char* taken;                                         // the name the merge fails on, or none
    std::vector<std::pair<const char*, const char*>> files;    // below the row, path -> contents
  } rows[] = {
      {"top", {{"dst/docs", "../outside"}}, {}, {folder("docs", 0755), file("docs/new.txt", "n", 0644),
       folder("docs/sub", 0755)}, false, "dst/docs", {}},
      {"top held", {{"dst/docs", "../outside"}}, {}, {folder("docs", 0755), file("docs/new.txt", "n", 0644),
       folder("docs/sub", 0755)}, true, nullptr, {{"dst/.tarlume-held/docs/new.txt", "n"}}},
      {"middle", {{"dst/docs/sub", "../../outside"}}, {"dst/docs"}, {folder("docs", 0755), folder("docs/sub", 0755),
       file("docs/sub/deep/x", "x", 0644)}, false, "dst/docs/sub", {}},
      {"middle held", {{"dst/docs/sub", "../../outside"}}, {"dst/docs"}, {folder("docs", 0755),
       folder("docs/sub", 0755), file("docs/sub/deep/x", "x", 0644)}, true, nullptr,
       {{"dst/.tarlume-held/docs/sub/deep/x", "x"}}},
      {"last, a file", {{"dst/docs/victim.txt", "../../outside/victim.txt"}}, {"dst/docs"},
       {folder("docs", 0755), file("docs/victim.txt", "n", 0666)}, false, nullptr, {{"dst/docs/victim.txt", "n"}}},
      {"last, a folder", {{"dst/docs/empty", "../../outside"}}, {"dst/docs"},
       {folder("docs", 0755), folder("docs/empty", 0777)}, false, "dst/docs/empty", {}},
      {"the target", {{"dst", "outside"}}, {}, {file("a.txt", "a", 0644)}, false, "dst", {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path base = at("row" + std::to_string(n++));
    fs::create_directories(base / "outside");
    write_text(base / "outside/victim.txt", "private");
    ::chmod((base / "outside/victim.txt").c_str(), 0600);
    // Folders come before the links, since a link such as dst/docs/sub needs dst/docs to exist.
    for (const char* f : row.folders) fs::create_directories(base / f);
    // In the last row dst is itself the link, and a folder made there would make the symlink call
    // fail. Reading front() requires at least one link in each row.
    if (row.links.front().first != std::string("dst")) fs::create_directories(base / "dst");
    // The texts are relative and resolve from the folder the link is in: "../outside" from dst and
    // "../../outside" from dst/docs both reach the row's own outside folder.
    for (const auto& [link, text] : row.links) ASSERT_EQ(::symlink(text, (base / link).c_str()), 0) << link;
    const std::string before = snapshot(base / "outside");

    // A receiving folder with a hold folder keeps its part folder inside; a named target
    // has it beside.
    const fs::path part = row.hold ? base / "dst/.tarlume-part" : base / ".dst.tarlume-part";
    ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
    std::vector<std::string> texts;
    for (const IndexEnt& e : row.entries) {
      // Folders and empty files have no text. The contents are picked by path, so a new row with
      // another text has to be added here as well as in its expected files.
      if (!e.d && e.s > 0) texts.emplace_back(e.p == "docs/sub/deep/x" ? "x" : e.p == "a.txt" ? "a" : "n");
    }
    Result<PackedTree> tree = laid_out(part, row.entries, texts);
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    // Written after the layout, this file shows in the refused rows whether the part folder was
    // left alone.
    write_text(part / ".tarlume-index", "index");

    const Status placed = place(&*tree, part, base / "dst",
                                row.hold ? std::optional<fs::path>(base / "dst/.tarlume-held") : std::nullopt);
    // Checked before the result is looked at, so it covers refused and successful rows alike.
    // Modes count too: outside/victim.txt has 0600 and the index asks for 0666, so a chmod through
    // the link would show here.
    EXPECT_EQ(snapshot(base / "outside"), before);
    if (row.taken != nullptr) {
      ASSERT_FALSE(placed.ok());
      EXPECT_EQ(placed.error().text(), "cannot merge into " + (base / row.taken).string() + ": not a folder");
      // Refused before anything moved: the next attempt finds the part folder whole.
      EXPECT_EQ(read_text(part / ".tarlume-index"), "index");
      for (const IndexEnt& e : row.entries) EXPECT_TRUE(test::exists(part / e.p)) << e.p;
    } else {
      ASSERT_TRUE(placed.ok()) << placed.error().text();
      EXPECT_FALSE(test::exists(part));
      // In the row "last, a file" the link gives way to the received file, as a rename replaces
      // the link and not what it points to.
      for (const auto& [path, text] : row.files) EXPECT_EQ(read_text(base / path), text) << path;
    }
  }
}

// A folder both users may write to: the receiver's own private folder must stay out of
// reach of what another local user plants there, as a link or in place of the part
// folder, between the layout and the commit.
class SharedFolderTest : public TreeCommitTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, so the tests below need no check of
    // their own.
    if (const auto why = test::without_root("to act as two users")) GTEST_SKIP() << *why;
    // The other user must reach the shared folder.
    ::chmod(dir_.path().c_str(), 0755);
    // Created under the mask 022 the folder would have 0755, so it takes an explicit chmod to let
    // the other user write.
    fs::create_directories(at("shared"));
    ::chmod(at("shared").c_str(), 0777);
    fs::create_directories(at("private"));
    write_text(at("private/secret.txt"), "the receiver's own");
    // The private folder belongs to the receiver, who could write there if a link led the
    // placement into it. The files are written first, while the folder still has its initial owner
    // and mode.
    ASSERT_EQ(::chown(at("private").c_str(), test::kNobody, test::kNobody), 0);
    ASSERT_EQ(::chown(at("private/secret.txt").c_str(), test::kNobody, test::kNobody), 0);
    ::chmod(at("private").c_str(), 0700);
  }

  // As the receiver (uid 65534): lays out {docs/, docs/secret.txt} in `part` and keeps
  // the handles of its open and its layout; then `attack` runs as the other user; then
  // the receiver places the tree at `target`. Answers the placement's failure,
  // "placed", or what went wrong on the way.
  std::string receive(const fs::path& part, const fs::path& target, const std::function<std::string()>& attack) {
    const std::vector<IndexEnt> entries = {folder("docs", 0755), file("docs/secret.txt", "received", 0644)};
    // The layout happens in a child so that its files belong to the receiver. The PackedTree built
    // there ends with the child, and only the text comes back, which is why the parent opens the
    // tree again below.
    const std::string made = test::run_as_nobody([&]() -> std::string {
      if (::mkdir(part.c_str(), 0700) != 0) return "cannot make the part folder";
      Result<PackedTree> tree = laid_out(part, entries, {"received"});
      return tree.ok() ? "" : "layout: " + tree.error().text();
    });
    if (!made.empty()) return made;
    // The children inherit these, as the receiver's sink holds them from its open on.
    Result<PackedTree> tree = PackedTree::open(tree_index_bytes("t", entries), part);
    // A handle stays with the folder it was opened on, even when that folder is renamed. Opened
    // before the other user acts, it lets the placement notice that the path now leads elsewhere.
    Result<TreeRoot> root = open_dir_handle(part);
    if (!tree.ok() || !root.ok()) return "cannot open the part folder";
    if (const std::string attacked = test::run_as_other_user(attack); !attacked.empty()) return "attack: " + attacked;
    return test::run_as_nobody([&]() -> std::string {
      // Called directly and not through place, which would open a fresh handle on whatever has
      // taken the part folder's path by now.
      const Status placed = tree_place(&*tree, *root, target, std::nullopt);
      return placed.ok() ? "placed" : placed.error().text();
    });
  }
};

// The limit lies between 64 and 65 files: 64 are still synced one by one, 65 with the folder open
// are synced by a flush of the whole file system. Without an open folder there is nothing to call
// that flush on, so even 100000 files go one by one.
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

// Three files are far below the limit for flushing the whole file system, so the sync goes file by
// file with or without a folder handle. Deleting files then shows which ones it opens.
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
  // b has contents, so its absence must come back as ENOENT; a sync that passed over it would
  // report data as flushed that is not there.
  const Status missing = tree_sync(*tree, UniqueFd());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}


// The target exists, so this is a merge, and the planted link has the name of the tree's folder
// docs. The private folder holds a secret.txt just as the tree's docs does, so following the link
// would overwrite the receiver's file and show in the snapshot.
TEST_F(SharedFolderTest, ALinkPlantedByAnotherUserIsNeverFollowed) {
  const std::string before = snapshot(at("private"));
  const std::string report = receive(at("shared/.tarlume-part"), at("shared"), [&]() -> std::string {
    return ::symlink(at("private").c_str(), at("shared/docs").c_str()) == 0 ? "" : "symlink failed";
  });
  EXPECT_EQ(report, "cannot merge into " + at("shared/docs").string() + ": not a folder");
  EXPECT_EQ(snapshot(at("private")), before);
  EXPECT_EQ(read_text(at("private/secret.txt")), "the receiver's own");
}

TEST_F(SharedFolderTest, APartFolderSwappedBeforeTheCommitIsRefused) {
  const std::string before = snapshot(at("private"));
  // Renaming within one folder needs no write permission on the folder renamed.
  const auto swap_for_link = [&](const fs::path& part) {
    // The returned closure runs after the outer lambda has ended, so it takes its own copy of
    // part; the remaining captures refer to things that live as long as the test.
    return [&, part]() -> std::string {
      if (::rename(part.c_str(), at("shared/moved").c_str()) != 0) return "rename failed";
      return ::symlink(at("private").c_str(), part.c_str()) == 0 ? "" : "symlink failed";
    };
  };
  // The replacement is a real folder that even has a docs inside, so looking for a link is not
  // enough to notice it. The path has to be compared with the folder behind the handle.
  const auto swap_for_folder = [&](const fs::path& part) {
    return [&, part]() -> std::string {
      if (::rename(part.c_str(), at("shared/moved").c_str()) != 0) return "rename failed";
      std::error_code ec;
      fs::create_directories(part / "docs", ec);
      if (ec) return "mkdir failed";
      write_text(part / "docs/planted.txt", "the other user's");
      return "";
    };
  };
  const struct {
    const char* name;
    fs::path part;
    fs::path target;
    bool link;
  } rows[] = {
      {"beside a new target, a link", at("shared/.t.tarlume-part"), at("shared/t"), true},
      {"beside a new target, a folder", at("shared/.t.tarlume-part"), at("shared/t"), false},
      {"inside a receiving folder, a link", at("shared/.tarlume-part"), at("shared"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The two closures have different types, so both are wrapped in std::function to give the
    // conditional one common type.
    const std::function<std::string()> attack = row.link ? std::function<std::string()>(swap_for_link(row.part))
                                                         : std::function<std::string()>(swap_for_folder(row.part));
    // The three rows expect the same message: what took the folder's place and where the target
    // lies make no difference.
    EXPECT_EQ(receive(row.part, row.target, attack), "part folder " + row.part.string() + " was replaced");
    EXPECT_EQ(snapshot(at("private")), before);
    EXPECT_FALSE(test::exists(at("shared/t")));
    EXPECT_FALSE(test::exists(at("shared/docs")));
    // The folder laid out is still whole where the other user put it.
    EXPECT_EQ(read_text(at("shared/moved/docs/secret.txt")), "received");
    // The rows share the path shared/moved, and two of them the part folder's path, so both are
    // cleared for the next row. Errors are ignored, as not each path has to exist at this point.
    std::error_code ec;
    fs::remove_all(at("shared/moved"), ec);
    fs::remove_all(row.part, ec);
    ::unlink(row.part.c_str());
  }
}

TEST_F(TreeCommitTest, ModesFollowTheUmaskAndMergedFoldersGetTheDefault) {
  // Replaces the fixture's 022 for this test. Without the bits of 027, 0777 becomes 0750, 0666
  // becomes 0640, 0555 becomes 0550 and 0705 becomes 0700.
  const test::ScopedUmask mask(027);
  const std::vector<IndexEnt> entries = {folder("d", 0777), file("d/f", "f", 0666), file("d/x", "x", 0777),
                                         folder("d/ro", 0555), folder("d/new", 0705)};
  const std::vector<std::string> texts = {"f", "x"};
  ASSERT_EQ(::mkdir(at(".new.tarlume-part").c_str(), 0700), 0);
  Result<PackedTree> fresh = laid_out(at(".new.tarlume-part"), entries, texts);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  ASSERT_TRUE(place(&*fresh, at(".new.tarlume-part"), at("new")).ok());
  EXPECT_EQ(mode_of(at("new")), 0700U);
  EXPECT_EQ(mode_of(at("new/d")), 0750U);
  EXPECT_EQ(mode_of(at("new/d/f")), 0640U);
  EXPECT_EQ(mode_of(at("new/d/x")), 0750U);
  EXPECT_EQ(mode_of(at("new/d/ro")), 0550U);
  EXPECT_EQ(mode_of(at("new/d/new")), 0700U);

  // The existing folders get modes that differ from what the index would give them, 0750 and 0550,
  // so a merge that set them would be noticed.
  fs::create_directories(at("old/d/ro"));
  ::chmod(at("old/d").c_str(), 0711);
  ::chmod(at("old/d/ro").c_str(), 0777);
  ASSERT_EQ(::mkdir(at(".old.tarlume-part").c_str(), 0700), 0);
  Result<PackedTree> merged = laid_out(at(".old.tarlume-part"), entries, texts);
  ASSERT_TRUE(merged.ok()) << merged.error().text();
  ASSERT_TRUE(place(&*merged, at(".old.tarlume-part"), at("old")).ok());
  EXPECT_EQ(mode_of(at("old/d")), 0711U);
  EXPECT_EQ(mode_of(at("old/d/ro")), 0777U);
  // The default and not the index decides for a folder made by the merge: 0777 without 027 is
  // 0750, while the same entry became 0700 on the new target above.
  EXPECT_EQ(mode_of(at("old/d/new")), 0750U);
  EXPECT_EQ(mode_of(at("old/d/f")), 0640U);
  EXPECT_EQ(mode_of(at("old/d/x")), 0750U);
}

// Files the writer made with their final mode are not set again; whatever made one
// differ (another mask at the commit, a default ACL, an edit) still gets every file of
// that mode its index mode, onto a new target and in a merge alike.
TEST_F(TreeCommitTest, FilesMadeHereGetTheirIndexModesWhateverChangedSince) {
  struct Case {
    const char* name;
    // The files are laid out under the fixture's 022 in each case, and this mask applies to the
    // placement alone. With 077, 0644 and 0604 become 0600, and 0444 becomes 0400.
    mode_t commit_mask;
    mode_t first_changed_to;  // 0: left as made
    bool merge;
    std::vector<uint32_t> want;  // a, b, c, d, e
  };
  const std::vector<Case> cases = {
      {"as made", 022, 0, false, {0644, 0644, 0600, 0444, 0604}},
      {"as made, merged", 022, 0, true, {0644, 0644, 0600, 0444, 0604}},
      {"mask changed", 077, 0, false, {0600, 0600, 0600, 0400, 0600}},
      {"first changed behind", 022, 0660, false, {0644, 0644, 0600, 0444, 0604}},
      {"first changed behind, merged", 022, 0660, true, {0644, 0644, 0600, 0444, 0604}},
  };
  // a and b share the mode 0644, so a change to a alone shows whether both still end up right. e
  // is empty and has no text in the laid_out call, yet needs its mode like the others.
  const std::vector<IndexEnt> entries = {folder("t", 0755), file("t/a", "a", 0644), file("t/b", "b", 0644),
                                         file("t/c", "c", 0600), file("t/d", "d", 0444), file("t/e", "", 0604)};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(n++);
    const fs::path part = at("." + name + ".tarlume-part");
    ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
    Result<PackedTree> tree = laid_out(part, entries, {"a", "b", "c", "d"});
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    if (c.first_changed_to != 0) {
      ASSERT_EQ(::chmod((part / "t/a").c_str(), c.first_changed_to), 0);
    }
    // An existing target folder is what turns the placement into a merge.
    if (c.merge) fs::create_directories(at(name));
    {
      // Limited to this block, so the commit sees the other mask and the next case is laid out
      // under 022 again.
      const test::ScopedUmask commit_mask(c.commit_mask);
      ASSERT_TRUE(place(&*tree, part, at(name), std::nullopt, true).ok());
    }
    const std::vector<uint32_t> got = {mode_of(at(name + "/t/a")), mode_of(at(name + "/t/b")),
                                       mode_of(at(name + "/t/c")), mode_of(at(name + "/t/d")),
                                       mode_of(at(name + "/t/e"))};
    EXPECT_EQ(got, c.want);
  }
}

TEST(StateFileNameTest, NamesTheEngineKeepsForItself) {
  const struct {
    const char* name;
    bool state;
  } cases[] = {
      {".tarlume-index", true},          {".tarlume-part", true},
      {".tarlume-held", true},           {".tarlume-index.tmp", true},
      {".tarlume-held.tmp", true},       {"x.tarlume-part", true},
      {".x.tarlume-part", true},         {".x.tarlume-part.resume", true},
      {".x.tarlume-part.seed", true},    {".x.tarlume-part.resume.tmp", true},
      {"x.tarlume-part.tmp", true},      {".x.tarlume-part.seed.tmp", true},
      {".tarlume-indexx", false},        {"x.tarlume-part.resume.bak", false},
      {".tarlume-held.txt", false},      {"x.tarlume-part.tmp.tmp", false},
      {"tarlume-part", false},           {"x.tarlume-index", false},
      {".tarlume-move-abc", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_engine_state_name(c.name), c.state) << c.name;
}

// A received tree holding names of the engine's state files, at the top and deeper:
// laid out, never moved to the target, gone with the part folder; the user's own
// files of those names at the target stay as they are.
TEST_F(TreeCommitTest, StateFileNamesInATreeNeverReachTheTarget) {
  const std::vector<IndexEnt> entries = {
      file("x.tarlume-part", "planted part", 0644),  folder("d", 0755),
      file("d/.y.tarlume-part.resume", "planted record", 0644), file("d/z.tarlume-part.seed.tmp", "seed", 0644),
      folder("d/w.tarlume-part", 0755),               file("d/w.tarlume-part/f", "inside", 0644),
      file("d/keep", "kept", 0644),
  };
  // One text per non-empty file in index order; the two folders between them have none.
  const std::vector<std::string> texts = {"planted part", "planted record", "seed", "inside", "kept"};
  const char* state[] = {"x.tarlume-part", "d/.y.tarlume-part.resume", "d/z.tarlume-part.seed.tmp",
                         "d/w.tarlume-part", ".tarlume-index"};
  // The first pass renames onto a new target, where the state names would come along with the
  // folder if nothing took them out. The second merges into an existing target, where they must be
  // passed over.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "merged" : "renamed");
    const fs::path target = at(existing ? "old" : "new");
    const fs::path part = at(existing ? ".old.tarlume-part" : ".new.tarlume-part");
    if (existing) {
      fs::create_directories(target / "d/w.tarlume-part");
      write_text(target / "x.tarlume-part", "the user's");
      // The user's folder has the same name as one in the tree. It must not be merged either: mine
      // stays and the received f does not join it.
      write_text(target / "d/w.tarlume-part/mine", "the user's");
    }
    ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
    Result<PackedTree> tree = laid_out(part, entries, texts);
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    write_text(part / ".tarlume-index", "index");
    ASSERT_TRUE(place(&*tree, part, target).ok());
    EXPECT_FALSE(test::exists(part));
    EXPECT_EQ(read_text(target / "d/keep"), "kept");
    if (existing) {
      EXPECT_EQ(read_text(target / "x.tarlume-part"), "the user's");
      EXPECT_EQ(read_text(target / "d/w.tarlume-part/mine"), "the user's");
      EXPECT_FALSE(test::exists(target / "d/w.tarlume-part/f"));
      EXPECT_FALSE(test::exists(target / "d/.y.tarlume-part.resume"));
      // The index that was written into the part folder belongs to the transfer, so it must not
      // arrive with the tree.
      EXPECT_FALSE(test::exists(target / ".tarlume-index"));
    } else {
      for (const char* name : state) EXPECT_FALSE(test::exists(target / name)) << name;
    }
  }
}

}  // namespace
}  // namespace tarlume
