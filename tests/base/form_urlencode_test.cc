/*
 * Checks the escaping and joining of form fields: letters, digits and "*-._" stay, a space becomes
 * "+", and the other bytes in the table become "%" with two upper-case hex digits, one group for
 * each byte of a UTF-8 character.
 */
#include "base/form_urlencode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarlume {
namespace {

TEST(FormUrlencodeTest, EscapesAsTheUrlStandardsFormEncoding) {
  const struct {
    std::string_view text;
    std::string_view escaped;
  } rows[] = {
      {"", ""},
      {"azAZ09*-._", "azAZ09*-._"},
      {"Team docs/2024", "Team+docs%2F2024"},
      {"a+b/c=", "a%2Bb%2Fc%3D"},
      {"~!'()&?#%", "%7E%21%27%28%29%26%3F%23%25"},  // "~" escaped, unlike a path escape
      {"\xc3\xa9\n", "%C3%A9%0A"},
      {std::string_view("\0\xff", 2), "%00%FF"},
  };
  for (const auto& r : rows) {
    // Not empty at the start, to show that the escaped text is appended.
    std::string out = "x";
    append_form_escaped(out, r.text);
    EXPECT_EQ(out, "x" + std::string(r.escaped)) << r.text;
  }
}

TEST(FormUrlencodeTest, JoinsPairsInTheOrderGiven) {
  EXPECT_EQ(form_urlencode({{"root_id", "r1"}, {"path", "Team docs/2024"}, {"recursive", "false"}, {"limit", "1000"}}),
            "root_id=r1&path=Team+docs%2F2024&recursive=false&limit=1000");
  // An empty value keeps its "=", and names are escaped as values are.
  EXPECT_EQ(form_urlencode({{"path", ""}, {"a b", "c"}}), "path=&a+b=c");
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
}  // namespace tarlume
