#include "base/unicode_case.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarlume {
namespace {

TEST(UnicodeCaseTest, UpperFirstMapsOneCharacterToAllOfItsUpperCase) {
  struct Case {
    std::string_view text;
    std::string_view upper;
  };
  const Case cases[] = {
      {"", ""},
      {"abc def", "Abc def"},
      {"Abc", "Abc"},
      {"1 file", "1 file"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},           // é → É, the rest unchanged
      {"\xce\xb1\xce\xb2", "\xce\x91\xce\xb2"},             // α → Α
      {"\xc3\x9f" "e", "SSe"},                              // ß → SS
      {"\xef\xac\x81le", "FIle"},                           // the ligature ﬁ → FI
      {"\xf0\x90\x90\xa8x", "\xf0\x90\x90\x80x"},           // Deseret, four bytes
      {"\xff" "abc", "\xff" "abc"},                         // not UTF-8: unchanged
      {"\xc3", "\xc3"},                                     // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(upper_first(c.text), c.upper) << c.text;
}

TEST(UnicodeCaseTest, LowerMapsEveryCharacter) {
  const struct {
    std::string_view text;
    std::string_view lower;
  } rows[] = {
      {"", ""},
      {"Alpha/BETA 2024", "alpha/beta 2024"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},               // ÉTÉ → été
      {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x83"},                 // ΑΣ → ασ
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                  // İ → i + U+0307
      {"\xd0\x9c\xd0\xbe\xd1\x81", "\xd0\xbc\xd0\xbe\xd1\x81"},     // Мос → мос
      {"\xf0\x90\x90\x80X", "\xf0\x90\x90\xa8x"},               // Deseret, four bytes
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},                          // stray bytes kept
  };
  for (const auto& r : rows) EXPECT_EQ(unicode_lower(r.text), r.lower) << r.text;
}

TEST(UnicodeCaseTest, AsciiPrefixWithoutRegardToCase) {
  const struct {
    std::string_view text;
    std::string_view prefix;
    bool starts;
  } rows[] = {
      {"TarLume://x", "tarlume://", true}, {"tarlume:/", "tarlume://", false}, {"", "", true},
      {"HTTPS", "https", true},            {"Ãt", "Ã©t", false}, {"[udp", "{udp", false},
      {"udp", "udp+", false},
  };
  for (const auto& r : rows) EXPECT_EQ(starts_with_ascii_nocase(r.text, r.prefix), r.starts) << r.text;
}

// Host names: only ASCII capitals fold; other bytes, UTF-8 ones included, stay as they are.
TEST(UnicodeCaseTest, AsciiLowerAndEqualityWithoutRegardToCase) {
  EXPECT_EQ(ascii_lower("Files.EXAMPLE.org:8443"), "files.example.org:8443");
  EXPECT_EQ(ascii_lower("\xc3\x89[::1]@Z"), "\xc3\x89[::1]@z");
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } rows[] = {
      {"Host.Example", "host.example", true}, {"", "", true},
      {"host", "host.", false},               {"host", "hosT:443", false},
      {"\xc3\x89", "\xc3\xa9", false},        // É and é: not ASCII, not folded
      {"[", "{", false},                      // 0x5B and 0x7B differ by the case bit only
  };
  for (const auto& r : rows) {
    EXPECT_EQ(equals_ascii_nocase(r.a, r.b), r.equal) << r.a << " / " << r.b;
    EXPECT_EQ(equals_ascii_nocase(r.b, r.a), r.equal) << r.b << " / " << r.a;
  }
}

}  // namespace
}  // namespace tarlume
