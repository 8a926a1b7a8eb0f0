/*
 * Runs the tree packing calls against real files, folders, links, pipes and sockets made in
 * scratch folders, then compares names, order, offsets, modes, times and error texts with exact
 * values. A typical test makes its items, packs them through build, decodes the index bytes again
 * with paths_of or entries_of, and checks the result against the packed file records. Notices
 * about skipped items go to standard error, so tests that check them redirect that descriptor
 * around the build. Two permission tests need root, because they prepare folders and then run the
 * build as another user. Folder modes and times have to be set after the contents are made, since
 * adding an entry changes the folder's time.
 */
#include "engine/tree/tree_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/tree/tree_index.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Everything written to standard error (the descriptor itself) while it lives.
class StderrCapture {
 public:
  // Points descriptor 2 at a file in the scratch folder and keeps a duplicate of the old target
  // for restore(). Output written straight to the descriptor is caught as well as output through
  // stdio.
  StderrCapture() {
    file_ = ::open((dir_ / "stderr").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Text still buffered from before the capture must leave now, or it would be flushed into the
    // file later and show up in take().
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  // A copy would hold the same descriptor numbers, so both objects would restore and close them.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Puts standard error back even when take() was never called. The body runs before dir_ is
  // destroyed, so the file is closed before its folder object goes.
  ~StderrCapture() {
    restore();
    ::close(file_);
  }

  // Ends the capture and returns what was written. Restoring first means that failure messages
  // printed after this call reach the real standard error. A later call reads the same text again,
  // as the file is not emptied.
  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    off_t at = 0;
    // The redirected descriptor shares its file offset with file_, so that offset stands at the
    // end of the output. pread with its own position reads from the start regardless. The loop
    // ends at end of file, on 0, or on an error, on -1.
    while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  // Does its work once: saved_ drops to -1 afterwards, so the destructor can follow take() without
  // closing a descriptor number that may have been reused.
  void restore() {
    if (saved_ < 0) return;
    // Flushed while descriptor 2 still leads to the file, so buffered text belongs to the capture
    // and does not leak out after the switch.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  ScratchDir dir_;
  int file_ = -1;
  int saved_ = -1;
};

// Creates missing parent folders, then the file with the given size, mode and time. An mtime of 0
// means leave the time as it is, so this helper cannot set the epoch itself. A failed ASSERT here
// returns from the helper only; the calling test goes on.
void make_file(const fs::path& p, uint64_t size, mode_t mode = 0644, int64_t mtime = 0) {
  fs::create_directories(p.parent_path());
  test::write_file(p, test::random_bytes(size, size + p.native().size()));
  // The mode is set explicitly because the umask does not affect chmod. It follows the writing
  // because a write may clear a set-user-ID bit, and the time comes last because a write would
  // change it.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  if (mtime != 0) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
}

// Call this after the folder's contents exist: creating an entry inside would replace the time set
// here. Unlike make_file, it applies an mtime of 0 too.
void set_folder(const fs::path& p, mode_t mode, int64_t mtime) {
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Decodes the index bytes instead of trusting any other field of the tree. The function returns a
// value, so it cannot use a fatal ASSERT; it records a failure and returns an empty list, which
// the caller's comparison then sees.
std::vector<IndexEnt> entries_of(const PackedTree& tree) {
  Result<TreeIndex> index = TreeIndex::read(tree.index);
  if (!index.ok()) {
    ADD_FAILURE() << index.error().text();
    return {};
  }
  return index->entries;
}

// Paths in index order, folders included, so comparing the result checks order as well as content.
std::vector<std::string> paths_of(const PackedTree& tree) {
  std::vector<std::string> out;
  for (const IndexEnt& e : entries_of(tree)) out.push_back(e.p);
  return out;
}

// Packs under the name tree_root_name gives for the same paths. An error is recorded as a test
// failure and an empty tree is returned, so this suits only builds expected to succeed; tests of
// refusals call tree_build directly.
PackedTree build(const std::vector<fs::path>& paths, const TreeSkipSet& skip = {}) {
  Result<PackedTree> tree = tree_build(paths, tree_root_name(paths), skip);
  if (!tree.ok()) {
    ADD_FAILURE() << tree.error().text();
    return PackedTree{};
  }
  return std::move(tree).value();
}

// The index, the file records and the offsets agree with one another.
void expect_consistent(const PackedTree& tree) {
  // Running sum of the sizes so far. Each file must start where the one before it ended: sizes 5
  // and 3 give offsets 0 and 5 and a total of 8.
  uint64_t offset = 0;
  std::vector<std::string> file_paths;
  for (const PackedFile& f : tree.files) {
    EXPECT_EQ(f.offset, offset) << f.path;
    offset += f.size;
    // The record holds a filesystem path while the index holds text, so the path is converted
    // before the two are compared.
    file_paths.push_back(path_slash_text(f.path.native()));
  }
  EXPECT_EQ(tree.total, offset);
  std::vector<std::string> listed;
  for (const IndexEnt& e : entries_of(tree)) {
    // Folders have an index entry but no file record, so they are left out here. The vectors are
    // then compared in order: the nth file entry must be the nth record.
    if (!e.d) listed.push_back(e.p);
  }
  EXPECT_EQ(listed, file_paths);
}

TEST(TreeBuild, TheExampleFolderGivesTheExampleIndex) {
  ScratchDir dir("/tmp");
  make_file(dir / "photos" / "a.jpg", 12, 0644, 2000);
  // Comes after make_file, because creating a.jpg would otherwise overwrite the folder's time of
  // 1000.
  set_folder(dir / "photos", 0755, 1000);
  const std::vector<fs::path> chosen = {dir / "photos"};
  EXPECT_EQ(tree_root_name(chosen), "photos");
  const PackedTree tree = build(chosen);
  const std::optional<std::string> example =
      test::read_text(fs::path(test::data_dir()) / "engine" / "tree" / "example-index.json");
  ASSERT_TRUE(example);
  EXPECT_EQ(std::string(tree.index.begin(), tree.index.end()), *example);
  EXPECT_EQ(tree.name, "photos");
  EXPECT_EQ(tree.total, 12u);
  EXPECT_EQ(tree.payload_size(), 150u);
  ASSERT_EQ(tree.roots.size(), 1u);
  // The root is the parent of the chosen path, and file paths are relative to it and begin with
  // the chosen name. Root 0 joined with photos/a.jpg gives the file on disk.
  EXPECT_EQ(tree.roots[0].path, dir.path());
  ASSERT_EQ(tree.files.size(), 1u);
  const PackedFile& f = tree.files[0];
  EXPECT_EQ(f.path, "photos/a.jpg");
  EXPECT_EQ(f.root, 0u);
  EXPECT_EQ(f.size, 12u);
  EXPECT_EQ(f.offset, 0u);
  EXPECT_EQ(f.mode, 0644u);
  EXPECT_EQ(f.mtime, 2000);
  ASSERT_EQ(tree.folders.size(), 1u);
  EXPECT_EQ(tree.folders[0].path, "photos");
  EXPECT_EQ(tree.folders[0].mode, 0755u);
  EXPECT_EQ(tree.folders[0].mtime, 1000);
}

TEST(TreeBuild, PayloadOrderIsChosenOrderThenDepthFirstByNameBytes) {
  struct Case {
    const char* what;
    std::vector<std::string> files;    // made below the scratch folder
    std::vector<std::string> folders;  // made empty
    std::vector<std::string> chosen;
    std::vector<std::string> entries;
  };
  // The sibling case separates name order from whole-path order. Folder a comes before a.txt, and
  // its child a/x follows it at once, although '.' (0x2e) sorts before '/' (0x2f) and a plain sort
  // of full paths would put s/a.txt ahead of s/a/x. Capital B (0x42) comes before _ (0x5f) and a
  // (0x61), and the bytes of the accented name come last.
  const std::vector<Case> cases = {
      {"a folder before its contents, then the next chosen path",
       {"a/b/c.txt", "a/a.txt", "z.txt"}, {}, {"a", "z.txt"},
       {"a", "a/a.txt", "a/b", "a/b/c.txt", "z.txt"}},
      {"siblings by the bytes of their names",
       {"s/a0", "s/a.txt", "s/B", "s/\xc3\xa9", "s/a/x", "s/_"}, {}, {"s"},
       {"s", "s/B", "s/_", "s/a", "s/a/x", "s/a.txt", "s/a0", "s/\xc3\xa9"}},
      {"chosen paths keep the order given", {"z.txt", "m/k"}, {}, {"z.txt", "m"}, {"z.txt", "m", "m/k"}},
      {"an empty folder is its own entry", {}, {"e"}, {"e"}, {"e"}},
      {"empty files are listed", {"d/empty", "d/full"}, {}, {"d"}, {"d", "d/empty", "d/full"}},
      {"a trailing slash names the same folder", {"t/x"}, {}, {"t/"}, {"t", "t/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("/tmp");
    // A name containing "empty" gets size 0 and any other gets 9 bytes, so the case table needs no
    // sizes.
    for (const std::string& f : c.files) make_file(dir / f, f.find("empty") == std::string::npos ? 9 : 0);
    for (const std::string& f : c.folders) fs::create_directories(dir / f);
    std::vector<fs::path> chosen;
    // Joined as text so that the trailing slash of "t/" reaches the build.
    for (const std::string& p : c.chosen) chosen.push_back(dir.path().native() + "/" + p);
    const PackedTree tree = build(chosen);
    EXPECT_EQ(paths_of(tree), c.entries);
    // Roots are not merged: a and z.txt share one parent folder, yet two roots are expected.
    EXPECT_EQ(tree.roots.size(), c.chosen.size()) << "one root per chosen path";
    expect_consistent(tree);
  }
}

TEST(TreeBuild, ABareNameIsFoundFromTheCurrentFolder) {
  ScratchDir dir("/tmp");
  make_file(dir / "notes.txt", 4);
  const fs::path back = fs::current_path();
  // The current folder belongs to the whole process, so it is put back straight after the build
  // and before any check can leave the test.
  fs::current_path(dir.path());
  const PackedTree tree = build({"notes.txt"});
  fs::current_path(back);
  EXPECT_EQ(paths_of(tree), std::vector<std::string>{"notes.txt"});
  ASSERT_EQ(tree.roots.size(), 1u);
  // A bare name has no parent part, so its root is written as "." and not as an empty path.
  EXPECT_EQ(tree.roots[0].path, ".");
  EXPECT_EQ(tree.name, "notes.txt");
}

TEST(TreeBuild, LinksAndSpecialFilesInsideAreLeftOutWithANotice) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // the item at f/item
    // The value "symlink" is a marker for the other message form, where the kind stands before the
    // path. Other values are appended to the path as they are, and may be empty.
    std::string notice;                         // after the item's path
  };
  const std::vector<Case> cases = {
      {"a link to a file", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "ok", p); }, "symlink"},
      {"a link to a folder", [](const fs::path& p) { fs::create_directory_symlink("/", p); }, "symlink"},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("/nowhere/at/all", p); }, "symlink"},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, ""},
      {"a socket",
       [](const fs::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The path must fit in sun_path, a short fixed array; snprintf would cut a longer one and
         // the socket would be bound under another name.
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         // Binding creates the socket's file at the path, and that file remains after the
         // descriptor is closed.
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       ""},
      {"a name receivers keep for themselves", [](const fs::path& p) { fs::create_directory(p.parent_path() / ".tarlume-held"); },
       ": reserved name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("/tmp");
    make_file(dir / "f" / "ok", 3);
    make_file(dir / "f" / "zz", 2);
    fs::path item = dir / "f" / "item";
    c.make(item);
    // The reserved-name case makes .tarlume-held and no item, so the expected path is switched
    // here. The check must see a link itself, not its target, or the dangling link would be taken
    // for that case.
    if (!test::exists(item)) item = dir / "f" / ".tarlume-held";
    // Starts after the setup and ends before the checks, so that just the build's own notices are
    // compared.
    StderrCapture err;
    const PackedTree tree = build({dir / "f"});
    const std::string lines = err.take();
    // Both item and .tarlume-held sort before ok and zz, so finding those two shows that the walk
    // went on after the skip.
    EXPECT_EQ(paths_of(tree), (std::vector<std::string>{"f", "f/ok", "f/zz"}));
    std::string want;
    if (c.notice == "symlink") {
      want = "tarlume: skip symlink " + item.string() + "\n";
    } else {
      want = "tarlume: skip " + item.string() + c.notice + "\n";
    }
    EXPECT_EQ(lines, want);
  }
}

TEST(TreeBuild, AnItemWhoseStatusCannotBeReadIsLeftOutWithANotice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare a folder for another user";
  ScratchDir dir("/tmp");
  // The other user has to pass through the scratch folder to reach f.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  make_file(dir / "f" / "x", 1);
  make_file(dir / "f" / "y", 1);
  // Listed but not searchable: the names can be read, their status cannot.
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0744), 0);
  // The callback reports through its returned string: empty means success, and anything else says
  // what went wrong and appears in the failed comparison.
  EXPECT_EQ(test::run_as_nobody([&]() -> std::string {
              StderrCapture err;
              Result<PackedTree> tree = tree_build(std::vector<fs::path>{dir / "f"}, "f", {});
              const std::string lines = err.take();
              if (!tree.ok()) return "build failed: " + tree.error().text();
              // The folder keeps its own entry although neither of its files could be examined.
              if (paths_of(*tree) != std::vector<std::string>{"f"}) return "listed more than the folder";
              const std::string want = "tarlume: skip " + (dir / "f" / "x").string() + ": Permission denied\n" +
                                       "tarlume: skip " + (dir / "f" / "y").string() + ": Permission denied\n";
              return lines == want ? "" : "notices: " + lines;
            }),
            "");
}

// The same kinds of item that are skipped with a notice inside a folder, such as a link, a pipe or
// the reserved name, stop the build when they are chosen directly. The expected text is a function
// because it contains the scratch folder's path.
TEST(TreeBuild, RefusalsNameThePathAndTheReason) {
  struct Case {
    const char* what;
    std::function<std::vector<fs::path>(const fs::path&)> setup;  // gives the chosen paths
    std::function<std::string(const fs::path&)> refusal;
  };
  // In the NUL case the length 4 is passed because a string built from the bare literal would end
  // after "/x" and lose the NUL.
  const std::vector<Case> cases = {
      {"a path holding a NUL", [](const fs::path& d) { return std::vector<fs::path>{d.native() + std::string("/x\0y", 4)}; },
       [](const fs::path& d) { return "cannot read " + d.string() + std::string("/x\0y", 4) + ": path contains NUL"; }},
      {"a missing path", [](const fs::path& d) { return std::vector<fs::path>{d / "gone"}; },
       [](const fs::path& d) { return "cannot read " + (d / "gone").string() + ": No such file or directory"; }},
      {"a chosen link",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::create_directory_symlink(d / "real", d / "ln");
         return std::vector<fs::path>{d / "ln"};
       },
       [](const fs::path& d) { return (d / "ln").string() + " is a symlink; copy the target by name"; }},
      {"a chosen pipe",
       [](const fs::path& d) {
         ::mkfifo((d / "p").c_str(), 0644);
         return std::vector<fs::path>{d / "p"};
       },
       [](const fs::path& d) { return (d / "p").string() + " is not a file or directory"; }},
      {"two chosen paths of one name",
       [](const fs::path& d) {
         // Entries are named by the last part of the chosen path, so x/n and y/n would both become
         // n.
         make_file(d / "x" / "n", 1);
         make_file(d / "y" / "n", 1);
         return std::vector<fs::path>{d / "x" / "n", d / "y" / "n"};
       },
       [](const fs::path&) { return std::string("duplicate name n in the transfer"); }},
      {"the root", [](const fs::path&) { return std::vector<fs::path>{"/"}; },
       [](const fs::path&) { return std::string("/ has no name to send it under"); }},
      {"a path ending in ..", [](const fs::path& d) { return std::vector<fs::path>{d / ".."}; },
       [](const fs::path& d) { return (d / "..").string() + " has no name to send it under"; }},
      {"a chosen hold folder",
       [](const fs::path& d) {
         fs::create_directory(d / ".tarlume-held");
         return std::vector<fs::path>{d / ".tarlume-held"};
       },
       [](const fs::path& d) { return (d / ".tarlume-held").string() + " has a name reserved for transfers"; }},
      {"two names that read the same once replaced",
       [](const fs::path& d) {
         // Neither 0xff nor 0xfe is valid in UTF-8. Each is replaced by U+FFFD, the bytes ef bf
         // bd, so two distinct names on disk turn into one index path.
         make_file(d / "f" / "a\xff", 1);
         make_file(d / "f" / "a\xfe", 1);
         return std::vector<fs::path>{d / "f"};
       },
       [](const fs::path&) { return std::string("duplicate path f/a\xef\xbf\xbd in the transfer"); }},
      {"a replaced name that reads as a valid one",
       [](const fs::path& d) {
         // This name already holds a real U+FFFD, and the invalid name beside it turns into the
         // same text. Duplicates therefore have to be looked for after replacement, not among the
         // raw names.
         make_file(d / "f" / "a\xef\xbf\xbd", 1);
         make_file(d / "f" / "a\xff", 1);
         return std::vector<fs::path>{d / "f"};
       },
       [](const fs::path&) { return std::string("duplicate path f/a\xef\xbf\xbd in the transfer"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("/tmp");
    const std::vector<fs::path> chosen = c.setup(dir.path());
    Result<PackedTree> tree = tree_build(chosen, "x", {});
    // Must be fatal, as the next line reads the error, which exists only if the build failed.
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().text(), c.refusal(dir.path()));
  }
}

TEST(TreeBuild, AFolderThatCannotBeListedStopsTheBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare a folder for another user";
  // Folders the other user may list, whatever umask the tests were started with.
  const test::ScopedUmask mask(022);
  ScratchDir dir("/tmp");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  make_file(dir / "f" / "a", 1);
  fs::create_directories(dir / "f" / "sub");
  // The other user can still read the status of sub through f, but cannot list it. An item whose
  // status is unreadable is skipped, while a folder whose contents are unknown fails the whole
  // build.
  ASSERT_EQ(::chmod((dir / "f" / "sub").c_str(), 0700), 0);
  EXPECT_EQ(test::run_as_nobody([&]() -> std::string {
              Result<PackedTree> tree = tree_build(std::vector<fs::path>{dir / "f"}, "f", {});
              if (tree.ok()) return "built a tree of an unreadable folder";
              const std::string want = "cannot read " + (dir / "f" / "sub").string() + ": Permission denied";
              return tree.error().text() == want ? "" : tree.error().text();
            }),
            "");
}

TEST(TreeBuild, TheSkipSetLeavesFilesOutAndClosesTheirGap) {
  ScratchDir dir("/tmp");
  make_file(dir / "photos" / "a.jpg", 12);
  make_file(dir / "photos" / "b.txt", 5);
  make_file(dir / "photos" / "sub" / "c", 3);
  make_file(dir / "loose.txt", 4);
  const std::vector<fs::path> chosen = {dir / "photos", dir / "loose.txt"};
  // The set matches files by their index path, including a file chosen directly. Naming the folder
  // photos/sub removes neither the folder nor its contents, and an entry that matches nothing is
  // not an error.
  const PackedTree tree = build(chosen, {"photos/a.jpg", "photos/sub", "loose.txt", "nothing/here"});
  EXPECT_EQ(paths_of(tree), (std::vector<std::string>{"photos", "photos/b.txt", "photos/sub", "photos/sub/c"}));
  ASSERT_EQ(tree.files.size(), 2u);
  EXPECT_EQ(tree.files[0].offset, 0u);
  // b.txt moves up to offset 0 because the 12 bytes of a.jpg are gone, and c follows its 5 bytes;
  // the total is 5 + 3 = 8.
  EXPECT_EQ(tree.files[1].offset, 5u);
  EXPECT_EQ(tree.total, 8u);
  expect_consistent(tree);
}

TEST(TreeBuild, ModesCarryOnlyPermissionBitsAndTimesWholeSeconds) {
  ScratchDir dir("/tmp");
  make_file(dir / "m" / "plain", 1, 0644, 1'700'000'000);
  // Covers two edges at once: the set-user-ID bit, which must be dropped, and a time before 1970,
  // which must stay negative.
  make_file(dir / "m" / "suid", 1, 04755, -20);
  make_file(dir / "m" / "odd", 1, 0601, 5);
  set_folder(dir / "m", 02775, 77);
  const std::vector<IndexEnt> entries = entries_of(build({dir / "m"}));
  // The fields are path, size, mode, time and folder flag; a folder has size 0. The higher bits
  // are gone: 02775 becomes 0775, and 04755 becomes 0755, which is 493 in decimal. The 420 is
  // 0644.
  const std::vector<IndexEnt> want = {
      {"m", 0, 0775, 77, true},
      {"m/odd", 1, 0601, 5, false},
      {"m/plain", 1, 420, 1'700'000'000, false},
      {"m/suid", 1, 493, -20, false},
  };
  EXPECT_EQ(entries, want);
}

TEST(TreeBuild, TenThousandSmallFilesInFewFolders) {
  ScratchDir dir("/tmp");
  const int kFolders = 20;
  const int kPerFolder = 500;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = dir / "big" / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string name = (folder / ("file-" + std::to_string(i))).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // Files with an even number are empty and those with an odd number hold one byte, so half of
      // the 10,000 files count and the total is 5,000. Writing zero bytes returns 0, which the
      // check accepts.
      ASSERT_EQ(::write(fd, "x", static_cast<size_t>(i % 2)), i % 2);
      ::close(fd);
    }
  }
  const PackedTree tree = build({dir / "big"});
  EXPECT_EQ(tree.files.size(), static_cast<size_t>(kFolders * kPerFolder));
  // The extra one is big itself, the chosen folder.
  EXPECT_EQ(tree.folders.size(), static_cast<size_t>(kFolders + 1));
  EXPECT_EQ(tree.total, static_cast<uint64_t>(kFolders * kPerFolder / 2));
  const std::vector<std::string> paths = paths_of(tree);
  // Whole-path order happens to agree with the walk for these names: d1/file-0 comes before d10
  // because '/' sorts just below '0'. Names with a byte below '/', such as '.', could break this
  // check without the walk being wrong.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << "within one folder, name-byte order";
  expect_consistent(tree);
}

TEST(TreeRootName, OnePlainNameOrElseTreeOrFiles) {
  // None of these paths is created here; the name comes from the path text. One path gives its
  // last part, with a trailing slash ignored and invalid bytes replaced. One path without a usable
  // last part gives "tree", and no paths or several give "files".
  const std::vector<std::pair<std::vector<fs::path>, std::string>> cases = {
      {{"photos"}, "photos"},       {{"/x/y/notes.txt"}, "notes.txt"}, {{"photos/"}, "photos"},
      {{"/"}, "tree"},              {{"."}, "tree"},                   {{"a/.."}, "tree"},
      {{"a", "b"}, "files"},        {{}, "files"},                     {{"x\xff"}, "x\xef\xbf\xbd"},
  };
  for (const auto& [paths, want] : cases) {
    EXPECT_EQ(tree_root_name(paths), want) << (paths.empty() ? "(none)" : paths[0].string());
  }
}

TEST(TreeListPaths, SummarisesWhatWouldBeSent) {
  ScratchDir dir("/tmp");
  make_file(dir / "a" / "x", 10);
  make_file(dir / "a" / "s" / "y", 0);
  make_file(dir / "b.txt", 7);
  const std::vector<fs::path> chosen = {dir / "a", dir / "b.txt"};
  Result<TreeListing> listing = tree_list_paths(chosen, {});
  ASSERT_TRUE(listing.ok()) << listing.error().text();
  using Files = std::vector<std::pair<std::string, uint64_t>>;
  // The walk order is the same as for a build: folder s and its y come before x. The two folders
  // counted below are a and a/s.
  EXPECT_EQ(listing->files, (Files{{"a/s/y", 0}, {"a/x", 10}, {"b.txt", 7}}));
  EXPECT_EQ(listing->folders, 2u);
  const PackedTree tree = build(chosen);
  EXPECT_EQ(tree.name, "files");
  // The payload is the index plus the file bytes, 10 + 0 + 7 = 17. The index size is taken from a
  // real build of the same paths, so the listing has to agree with what a build produces.
  EXPECT_EQ(listing->payload, tree.index.size() + 17);

  // An empty list is refused here, although tree_root_name accepts one.
  EXPECT_EQ(tree_list_paths({}, {}).error().text(), "no paths to send");
  EXPECT_EQ(tree_list_paths(std::vector<fs::path>{dir / "none"}, {}).error().text(),
            "cannot read " + (dir / "none").string() + ": No such file or directory");
}

TEST(TreeCollectFiles, ListsRegularFilesBelowAFolder) {
  ScratchDir dir("/tmp");
  make_file(dir / "f" / "a" / "b.txt", 1);
  make_file(dir / "f" / "c.txt", 1);
  make_file(dir / "f" / "a" / "deep" / "er" / "d", 1);
  fs::create_directories(dir / "f" / "empty");
  fs::create_symlink(dir / "f" / "c.txt", dir / "f" / "link");
  // If this link were followed, the files under a would appear a second time below dirlink.
  fs::create_directory_symlink(dir / "f" / "a", dir / "f" / "dirlink");
  ASSERT_EQ(::mkfifo((dir / "f" / "pipe").c_str(), 0644), 0);
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // A prefix is joined to each path with a slash, while an empty one adds nothing, so no path
  // starts with a slash.
  for (const Case& c : {Case{"", {"a/b.txt", "a/deep/er/d", "c.txt"}}, Case{"p/q", {"p/q/a/b.txt", "p/q/a/deep/er/d", "p/q/c.txt"}}}) {
    // An entry already in the vector shows that results are appended and that earlier content is
    // not cleared.
    std::vector<std::string> out = {"kept"};
    tree_collect_files(dir / "f", c.prefix, out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "kept") << "appends to what is there";
    out.erase(out.begin());
    // Sorted before comparing, so the order in which files are collected is not checked here.
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, c.want);
  }
  // A missing folder and a path that is a file both leave the vector untouched. The call returns
  // no error to test, so the empty result is what is checked.
  std::vector<std::string> none;
  tree_collect_files(dir / "missing", "", none);
  tree_collect_files(dir / "f" / "c.txt", "", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarlume
