#include "base/unicode_space.h"

#include <gtest/gtest.h>

namespace tarlume {
namespace {

TEST(UnicodeSpaceTest, TrimsWhiteSpaceOfEveryWidth) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  abc\n", "abc"},
      {"a b", "a b"},
      {"\xc2\xa0" "abc" "\xc2\x85", "abc"},                    // no-break space, next line
      {"\xe3\x80\x80" "abc" "\xe2\x80\xa8\xe2\x80\x8a", "abc"},  // ideographic, line sep, hair
      {"\xe1\x9a\x80" "x" "\xe2\x80\xaf\xe2\x81\x9f", "x"},      // ogham, narrow nbsp, math
      // Not white space: zero-width space, the byte order mark, a lone 0xa0.
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},
      {"\xef\xbb\xbf" "x", "\xef\xbb\xbf" "x"},
      {"x\xa0", "x\xa0"},
      // Bytes that only look like the three-byte form once their tags are ignored.
      {"\xe2\x00\x80" "x", "\xe2\x00\x80" "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
}

}  // namespace
}  // namespace tarlume
