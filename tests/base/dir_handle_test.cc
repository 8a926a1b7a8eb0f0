// Walking below a folder handle: every component opened or made without entering a
// link, a path that leaves its root refused, a sentinel outside left alone.
#include "base/dir_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// A root "in" with in/a/b, a file in/f, a link in/out -> a sentinel folder outside.
class BelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "in" / "a" / "b");
    fs::create_directories(dir_ / "outside");
    test::write_text(dir_ / "in" / "f", "x");
    fs::create_symlink(dir_ / "outside", dir_ / "in" / "out");
    fs::create_symlink("a", dir_ / "in" / "near");
    root_.reset(::open((dir_ / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_.valid());
  }
  bool is_dir(const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }

  test::ScratchDir dir_;
  UniqueFd root_;
};

TEST_F(BelowTest, OpensAndMakesOneComponentAtATime) {
  for (const char* rel : {"", ".", "a", "a/b", "a/./b/", "a//b"}) {
    Result<UniqueFd> got = open_dir_below(root_.get(), rel);
    ASSERT_TRUE(got.ok()) << rel << ": " << got.error().text();
  }
  Result<UniqueFd> made = make_dirs_below(root_.get(), "a/new/deeper");
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(is_dir(dir_ / "in" / "a" / "new" / "deeper"));
  // The handle is the folder made: a file made through it lands there.
  const int fd = ::openat(made->get(), "here", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(dir_ / "in" / "a" / "new" / "deeper" / "here"));
  EXPECT_FALSE(open_dir_below(root_.get(), "a/missing").ok());
}

TEST_F(BelowTest, NeverEntersALinkNorLeavesTheRoot) {
  struct Case {
    const char* rel;
    int code;
  };
  const std::vector<Case> cases = {
      // Linux answers ENOTDIR for a link opened with O_DIRECTORY | O_NOFOLLOW.
      {"out", ENOTDIR}, {"out/x", ENOTDIR}, {"near/b", ENOTDIR},  {"f", ENOTDIR},
      {"f/x", ENOTDIR}, {"..", EINVAL},     {"a/../..", EINVAL}, {"/tmp", EINVAL},
  };
  for (const Case& c : cases) {
    for (bool make : {false, true}) {
      Result<UniqueFd> got = make ? make_dirs_below(root_.get(), c.rel) : open_dir_below(root_.get(), c.rel);
      ASSERT_FALSE(got.ok()) << c.rel;
      EXPECT_EQ(got.error().os_code(), c.code) << c.rel << (make ? " (make)" : "");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

}  // namespace
}  // namespace tarlume
