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
      // At most 234 bytes, cut between characters: 78 CJK characters are 234 bytes.
      {repeat("\xE4\xB8\xAD", 100), repeat("\xE4\xB8\xAD", 78)},
      {repeat("\xE4\xB8\xAD", 78), repeat("\xE4\xB8\xAD", 78)},
      {repeat("\xE4\xB8\xAD", 79), repeat("\xE4\xB8\xAD", 78)},
      {repeat("\xF0\x9F\x98\x80", 100), repeat("\xF0\x9F\x98\x80", 58)},
      {"a" + repeat("\xF0\x9F\x98\x80", 60), "a" + repeat("\xF0\x9F\x98\x80", 58)},
      // An ideographic space (U+3000) at the border is still trimmed.
      {"\xE3\x80\x80" + repeat("\xE4\xB8\xAD", 3) + "\xE3\x80\x80", repeat("\xE4\xB8\xAD", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// The one file of a download is named on every route by its plain last part, through
// the same rule: a name too long for the disk or holding a line break fits.
TEST(TicketFileLabelTest, ThePlainLastPartThroughTheSafeName) {
  const struct {
    std::string n;
    std::string label;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"docs/report.pdf", "report.pdf"},
      {repeat("x", 300), repeat("x", 100)},
      {repeat("\xE4\xB8\xAD", 90), repeat("\xE4\xB8\xAD", 78)},
      {"two\nlines.txt", "two-lines.txt"},
      {"a:b?.txt ", "a-b-.txt"},
      {"report.pdf/.", "report.pdf"},
      {"..", "transfer"},
      {"///", "transfer"},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_file_label(c.n), c.label) << c.n;
}


// A piece of a path inside a set keeps its ends: only what the disk cannot hold changes.
TEST(SanitizePathPieceTest, KeepsTheEndsAndChangesWhatTheDiskCannotHold) {
  const struct {
    std::string piece;
    std::string safe;
  } cases[] = {
      {".gitignore", ".gitignore"},
      {"...", "..."},
      {" a. ", " a. "},
      {"two\nlines", "two-lines"},
      {"a:b?c", "a-b-c"},
      {std::string(300, 'x'), std::string(100, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_piece(c.piece), c.safe) << c.piece;
}

}  // namespace
}  // namespace tarlume
