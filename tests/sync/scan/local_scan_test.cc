/*
 * Runs the local folder walk over real trees in a scratch directory and checks what it lists, what
 * it leaves out and how it fails. Most tests build a tree, scan its root and compare the relative
 * paths, sorted first where siblings could come in more than one order. walk_local_dir is called
 * directly where a test starts below the root or needs the entries gathered before a cancel.
 * Changes during a scan are made in two ways: through seams that alter the tree at an exact step,
 * and by a second thread that keeps altering it.
 */
#include "sync/scan/local_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "tests/support/gate.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and a scan
// that follows sees the full size. An existing file is replaced; the parent folder must already be
// there.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The result points into the caller's vector, so it holds only while that vector lives unchanged.
// It is null when no entry has the path, which is why tests check it before reading fields that
// depend on it.
const LocalEntry* find(const std::vector<LocalEntry>& entries, std::string_view rel) {
  for (const LocalEntry& e : entries) {
    if (e.rel_path == rel) return &e;
  }
  return nullptr;
}

// Every folder comes before everything inside it, and each path is listed once.
void expect_pre_order(const std::vector<LocalEntry>& entries) {
  // Maps each path to its position in the list. emplace refuses a key it already holds, which is
  // how a path listed twice shows up.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(at.emplace(entries[i].rel_path, i).second) << "listed twice: " << entries[i].rel_path;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& p = entries[i].rel_path;
    const size_t slash = p.rfind('/');
    // An entry without a slash lies directly in the root, and the root itself is not listed, so
    // there is no parent to look for.
    if (slash == std::string::npos) continue;
    // For "Sub/Deeper/file.txt" the parent is "Sub/Deeper": the text before the last slash.
    const auto parent = at.find(p.substr(0, slash));
    // This must stop the helper, as the next lines read through parent. It ends only the helper;
    // the calling test goes on.
    ASSERT_NE(parent, at.end()) << p;
    EXPECT_LT(parent->second, i) << p;
    EXPECT_TRUE(entries[parent->second].is_dir) << p;
  }
}

TEST(LocalScan, ListsFilesAndFoldersInPreOrder) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "Sub" / "Deeper");
  fs::create_directories(root / "Empty");
  write_text(root / "a.txt", "abc");
  write_text(root / "Sub" / "Deeper" / "file.txt", "12345");
  write_text(root / "Sub" / "b.txt", "");
  CancelFlag cancel{false};
  Result<std::vector<LocalEntry>> scanned = scan_local_folder(root, cancel);
  // The message after << is built only when the check fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  const std::vector<LocalEntry>& entries = *scanned;
  // Three folders (Sub, Sub/Deeper, Empty) and three files make six; the root is not counted.
  ASSERT_EQ(entries.size(), 6u);
  expect_pre_order(entries);

  const LocalEntry* file = find(entries, "Sub/Deeper/file.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, 5u);
  EXPECT_FALSE(file->is_dir);
  EXPECT_FALSE(file->is_symlink);
  // A scan gives size and time but leaves the content hash unset.
  EXPECT_FALSE(file->blake3.has_value());
  EXPECT_FALSE(file->name_not_utf8);
  struct stat st {};
  ASSERT_EQ(::stat((root / "Sub" / "Deeper" / "file.txt").c_str(), &st), 0);
  // The time is kept in whole seconds, so only tv_sec is compared.
  EXPECT_EQ(file->mtime, st.st_mtim.tv_sec);

  const LocalEntry* sub = find(entries, "Sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->is_dir);
  // Folders are listed with size 0, whatever size the file system gives the directory itself.
  EXPECT_EQ(sub->size, 0u);
  ASSERT_EQ(::stat((root / "Sub").c_str(), &st), 0);
  EXPECT_EQ(sub->mtime, st.st_mtim.tv_sec);
  EXPECT_NE(find(entries, "Empty"), nullptr);
  EXPECT_NE(find(entries, "a.txt"), nullptr);

  // A walk of a folder below the root appends paths relative to the root.
  std::vector<LocalEntry> below(1);
  // An entry already in the vector shows that the walk appends to it and does not clear it first.
  below[0].rel_path = "before";
  ASSERT_TRUE(walk_local_dir(root, root / "Sub", cancel, below).ok());
  std::vector<std::string> paths;
  for (const LocalEntry& e : below) paths.push_back(e.rel_path);
  // The sort skips the first element, so "before" passes only if the walk left it in front. Bytes
  // decide the order, which puts "Sub/Deeper" ahead of "Sub/b.txt".
  std::sort(paths.begin() + 1, paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"before", "Sub/Deeper", "Sub/Deeper/file.txt", "Sub/b.txt"}));
}

// The flag is set before the scan begins, yet an empty root has no entry to stop before, so the
// result is an empty list and not a cancellation.
TEST(LocalScan, AnEmptyRootSucceedsEvenWhenCancelled) {
  ScratchDir dir;
  CancelFlag cancel{true};
  Result<std::vector<LocalEntry>> scanned = scan_local_folder(dir.path(), cancel);
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  EXPECT_TRUE(scanned->empty());
}

TEST(LocalScan, ListsLinksOnceAndLeavesSpecialFilesOut) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  fs::create_directories(root);
  fs::create_directories(outside / "inner");
  write_text(outside / "inner" / "secret.txt", "not synced");
  fs::create_directory_symlink(outside, root / "to-folder");
  fs::create_symlink(dir / "missing", root / "dangling");
  // Opening a pipe for reading normally waits for a writer, so a scan that opened this one like a
  // file could hang here.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // A device node needs the right to make one; without it the pipe stands alone.
  const bool device = ::mknod((root / "null-device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  write_text(root / "old.txt", "x");
  const struct timespec old_times[2] = {{-86'400, 0}, {-86'400, 0}};  // 31 December 1969
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), old_times, 0), 0);
  struct stat old {};
  ASSERT_EQ(::stat((root / "old.txt").c_str(), &old), 0);
  // The file system must really hold a time before 1970, or the later check that the entry's time
  // is 0 would prove nothing.
  ASSERT_LT(old.st_mtim.tv_sec, 0);
  // On Linux a backslash is an ordinary byte in a name, so this is one file in the root and not a
  // file "b" in a folder "a".
  write_text(root / "a\\b", "backslash");
  // The byte 0xff occurs nowhere in valid UTF-8.
  write_text(root / "bad\xff.txt", "not UTF-8");
  fs::create_directories(root / "dir\xfe" / "x");
  write_text(root / "dir\xfe" / "x" / "in.txt", "below a name that is not UTF-8");

  CancelFlag cancel{false};
  Result<std::vector<LocalEntry>> scanned = scan_local_folder(root, cancel);
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  const std::vector<LocalEntry>& entries = *scanned;
  expect_pre_order(entries);
  std::vector<std::string> paths;
  for (const LocalEntry& e : entries) paths.push_back(e.rel_path);
  // The three bytes are U+FFFD, the replacement character, which stands in the listed path where
  // the invalid byte was.
  const std::string bad = "bad\xef\xbf\xbd.txt";
  const std::string bad_dir = "dir\xef\xbf\xbd";
  // The pipe and the device node are both missing from this list, so the same list holds whether
  // or not mknod was permitted.
  std::vector<std::string> want = {"to-folder", "dangling",         "old.txt",     "a\\b",
                                   bad,         bad_dir,            bad_dir + "/x", bad_dir + "/x/in.txt"};
  std::sort(paths.begin(), paths.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want) << (device ? "with" : "without") << " a device node";

  // A link is never reported as a folder, even when it points to one, and its size and time stay
  // 0. The one whose target is missing is listed in just the same way.
  for (const char* link : {"to-folder", "dangling"}) {
    const LocalEntry* e = find(entries, link);
    ASSERT_NE(e, nullptr) << link;
    EXPECT_TRUE(e->is_symlink) << link;
    EXPECT_FALSE(e->is_dir) << link;
    EXPECT_EQ(e->size, 0u) << link;
    EXPECT_EQ(e->mtime, 0) << link;
  }
  // A time before 1970 is raised to 0: the file's -86,400 seconds become 0 in the entry.
  EXPECT_EQ(find(entries, "old.txt")->mtime, 0);
  EXPECT_FALSE(find(entries, "a\\b")->name_not_utf8);
  EXPECT_EQ(find(entries, "a\\b")->size, 9u);
  EXPECT_TRUE(find(entries, bad)->name_not_utf8);
  EXPECT_FALSE(find(entries, "old.txt")->name_not_utf8);
  // The mark passes down to everything below such a folder. "x" and "in.txt" are plain ASCII, but
  // their listed paths contain the replaced folder name and so differ from the paths on disk.
  for (const std::string& below : {bad_dir, bad_dir + "/x", bad_dir + "/x/in.txt"}) {
    EXPECT_TRUE(find(entries, below)->name_not_utf8) << below;
  }
}

// A stack of 64 KiB shared by 500 levels leaves about 131 bytes a level, too little for a walk
// that calls itself once for each folder. The test therefore holds the walk to a stack use that
// does not grow with depth.
TEST(LocalScan, AChainFiveHundredDeepOnASmallStack) {
  ScratchDir dir;
  constexpr int kDepth = 500;
  {
    // Made through handles: the chain's full path is too long for one system call.
    UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    // mkdirat and openat look "d" up from the handle of the current folder, so each step passes a
    // single short name however deep the chain already is.
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
      UniqueFd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(next);
      at = std::move(next);
    }
    UniqueFd file(::openat(at.get(), "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
  }
  CancelFlag cancel{false};
  const fs::path root = dir.path();
  // The lambda borrows root and cancel by reference, so both are declared before the thread and
  // the thread is joined while they still exist.
  Result<Thread<std::vector<LocalEntry>>> thread = spawn_thread(
      "tarlume-deep", ThreadStack{64 * 1024}, [&] { return scan_local_folder(root, cancel); });
  ASSERT_TRUE(thread.ok()) << thread.error().text();
  Result<std::vector<LocalEntry>> scanned = thread->join();
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  // 500 folders and the one leaf make 501 entries.
  ASSERT_EQ(scanned->size(), size_t{kDepth} + 1);
  std::string path;
  // Each folder has a single child, so pre-order allows just one sequence and the entries can be
  // compared by position without sorting: "d", then "d/d", and so on down to the leaf.
  for (int i = 0; i < kDepth; ++i) {
    path += i == 0 ? "d" : "/d";
    EXPECT_EQ((*scanned)[static_cast<size_t>(i)].rel_path, path);
    EXPECT_TRUE((*scanned)[static_cast<size_t>(i)].is_dir);
  }
  EXPECT_EQ(scanned->back().rel_path, path + "/leaf.txt");
}

// Permission bits do not hold root back, so the scan runs as nobody; otherwise the folder would be
// readable when the tests run as root.
TEST(LocalScan, AFolderItCannotReadFailsTheScanWithItsPath) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "open");
  fs::create_directories(root / "shut");
  write_text(root / "open" / "a.txt", "a");
  // The scratch directory is in the list as well, since nobody has to pass through it to reach the
  // root.
  for (const fs::path& p : {dir.path(), root, root / "open", root / "open" / "a.txt", root / "shut"}) {
    ASSERT_TRUE(test::hand_to_nobody(p)) << p;
  }
  // Mode 0300 leaves write and search but takes away read, so the folder can be looked at from
  // outside while its contents cannot be listed.
  ASSERT_EQ(::chmod((root / "shut").c_str(), 0300), 0);
  // What went wrong comes back as text and is checked by the caller; an empty text means that all
  // held.
  const std::string report = test::run_as_nobody([&]() -> std::string {
    CancelFlag cancel{false};
    Result<std::vector<LocalEntry>> scanned = scan_local_folder(root, cancel);
    if (scanned.ok()) return "the scan succeeded";
    const std::string want = "read " + (root / "shut").string() + ": ";
    // rfind with position 0 tests for a prefix. The system's own message follows the prefix and is
    // not compared, while the error code is checked separately below.
    if (scanned.error().text().rfind(want, 0) != 0) return "failed with: " + scanned.error().text();
    if (scanned.error().os_code() != EACCES) return "not a permission failure: " + scanned.error().text();
    return "";
  });
  EXPECT_EQ(report, "");
}

TEST(LocalScan, ARootThatCannotBeOpenedFailsWithItsPath) {
  ScratchDir dir;
  CancelFlag cancel{false};
  for (const fs::path& root : {dir / "missing", dir / "file"}) {
    // Only the second root is created, as a plain file; the first stays absent. Both must fail
    // with the same form of message.
    if (root.filename() == "file") write_text(root, "x");
    Result<std::vector<LocalEntry>> scanned = scan_local_folder(root, cancel);
    ASSERT_FALSE(scanned.ok()) << root;
    EXPECT_EQ(scanned.error().text().rfind("read " + root.string() + ": ", 0), 0u) << scanned.error().text();
  }
}

TEST(LocalScan, ARootThatIsALinkIsFollowedOnceAndLinksBelowItAreNot) {
  ScratchDir dir;
  const fs::path real = dir / "real";
  fs::create_directories(real / "sub");
  fs::create_directories(dir / "outside");
  write_text(real / "sub" / "a.txt", "a");
  write_text(dir / "outside" / "secret.txt", "s");
  fs::create_directory_symlink(dir / "outside", real / "out");
  fs::create_directory_symlink(real, dir / "chosen");
  CancelFlag cancel{false};
  Result<std::vector<LocalEntry>> scanned = scan_local_folder(dir / "chosen", cancel);
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  std::vector<std::string> paths;
  // The "@" marks links, so one comparison covers both the paths and which of them are links.
  for (const LocalEntry& e : *scanned) paths.push_back(e.rel_path + (e.is_symlink ? "@" : ""));
  std::sort(paths.begin(), paths.end());
  // The paths are relative to the folder behind the chosen link, and "out" appears as a link with
  // nothing below it.
  EXPECT_EQ(paths, (std::vector<std::string>{"out@", "sub", "sub/a.txt"}));
}

// A tree with a file, a folder with a file inside, and a folder outside the root that
// no scan may list.
struct ChurnTree {
  // dir has to stay the first member: root and outside are built from it, and members are
  // initialised in the order they are declared.
  ScratchDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
  ChurnTree() {
    fs::create_directories(root / "folder");
    fs::create_directories(outside);
    write_text(root / "file.txt", "f");
    write_text(root / "folder" / "inside.txt", "i");
    write_text(root / "keep.txt", "k");
    write_text(outside / "outside-only.txt", "o");
  }
};

// The name exists only in the outside folder, so finding it in a path means that the scan went
// through a link.
void expect_nothing_from_outside(const std::vector<LocalEntry>& entries) {
  for (const LocalEntry& e : entries) EXPECT_EQ(e.rel_path.find("outside-only"), std::string::npos) << e.rel_path;
}

TEST(LocalScan, EntriesThatChangeBetweenListingAndLookingAreLeftOut) {
  // The plain changes happen before an entry's status is taken, so the scan sees the new state
  // from the start. Those ending in BeforeOpen happen after the status has said "folder" and
  // before that folder is opened, so the open meets something else.
  enum class Change { RemoveFile, RemoveFolder, FolderToLink, FolderToLinkBeforeOpen, FolderGoneBeforeOpen,
                      FolderToFileBeforeOpen };
  const struct {
    Change change;
    const char* what;
    std::vector<std::string> want;  // sorted
  } cases[] = {
      {Change::RemoveFile, "a file removed", {"folder", "folder/inside.txt", "keep.txt"}},
      {Change::RemoveFolder, "a folder removed", {"file.txt", "keep.txt"}},
      {Change::FolderToLink, "a folder swapped for a link", {"file.txt", "folder", "keep.txt"}},
      {Change::FolderToLinkBeforeOpen, "a folder swapped for a link after its status", {"file.txt", "keep.txt"}},
      {Change::FolderGoneBeforeOpen, "a folder removed after its status", {"file.txt", "keep.txt"}},
      {Change::FolderToFileBeforeOpen, "a folder swapped for a file after its status", {"file.txt", "keep.txt"}},
  };
  for (const auto& c : cases) {
    // Each case damages its tree, so each gets a new one.
    ChurnTree tree;
    const auto swap_for_link = [&] {
      fs::remove_all(tree.root / "folder");
      fs::create_directory_symlink(tree.outside, tree.root / "folder");
    };
    LocalScanSeams seams;
    seams.before_status = [&](std::string_view rel) {
      if (c.change == Change::RemoveFile && rel == "file.txt") fs::remove(tree.root / "file.txt");
      if (c.change == Change::RemoveFolder && rel == "folder") fs::remove_all(tree.root / "folder");
      // This is the one swap that keeps "folder" in the list: the status already sees the link, so
      // it is listed as a link. The same swap after the status leaves the entry out.
      if (c.change == Change::FolderToLink && rel == "folder") swap_for_link();
    };
    seams.before_open = [&](std::string_view rel) {
      if (rel != "folder") return;
      if (c.change == Change::FolderToLinkBeforeOpen) swap_for_link();
      if (c.change == Change::FolderGoneBeforeOpen) fs::remove_all(tree.root / "folder");
      // The file now there is not listed as a file either: the entry was taken for a folder, and
      // when it turns out not to be one it is dropped for this scan.
      if (c.change == Change::FolderToFileBeforeOpen) {
        fs::remove_all(tree.root / "folder");
        write_text(tree.root / "folder", "now a file");
      }
    };
    CancelFlag cancel{false};
    Result<std::vector<LocalEntry>> scanned = scan_local_folder(tree.root, cancel, seams);
    ASSERT_TRUE(scanned.ok()) << c.what << ": " << scanned.error().text();
    std::vector<std::string> paths;
    for (const LocalEntry& e : *scanned) paths.push_back(e.rel_path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.want) << c.what;
    expect_nothing_from_outside(*scanned);
    if (c.change == Change::FolderToLink) {
      EXPECT_TRUE(find(*scanned, "folder")->is_symlink);
    }
  }
}

TEST(LocalScan, TheCancelFlagStopsTheWalkBeforeTheNextEntry) {
  ScratchDir dir;
  for (int i = 0; i < 10; ++i) write_text(dir / ("f" + std::to_string(i)), "x");
  // The flag is set while entry k is being looked at. That entry is still finished, and the walk
  // stops before the next: k = 4 leaves 4 entries and an error.
  for (size_t k : {size_t{1}, size_t{4}, size_t{10}}) {
    CancelFlag cancel{false};
    size_t seen = 0;
    LocalScanSeams seams;
    seams.before_status = [&](std::string_view) {
      if (++seen == k) cancel.store(true);
    };
    std::vector<LocalEntry> out;
    const Status walked = walk_local_dir(dir.path(), dir.path(), cancel, out, seams);
    if (k == 10) {
      // Set while the last entry is looked at: nothing is left to stop before.
      EXPECT_TRUE(walked.ok()) << walked.error().text();
      continue;
    }
    ASSERT_FALSE(walked.ok()) << k;
    EXPECT_EQ(walked.error().text(), "cancelled");
    // walk_local_dir leaves the entries gathered so far in the caller's vector, even though it
    // reports a failure.
    EXPECT_EQ(out.size(), k);
    // The seam holds both variables by reference and is used again for the second run, so the flag
    // and the count must start afresh or the flag would already be set at the first entry.
    cancel.store(false);
    seen = 0;
    Result<std::vector<LocalEntry>> scanned = scan_local_folder(dir.path(), cancel, seams);
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.error().text(), "cancelled");
  }
}

TEST(LocalScan, ScansSucceedWhileAnotherThreadCreatesAndDeletes) {
  // Declared before the thread, because the thread's lambda works on it by reference until it is
  // joined.
  ChurnTree tree;
  constexpr int kChanges = 10'000;
  // At least this many scans, and more for as long as the changes go on.
  constexpr int kScans = 20;
  // An upper bound, so that the loop ends even if the other thread never finishes.
  constexpr int kMaxScans = 100'000;
  std::atomic<bool> stop{false};
  test::Gate start;
  Result<Thread<void>> churn = spawn_thread("tarlume-churn", ThreadStack{}, [&]() -> Status {
    if (!start.pass()) return Error::msg("never started");
    for (int i = 0; i < kChanges && !stop.load(); ++i) {
      const std::string n = std::to_string(i % 64);
      const fs::path file = tree.root / ("c" + n);
      const fs::path folder = tree.root / ("d" + n);
      // The calls given ec report a failure through it and do not throw, so a failed change does
      // not end the thread. The value itself is not looked at.
      std::error_code ec;
      switch (i % 4) {
        case 0:
          write_text(file, "c");
          fs::create_directories(folder / "sub", ec);
          write_text(folder / "sub" / "x", "x");
          break;
        case 1:
          fs::remove(file, ec);
          break;
        case 2:
          // A folder swapped for a link to the outside.
          fs::remove_all(folder, ec);
          fs::create_directory_symlink(tree.outside, folder, ec);
          break;
        default:
          fs::remove(folder, ec);
          break;
      }
    }
    return {};
  });
  ASSERT_TRUE(churn.ok()) << churn.error().text();
  // The changes wait at the gate until the thread is known to have arrived, so they begin as the
  // scans begin and are not used up earlier.
  ASSERT_TRUE(start.wait_arrived(1));
  start.open();
  int scans = 0;
  // If the changes end during scan 7, the loop still goes on to 20 scans; if they take longer,
  // scanning continues until they are done or the upper bound is reached.
  for (int s = 0; s < kMaxScans && (s < kScans || !churn->finished()); ++s) {
    ++scans;
    CancelFlag cancel{false};
    Result<std::vector<LocalEntry>> scanned = scan_local_folder(tree.root, cancel);
    ASSERT_TRUE(scanned.ok()) << "scan " << s << ": " << scanned.error().text();
    expect_nothing_from_outside(*scanned);
    // The other thread does not touch this file, so each scan has to find it whatever happens
    // around it.
    EXPECT_NE(find(*scanned, "keep.txt"), nullptr);
  }
  // Ends the changes early when the loop stopped at its upper bound, so the join does not wait for
  // the rest.
  stop.store(true);
  EXPECT_TRUE(churn->join().ok());
  EXPECT_GE(scans, kScans);
}

}  // namespace
}  // namespace tarlume
