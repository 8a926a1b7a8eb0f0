/*
 * Runs make_private_file against whatever may already stand at a path and checks both the result
 * and the modes left behind. Each row places its object in a fresh scratch folder, makes the call,
 * then reads the modes of the path and of a second path that links point to. A last test, which
 * needs root, covers a file owned by another user.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/atomic_file.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode, 0777 on Linux, and not its target's. -1 cannot be
// mistaken for a mode and stands for a failed lstat, such as a missing path.
int link_mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

struct Case {
  const char* name;
  std::function<void(const fs::path& at, const fs::path& other)> place;  // puts something at `at`
  bool create;
  int errno_want;  // 0: success
  // -2 leaves the mode unchecked, as the folder row does.
  int mode_want;   // at `at` afterwards (lstat); -1: nothing there
  int other_want;  // the mode of `other` afterwards, -1 when there is none
};

// The chmod sets the exact mode whatever the umask: under 022 a plain create could not give 0666.
// A failed ASSERT returns from this helper only, not from the test that called it.
void private_case_file(const fs::path& p, mode_t mode) {
  test::write_text(p, "data");
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(MakePrivateFile, MakesOrNarrowsAFileAndRefusesAnythingElse) {
  const test::ScopedUmask umask(022);
  // Modes are narrowed and never widened: 0644 and 0666 end as 0600, but 0400 stays 0400.
  const Case cases[] = {
      {"missing, created", [](const fs::path&, const fs::path&) {}, true, 0, 0600, -1},
      {"missing, left missing", [](const fs::path&, const fs::path&) {}, false, 0, -1, -1},
      {"a wide file", [](const fs::path& at, const fs::path&) { private_case_file(at, 0644); }, true, 0, 0600, -1},
      {"a wide file, no create", [](const fs::path& at, const fs::path&) { private_case_file(at, 0666); }, false, 0, 0600,
       -1},
      {"a private file", [](const fs::path& at, const fs::path&) { private_case_file(at, 0400); }, true, 0, 0400, -1},
      {"a link to a file",
       [](const fs::path& at, const fs::path& other) {
         // A chmod that followed the link would narrow this target, so the row expects it to be
         // 0644 still.
         private_case_file(other, 0644);
         fs::create_symlink(other, at);
       },
       true, ELOOP, 0777, 0644},
      {"a link to nothing", [](const fs::path& at, const fs::path& other) { fs::create_symlink(other, at); }, true, ELOOP,
       0777, -1},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, true, EEXIST, -2, -1},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, true, EEXIST,
       0644, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const fs::path at = dir / "state.db";
    const fs::path other = dir / "other";
    c.place(at, other);
    const Status made = make_private_file(at, c.create);
    if (c.errno_want == 0) {
      EXPECT_TRUE(made.ok()) << made.error().text();
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().os_code(), c.errno_want) << made.error().text();
    }
    if (c.mode_want != -2) {
      EXPECT_EQ(link_mode_of(at), c.mode_want);
    }
    EXPECT_EQ(link_mode_of(other), c.other_want);
  }
}

TEST(MakePrivateFile, AnotherUsersFileIsLeftAsItIs) {
  if (std::optional<std::string> why = test::without_root("to give a file away")) GTEST_SKIP() << *why;
  test::ScratchDir dir;
  const fs::path at = dir / "state.db";
  private_case_file(at, 0644);
  // Comes last in the setup, since the file must already be 0644 when it changes owner. The call
  // then succeeds without narrowing it.
  ASSERT_EQ(::chown(at.c_str(), test::kNobody, test::kNobody), 0);
  EXPECT_TRUE(make_private_file(at, true).ok());
  EXPECT_EQ(link_mode_of(at), 0644);
}

}  // namespace
}  // namespace tarlume
