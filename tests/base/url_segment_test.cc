/*
 * Escapes ids into single parts of a URL path, and checks that each result, joined below a parent
 * and normalised, neither adds a level nor climbs out.
 */
#include "base/url_segment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarlume {
namespace {

TEST(UrlSegmentTest, EveryIdIsOneSegmentThatStaysBelowItsParent) {
  const struct {
    std::string_view id;
    std::string_view segment;
  } rows[] = {
      {"a", "a"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"../self", "..%2Fself"},
      {"%2F", "%252F"},
      {"a b", "a%20b"},
      {std::string_view("a\0b", 3), "a%00b"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"?x#y", "%3Fx%23y"},
  };
  const std::filesystem::path parent = "/api/v1/transfers/ticket/uploads";
  for (const auto& r : rows) {
    const std::string segment = url_path_segment(r.id);
    EXPECT_EQ(segment, r.segment);
    const std::filesystem::path joined = (parent.string() + "/" + segment);
    // An unescaped ".." would take "uploads" away here, and an unescaped "a/b" would add a level.
    // Either one changes the parent path that is compared next.
    const std::filesystem::path normal = joined.lexically_normal();
    EXPECT_EQ(normal.parent_path(), parent) << segment;
    EXPECT_EQ(normal.filename().string(), segment);
  }
}

TEST(UrlSegmentTest, AnEmptyIdGivesAnEmptySegment) { EXPECT_EQ(url_path_segment(""), ""); }

}  // namespace
}  // namespace tarlume
