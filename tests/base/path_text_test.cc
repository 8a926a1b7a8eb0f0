#include "base/path_text.h"

#include <gtest/gtest.h>

namespace tarlume {
namespace {

TEST(LossyUtf8Test, ReplacesEachInvalidSequence) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"x\xE2\x82", "x\xEF\xBF\xBD"},
      // Overlong and surrogate forms are refused byte by byte from the lead.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

// A ticket name or server message cannot end the line it is shown on, nor start one of
// the lines the window reads (route, step, reused).
TEST(LineSafeTextTest, ReplacesEveryControlCharacter) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\nb", "a\xEF\xBF\xBD" "b"},
      {"x\r\ntarlume-route: https", "x\xEF\xBF\xBD\xEF\xBF\xBDtarlume-route: https"},
      {"tab\there", "tab\xEF\xBF\xBDhere"},
      {std::string("nul\0!", 5), "nul\xEF\xBF\xBD!"},
      {"del\x7f", "del\xEF\xBF\xBD"},
      // C1 controls (NEL U+0085) go too; U+00A0 and the letters above it stay.
      {"\xC2\x85\xC2\xA0\xC3\xA9", "\xEF\xBF\xBD\xC2\xA0\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_safe_text(c.in), c.out) << c.in;
}

// A cut keeps whole characters and its mark within the bound.
TEST(CutTextTest, CutsBetweenCharactersAndMarksTheCut) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 5, "lo\u2026"},
      {"ab\u00e9\u00e9", 6, "ab\u00e9\u00e9"},
      {"ab\u00e9\u00e9x", 6, "ab\u2026"},
      {"abc\u00e9\u00e9x", 7, "abc\u2026"},
      {"bad\xFF!", 6, "bad\u2026"},
      {"abcdef", 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_text(c.in, c.max), c.out) << c.in;
    EXPECT_LE(cut_text(c.in, c.max).size(), c.max) << c.in;
  }
}

// Two spellings of one path are one key of the checksum list; nothing is resolved.
TEST(SamePathTest, ComparesComponentByComponent) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool same;
  } cases[] = {
      {"/home/u/f.bin", "/home/u/f.bin", true},
      {"/home//u/f.bin", "/home/u/f.bin", true},
      {"/home/./u/f.bin", "/home/u/f.bin", true},
      {"/home/u/", "/home/u", true},
      {"/home/u/.", "/home/u", true},
      {"//", "/", true},
      {"a//b", "a/b", true},
      {"./a", "./a//.", true},
      {".", "./", true},
      {"", "", true},
      // The root and a leading "." are components of their own.
      {"/a", "a", false},
      {"./a", "a", false},
      {"", ".", false},
      // ".." and case are taken as written.
      {"/a/../b", "/b", false},
      {"/a/B", "/a/b", false},
      {"/a/b", "/a/b/c", false},
      {"/a/bc", "/a/b/c", false},
      {"/a/b\xff", "/a/b\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(PathWithin, ComparesWholeComponents) {
  const struct {
    std::string_view path;
    std::string_view prefix;
    bool within;
  } cases[] = {
      {"/home/u/Sync", "/home/u/Sync", true},
      {"/home/u/Sync/", "/home/u/Sync", true},
      {"/home/u/Sync/Photos", "/home/u/Sync", true},
      {"/home/u/Sync/Photos", "/home/u/Sync/", true},
      {"/home//u/./Sync/a", "/home/u/Sync", true},
      {"/home/u/Sync2", "/home/u/Sync", false},
      {"/home/u", "/home/u/Sync", false},
      {"/mnt", "/mnt/", true},
      {"/mntx", "/mnt/", false},
      {"/anything", "/", true},
      {"a/b", "/a", false},
      {"a/b", "a", true},
      {"/a/../b", "/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.prefix), c.within) << c.path << " in " << c.prefix;
}

}  // namespace
}  // namespace tarlume
