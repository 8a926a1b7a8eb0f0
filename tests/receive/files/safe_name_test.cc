#include "receive/files/safe_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tarlume {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeFileNameTest, OnePlainComponentForTheLocalDisk) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"My Files", "My Files"},
      {"  report.pdf. ", "report.pdf"},
      {"...", "Tarlume files"},
      {"", "Tarlume files"},
      {" . ", "Tarlume files"},
      {"a/b:c", "a-b-c"},
      {"tab\there", "tab-here"},
      {"new\nline\r", "new-line-"},
      {"*?\"<>|\\", "-------"},
      {"..", "Tarlume files"},
      // Trimmed blanks, then dots, then blanks again.
      {" . x . ", "x"},
      // A C1 control (NEL) goes, other letters stay.
      {"caf\xC3\xA9\xC2\x85", "caf\xC3\xA9-"},
      {"\xE2\x80\x83name\xE2\x80\x83", "name"},  // Unicode blanks at the ends
      {repeat("a", 150), repeat("a", 100)},
      // Characters, not bytes; nothing is trimmed after the cut.
      {repeat("\xC3\xA9", 99) + " b", repeat("\xC3\xA9", 99) + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarlume
