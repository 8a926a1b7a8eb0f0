/*
 * Checks how two functions make or accept a folder that only its user may enter.
 * make_private_folder creates missing parents under the umask, keeps the user's existing folder as
 * it is and refuses links. make_config_folder narrows an existing folder and accepts a link if it
 * leads to a folder that is already private. Checks that change the user or the current folder run
 * in a forked child, which reports back as a string, empty for success.
 */
#include "base/private_folder.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

using test::kNobody;
using TempDir = test::ScratchDir;

// Does not follow links. A failed lstat gives 0, which matches none of the modes expected here, so
// a missing folder fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A forked child's report: "" for success, else what went wrong. Used where the check
// needs a process-wide change (limits, user).
std::string in_child(const std::function<std::string()>& body) { return test::run_in_child(body, false); }

// Returns its verdict as text instead of using a gtest check, so it also works inside a forked
// child, where a failed check would not reach the parent's results. Code and message must both
// match.
std::string expect_failure(const Status& s, int code, const std::string& text) {
  if (s.ok()) return "succeeded";
  if (s.error().os_code() != code || s.error().text() != text) return s.error().debug();
  return "";
}

// Parents get 0777 less the umask, so 027 gives 0750. The last folder is 0700 in every row, even
// with umask 0.
TEST(MakePrivateFolderTest, MissingParentsFollowTheUmaskAndTheFolderIsPrivate) {
  const struct {
    mode_t umask;
    mode_t parents;
  } cases[] = {{022, 0755}, {027, 0750}, {0, 0777}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    const fs::path path = dir / "a/b/c/private";
    // The lambda limits the changed umask to the call itself.
    const Status s = [&] {
      const test::ScopedUmask mask(c.umask);
      return make_private_folder(path);
    }();
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (const char* parent : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / parent), c.parents) << parent;
    EXPECT_EQ(mode_of(path), 0700u);
  }
}

TEST(MakePrivateFolderTest, TrailingSlashNamesTheFolderNotItsParent) {
  TempDir dir;
  const test::ScopedUmask mask(022);
  // If the part after the last slash were taken as the folder's name, y would count as a parent
  // and end as 0755, not 0700.
  const Status s = make_private_folder(dir.path().native() + "/x/y/");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(mode_of(dir / "x"), 0777u & ~0022u);
  EXPECT_EQ(mode_of(dir / "x/y"), 0700u);
}

TEST(MakePrivateFolderTest, ExistingOwnFolderIsKeptAsItIs) {
  TempDir dir;
  const fs::path path = dir / "shared";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so chmod makes sure of 0755 whatever umask the tests run
  // under.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  std::ofstream(path / "inside") << "kept";
  ASSERT_TRUE(make_private_folder(path).ok());
  // Unlike make_config_folder, this function does not narrow a folder that already exists.
  EXPECT_EQ(mode_of(path), 0755u);
  EXPECT_TRUE(fs::exists(path / "inside"));
}

TEST(MakePrivateFolderTest, RefusesWhatIsNotARealFolder) {
  TempDir dir;
  // The link's target is a private folder of the same user, so the link itself is the only ground
  // for refusal.
  const fs::path target = dir / "own";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  fs::create_symlink(target, dir / "link");
  std::ofstream(dir / "file") << "x";
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(expect_failure(make_private_folder(dir / name), EEXIST, "not a private folder"), "");
  }
}

TEST(MakePrivateFolderTest, OtherErrorsComeAsTheyAre) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // A file where a parent should be.
  const Status s = make_private_folder(dir / "file/sub/private");
  ASSERT_FALSE(s.ok());
  // The system's own code comes through here, not the EEXIST used for a wrong object at the final
  // name.
  EXPECT_EQ(s.error().os_code(), ENOTDIR) << s.error().text();
}

TEST(MakePrivateFolderTest, RefusesAFolderGivenAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  TempDir dir;
  const fs::path path = dir / "theirs";
  // Already 0700, so only the owner can be the reason for the refusal.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(expect_failure(make_private_folder(path), EACCES, "folder owned by someone else"), "");
}

TEST(MakePrivateFolderTest, UnprivilegedUserRefusesRootsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  TempDir dir;
  // Lets the unprivileged child create "mine" in this folder, which root owns.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const fs::path roots = dir / "roots";
  ASSERT_EQ(::mkdir(roots.c_str(), 0777), 0);
  EXPECT_EQ(in_child([&]() -> std::string {
              // Groups go first: once the user ID is dropped, the process may no longer change
              // them. Setting the real, effective and saved IDs together leaves no way back to
              // root, which is why this runs in a child.
              if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                  ::setresuid(kNobody, kNobody, kNobody) != 0) {
                return "cannot drop privileges";
              }
              if (std::string e = expect_failure(make_private_folder(roots), EACCES, "folder owned by someone else");
                  !e.empty()) {
                return e;
              }
              // Its own folder, made beside, is fine.
              const Status s = make_private_folder(dir / "mine");
              return s.ok() ? "" : s.error().text();
            }),
            "");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "mine").c_str(), &st), 0);
  // Read by the parent after the child has ended: the folder belongs to the user that made it.
  EXPECT_EQ(st.st_uid, kNobody);
}

TEST(MakeConfigFolderTest, LinksToTheUsersPrivateFolderAndOpenFolders) {
  TempDir dir;
  // Uses EXPECT because a failed ASSERT returns no value, which a lambda returning a path does not
  // allow.
  const auto folder = [&](const char* name, mode_t mode) {
    const fs::path p = dir / name;
    EXPECT_EQ(::mkdir(p.c_str(), mode), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  fs::create_symlink(folder("private", 0700), dir / "to-private");
  fs::create_symlink(folder("group", 0750), dir / "to-group");
  // One execute bit for others is enough to make a linked folder count as open.
  fs::create_symlink(folder("others", 0701), dir / "to-others");
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "missing", dir / "to-missing");
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"to-private", true}, {"to-group", false}, {"to-others", false}, {"to-file", false},
               {"to-missing", false}, {"file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = make_config_folder(dir / c.name);
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.error().text();
    } else {
      EXPECT_EQ(expect_failure(s, EEXIST, "not a private folder"), "");
    }
  }
  EXPECT_EQ(mode_of(dir / "group"), 0750u) << "a linked folder is never changed";
  // A real folder of the user's is made private; a new one is made private.
  const fs::path open = folder("open", 0755);
  // Reached directly instead of through a link, an open folder is narrowed, here from 0755 to
  // 0700.
  ASSERT_TRUE(make_config_folder(open).ok());
  EXPECT_EQ(mode_of(open), 0700u);
  ASSERT_TRUE(make_config_folder(dir / "new/config").ok());
  EXPECT_EQ(mode_of(dir / "new/config"), 0700u);
}

TEST(MakeConfigFolderTest, RefusesALinkToAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  TempDir dir;
  const fs::path theirs = dir / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  fs::create_symlink(theirs, dir / "link");
  // The same folder gives two errors: through the link it is not a private folder, EEXIST, while
  // named directly it is refused for its owner, EACCES.
  EXPECT_EQ(expect_failure(make_config_folder(dir / "link"), EEXIST, "not a private folder"), "");
  EXPECT_EQ(expect_failure(make_config_folder(theirs), EACCES, "folder owned by someone else"), "");
}

// A bare name has no parent part to create. The chdir would affect the whole process, so it
// happens in a child, and the second call checks that the folder just made is accepted.
TEST(MakePrivateFolderTest, SingleNameIsMadeInTheCurrentFolder) {
  TempDir dir;
  EXPECT_EQ(in_child([&]() -> std::string {
              if (::chdir(dir.path().c_str()) != 0) return "chdir failed";
              const Status s = make_private_folder("solo");
              if (!s.ok()) return s.error().text();
              return make_private_folder("solo").ok() ? "" : "second call refused its own folder";
            }),
            "");
  EXPECT_EQ(mode_of(dir / "solo"), 0700u);
}

}  // namespace
}  // namespace tarlume
