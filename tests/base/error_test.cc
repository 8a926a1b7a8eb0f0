/*
 * Checks how an Error made from a message, an errno or a fault type keeps that root while context
 * phrases stack on top of it, and how TL_ASSIGN and TL_TRY hand it up through Result and Status.
 * The helpers form a chain, parse_positive under doubled under check, so one failure can be
 * followed from where it starts to the outermost caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace tarlume {
namespace {

class TestFault final : public Fault {
 public:
  std::string text() const override { return "the other side said no"; }
};

TEST(ErrorTest, TextJoinsPhrasesOutermostFirst) {
  Error e = Error::msg("disk full").context("writing the part file").context("receiving a.bin");
  EXPECT_EQ(e.text(), "receiving a.bin: writing the part file: disk full");
  EXPECT_EQ(e.root_text(), "disk full");
  // Two, not three: the root message is kept apart from the phrases added by context.
  EXPECT_EQ(e.phrases().size(), 2u);
}

TEST(ErrorTest, OsErrorKeepsErrnoUnderContext) {
  Error e = Error::os(ENOENT).context("cannot open x");
  EXPECT_EQ(e.text(), "cannot open x: No such file or directory");
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(Error::os(EEXIST, "not a private folder").os_code(), EEXIST);
  EXPECT_EQ(Error::msg("plain").os_code(), 0);
}

TEST(ErrorTest, FindsRootFaultByType) {
  Error e = Error::make<TestFault>().context("lane 0");
  ASSERT_NE(e.find<TestFault>(), nullptr);
  EXPECT_FALSE(e.holds<OsFault>());
  EXPECT_EQ(e.text(), "lane 0: the other side said no");
  EXPECT_FALSE(Error::msg("x").holds<TestFault>());
}

// A const Error cannot take the phrase itself, so context has to give back a second one.
TEST(ErrorTest, ContextOnConstLeavesOriginal) {
  const Error e = Error::msg("root");
  Error outer = e.context("outer");
  EXPECT_EQ(e.text(), "root");
  EXPECT_EQ(outer.text(), "outer: root");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::msg("not positive");
  return v;
}

Result<int> doubled(int v) {
  // The phrase is added before the failure is returned: -1 gives "reading v: not positive", while
  // 4 passes through x and gives 8.
  TL_ASSIGN(int x, parse_positive(v).context("reading v"));
  return 2 * x;
}

Status check(int v) {
  TL_TRY(doubled(v));
  return {};
}

// The context call returns a reference into the temporary it was called on.
Status check_with_context(int v) {
  TL_TRY(parse_positive(v).context("checking"));
  return {};
}

TEST(ResultTest, PropagatesValuesAndFailures) {
  ASSERT_TRUE(doubled(4).ok());
  EXPECT_EQ(*doubled(4), 8);
  Result<int> bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "reading v: not positive");
  EXPECT_TRUE(check(3).ok());
  EXPECT_EQ(check(0).error().text(), "reading v: not positive");
  EXPECT_TRUE(check_with_context(1).ok());
  EXPECT_EQ(check_with_context(-1).error().text(), "checking: not positive");
}

}  // namespace
}  // namespace tarlume
