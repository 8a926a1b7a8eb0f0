// The sentences a receive page's limits give for the chosen files, and the decimal sizes
// written in them.
#include "receive/page/receive_limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using Sentences = std::vector<std::string>;

// Leaves the other limits unset, so the sentences that come back can only be about types.
SendInfo page_with_types(std::vector<std::string> types) {
  SendInfo page;
  page.allowed_types = std::move(types);
  return page;
}

// A file's type runs from the last dot of its last path part, with A-Z lowered. A name without a
// dot, or with its only dot in front, has the empty type, which the entry "" allows. The sentence
// names the first refused file and counts the rest: four refused give "b.txt" and 3 others.
TEST(ReceiveLimitsTest, TypeSentences) {
  // Only the file's side is lowered, so an entry with capitals from A-Z matches nothing: "x.PDF"
  // has the type ".pdf", which is not ".PDF". In "x.ÉTÉ" just the T changes, which is enough to
  // miss the entry.
  const struct {
    const char* name;
    std::vector<std::string> types;
    std::vector<PlannedFile> files;
    Sentences want;
  } rows[] = {
      {"one refused, entries compared as written", {".pdf", ".docx"}, {{"report.PDF", 1}, {"notes.txt", 1}},
       {"This link takes only .pdf and .docx files. Remove \"notes.txt\"."}},
      {"four refused of three entries", {".jpg", ".png", ".gif"},
       {{"a.jpg", 1}, {"b.txt", 1}, {"c.doc", 1}, {"d", 1}, {"e.bmp", 1}},
       {"This link takes only .jpg, .png and .gif files. Remove \"b.txt\" and 3 other files."}},
      {"two refused, one entry", {".pdf"}, {{"x.doc", 1}, {"y.doc", 1}},
       {"This link takes only .pdf files. Remove \"x.doc\" and 1 other file."}},
      {"a leading dot is no type", {".profile"}, {{".profile", 1}},
       {"This link takes only .profile files. Remove \".profile\"."}},
      {"no dot is the empty type", {".txt", ""}, {{"README", 1}, {".profile", 1}}, {}},
      {"the last dot decides", {".gz"}, {{"archive.tar.gz", 1}}, {}},
      {"a trailing dot is the type \".\"", {"."}, {{"odd.", 1}}, {}},
      {"judged and named by the last part", {".pdf"}, {{"a/b/c.TXT", 1}},
       {"This link takes only .pdf files. Remove \"c.TXT\"."}},
      {"a dot in a folder is not the type", {".pdf"}, {{"v1.2/readme", 1}},
       {"This link takes only .pdf files. Remove \"readme\"."}},
      {"only A-Z are lowered", {".ÉTÉ"}, {{"x.ÉTÉ", 1}, {"y.éTé", 1}},
       {"This link takes only .ÉTÉ files. Remove \"x.ÉTÉ\" and 1 other file."}},
      {"entries are not lowered", {".PDF"}, {{"x.PDF", 1}},
       {"This link takes only .PDF files. Remove \"x.PDF\"."}},
      {"no entries: every type", {}, {{"x.exe", 1}}, {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(receive_check_limits(page_with_types(r.types), r.files), r.want) << r.name;
  }
}

TEST(ReceiveLimitsTest, CountBytesAndRoom) {
  const auto files_of = [](std::vector<uint64_t> sizes) {
    std::vector<PlannedFile> files;
    // The size is read before the push, so the names run f0, f1, f2. They have no say here,
    // because these pages list no types.
    for (const uint64_t s : sizes) files.push_back({"f" + std::to_string(files.size()), s});
    return files;
  };
  const struct {
    const char* name;
    // Unset means no limit, while 0 is a real limit. A limit is broken only by going over it, so a
    // total equal to it passes, and empty files fit even where the room is 0.
    std::optional<uint64_t> max_files, max_bytes, room;
    std::vector<uint64_t> sizes;
    Sentences want;
  } rows[] = {
      {"one file allowed, three chosen", 1, {}, {}, {1, 1, 1},
       {"This link takes up to 1 file at a time, and 3 are chosen."}},
      {"exactly the limit", 3, {}, {}, {1, 1, 1}, {}},
      {"none allowed", 0, {}, {}, {5}, {"This link takes up to 0 files at a time, and 1 are chosen."}},
      {"bytes of one send", {}, 1'000'000, {}, {1'500'000},
       {"This link takes up to 1 MB at a time, and what is chosen comes to 1.5 MB."}},
      {"bytes at the limit", {}, 1'500'000, {}, {1'000'000, 500'000}, {}},
      {"room", {}, {}, 999, {600, 600},
       {"This link has room for 999 bytes more, and what is chosen comes to 1.2 KB."}},
      {"no room, only empty files", {}, {}, 0, {0, 0}, {}},
      {"sizes too big to add up", {}, {}, UINT64_MAX - 1, {UINT64_MAX, 2},
       {"This link has room for 18447 PB more, and what is chosen comes to 18447 PB."}},
      {"every limit broken, in order", 1, 10, 5, {6, 6},
       {"This link takes up to 1 file at a time, and 2 are chosen.",
        "This link takes up to 10 bytes at a time, and what is chosen comes to 12 bytes.",
        "This link has room for 5 bytes more, and what is chosen comes to 12 bytes."}},
  };
  // In the row with sizes too big to add up, UINT64_MAX + 2 would wrap round to 1 and seem to fit.
  // The sum must stay at the top of the range for the sentence to appear.
  for (const auto& r : rows) {
    SendInfo page;
    page.max_files = r.max_files;
    page.max_bytes_per_submission = r.max_bytes;
    page.room_left = r.room;
    EXPECT_EQ(receive_check_limits(page, files_of(r.sizes)), r.want) << r.name;
  }

  // Types come first; no files, no sentences whatever the limits.
  SendInfo page = page_with_types({".pdf"});
  page.max_files = 0;
  page.room_left = 0;
  const std::vector<PlannedFile> one = {{"a.txt", 1}};
  // The order is types, number of files, bytes of one send, room. The third has no limit here and
  // gives no sentence. The wording does not bend for a single file or byte, so "1 are chosen" and
  // "1 bytes" are expected.
  EXPECT_EQ(receive_check_limits(page, one),
            (Sentences{"This link takes only .pdf files. Remove \"a.txt\".",
                       "This link takes up to 0 files at a time, and 1 are chosen.",
                       "This link has room for 0 bytes more, and what is chosen comes to 1 bytes."}));
  // Without files there is nothing to complain of, even with 0 files allowed and no room left.
  EXPECT_EQ(receive_check_limits(page, {}), Sentences{});
}

struct SizeRow {
  uint64_t bytes;
  const char* want;
};
// Shared by both size tests, so the table must hold under any locale. Below 10 of a unit there is
// one decimal, dropped when it is 0; from 10 on, whole numbers. The unit is chosen before
// rounding, so 999600 stays in KB as 1000, and PB, the last unit, simply grows: UINT64_MAX is
// 18446.7 PB, written 18447.
const SizeRow kSizeRows[] = {
    {0, "0 bytes"},
    {1, "1 bytes"},
    {999, "999 bytes"},
    {1'000, "1 KB"},
    {1'500, "1.5 KB"},
    {1'250, "1.2 KB"},  // an exact half goes to the even digit
    {1'350, "1.4 KB"},
    {1'049, "1 KB"},    // within 0.05 of a whole number
    {1'051, "1.1 KB"},
    {9'940, "9.9 KB"},
    {9'960, "10 KB"},
    {12'345, "12 KB"},
    {12'500, "13 KB"},  // whole numbers round halves away from zero
    {999'600, "1000 KB"},
    {1'000'000, "1 MB"},
    {2'500'000, "2.5 MB"},
    {3'000'000'000, "3 GB"},
    {4'200'000'000'000, "4.2 TB"},
    {1'000'000'000'000'000, "1 PB"},
    {2'000'000'000'000'000'000, "2000 PB"},
    {UINT64_MAX, "18447 PB"},
};

TEST(ReceiveLimitsTest, DecimalSizes) {
  for (const SizeRow& r : kSizeRows) EXPECT_EQ(format_size_decimal(r.bytes), r.want) << r.bytes;
}

// The process's locale set to one whose decimal point is a comma, as the window's
// setlocale may choose: the system's German one, or else one made for the test from the
// system's locale sources; back to "C" at the end.
class CommaLocale {
 public:
  // Never fails loudly: when neither way works, ok() is false and the test skips itself.
  CommaLocale() {
    if (use("de_DE.UTF-8")) return;
    const std::string made = (dir_.path() / "de_DE.UTF-8").string();
    // The locale is compiled into the scratch folder, so nothing is installed on the system. When
    // localedef fails, ok_ keeps the false of the first try and the environment is left alone.
    if (std::system(("localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1").c_str()) != 0) return;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    // Remembered so that the destructor removes LOCPATH only if this object set it.
    own_path_ = true;
    (void)use("de_DE.UTF-8");
  }
  ~CommaLocale() {
    // The locale belongs to the whole process, so without this later tests in the same run would
    // go on with the decimal comma.
    std::setlocale(LC_ALL, "C");
    if (own_path_) ::unsetenv("LOCPATH");
  }
  // A copy would reset the locale a second time when it ended, perhaps while the other object
  // still relied on it.
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  bool use(const char* name) {
    // setlocale gives null for a locale it can't load. The decimal point is checked too, because
    // the name alone does not prove that a comma is in use.
    ok_ = std::setlocale(LC_ALL, name) != nullptr && std::string(std::localeconv()->decimal_point) == ",";
    return ok_;
  }

  // Holds the compiled locale for as long as the object lives, and goes only after the destructor
  // has switched back to "C".
  test::ScratchDir dir_;
  bool own_path_ = false;
  bool ok_ = false;
};

TEST(ReceiveLimitsTest, DecimalSizesIgnoreTheLocale) {
  // Must live to the end of the test, since its destructor ends the comma locale. Formatting that
  // followed the locale would then give "1,5 KB" where the table has "1.5 KB".
  const CommaLocale comma;
  if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma here";
  for (const SizeRow& r : kSizeRows) EXPECT_EQ(format_size_decimal(r.bytes), r.want) << r.bytes;
}

}  // namespace
}  // namespace tarlume
