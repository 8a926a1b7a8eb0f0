// The receive-page records as a server sends them: what null, fractions, exponents,
// negatives and absent keys make of each kind of field; and the files list of a send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "receive/page/receive_page.h"

namespace tarlume {
namespace {

// Feeds JSON text straight to json::read and compares the records it fills, with no peer or clock,
// so a failure here points at the records and not at the calls that use them. One bad field fails
// the whole read, while absent and unknown keys do not. Other tests write records back to text,
// sort scan states into final and not final, and cut an oversized description down after it has
// been read. The tests share no state.
TEST(ReceivePageRecordsTest, SendInfoFieldRules) {
  const struct {
    const char* text;
    bool readable;
    // Compared just for readable rows; elsewhere it is filler. Counts must be written as plain
    // digits, so 2.0 and 1e2 are refused although both are whole numbers. 18446744073709551615 is
    // the largest that fits, and one more is refused instead of wrapping to 0.
    std::optional<uint64_t> max_files;
  } rows[] = {
      {"{}", true, std::nullopt},
      {R"({"maxFiles":null})", true, std::nullopt},
      {R"({"maxFiles":3})", true, 3},
      {R"({"maxFiles":18446744073709551615})", true, UINT64_MAX},
      {R"({"maxFiles":2.0})", false, std::nullopt},
      {R"({"maxFiles":-1})", false, std::nullopt},
      {R"({"maxFiles":1e2})", false, std::nullopt},
      {R"({"maxFiles":18446744073709551616})", false, std::nullopt},
      {R"({"maxFiles":"3"})", false, std::nullopt},
      {R"({"maxFiles":1,"maxFiles":1})", false, std::nullopt},
      // Null is refused for every field that is not optional.
      {R"({"name":null})", false, std::nullopt},
      {R"({"showBadge":null})", false, std::nullopt},
      {R"({"allowedTypes":null})", false, std::nullopt},
      {R"({"allowedTypes":[".pdf",null]})", false, std::nullopt},
      {R"({"branding":null})", false, std::nullopt},
      {R"({"branding":{"logo":null}})", false, std::nullopt},
      {R"({"branding":{"logo":"a","logo":"b"}})", false, std::nullopt},
      {R"({"roomLeft":null,"expiresAt":null,"maxBytesPerSubmission":null})", true, std::nullopt},
      {R"({"roomLeft":0.5})", false, std::nullopt},
      {R"({"novel":[1,{"x":null}],"branding":{"novel":null}})", true, std::nullopt},
      {R"({} x)", false, std::nullopt},
  };
  for (const auto& r : rows) {
    SendInfo info;
    info.max_files = 99;  // reading must reset it
    const Status read = json::read(r.text, info);
    EXPECT_EQ(read.ok(), r.readable) << r.text;
    if (read.ok()) {
      // In the "{}" row the 99 must have become empty, so an absent key clears what the record
      // held before. Nothing is expected of the record after a failed read.
      EXPECT_EQ(info.max_files, r.max_files) << r.text;
    }
  }
}

TEST(ReceivePageRecordsTest, SendInfoReadsEveryKey) {
  SendInfo info;
  const Status read = json::read(R"({"submissionId":"s1","name":"Invoices","message":"Hi","ownerName":"Ana",
      "branding":{"companyName":"Co","accent":"#123","logo":"l.png","logoDark":"d.png"},"showBadge":true,
      "senderEmail":"e@x","senderName":"Bo","maxBytesPerSubmission":1000,"maxFiles":2,
      "allowedTypes":[".pdf",".docx"],"roomLeft":0,"expiresAt":"2027-01-01","limits":"Up to 2 files.",
      "scanning":true})",
                                 info);
  ASSERT_TRUE(read.ok()) << read.error().text();
  // Filled field by field and compared whole at the end, so a key read into the wrong field shows
  // up as a difference.
  SendInfo want;
  want.submission_id = "s1";
  want.name = "Invoices";
  want.message = "Hi";
  want.owner_name = "Ana";
  // Filled by position with four strings: a change in the order of Branding's fields would still
  // compile and would fail here.
  want.branding = Branding{"Co", "#123", "l.png", "d.png"};
  want.show_badge = true;
  want.sender_email = "e@x";
  want.sender_name = "Bo";
  want.max_bytes_per_submission = 1000;
  want.max_files = 2;
  want.allowed_types = {".pdf", ".docx"};
  // Zero is a value of its own, not the same as an absent or null roomLeft, which leaves the field
  // empty.
  want.room_left = 0;
  want.expires_at = "2027-01-01";
  want.limits = "Up to 2 files.";
  want.scanning = true;
  EXPECT_EQ(info, want);
}

// Of the fields tried with null here, scanResult and emailedTo accept it. A fault in one file
// entry makes the whole receipt unreadable, which receive_finish reports as an answer it does not
// understand.
TEST(ReceivePageRecordsTest, ReceiptFieldRules) {
  const struct {
    const char* text;
    bool readable;
  } rows[] = {
      {"{}", true},
      {R"({"bytes":5,"files":[{"path":"a","bytes":5,"checksum":"ab","scanResult":null}],"emailedTo":null})", true},
      {R"({"bytes":2.0})", false},
      {R"({"bytes":-1})", false},
      {R"({"bytes":null})", false},
      {R"({"scanState":null})", false},
      {R"({"files":null})", false},
      {R"({"files":[null]})", false},
      {R"({"files":[{"bytes":-1}]})", false},
      {R"({"files":[{"bytes":1E3}]})", false},
      {R"({"files":[{"checksum":null}]})", false},
      {R"({"files":[{"path":"a","path":"a"}]})", false},
      {R"({"emailedTo":7})", false},
  };
  for (const auto& r : rows) {
    // A new record for each row, so nothing read earlier can carry over.
    Receipt receipt;
    EXPECT_EQ(json::read(r.text, receipt).ok(), r.readable) << r.text;
  }

  Receipt receipt;
  ASSERT_TRUE(json::read(R"({"submissionId":"s","files":[{"path":"a/b.pdf","bytes":5,"checksum":"ab",
      "scanResult":"clean"},{}],"bytes":5,"scanState":"clean","emailedTo":"me@x"})",
                         receipt)
                  .ok());
  // The "{}" in the files list is kept as an entry with default values, not skipped.
  const Receipt want{"s", {ReceiptFile{"a/b.pdf", 5, "ab", "clean"}, ReceiptFile{}}, 5, "clean", "me@x"};
  EXPECT_EQ(receipt, want);
  // The stored form keeps the keys in the record's order, a missing optional as null.
  EXPECT_EQ(json::to_text(ReceiptFile{"a", 1, "c", std::nullopt}),
            R"({"path":"a","bytes":1,"checksum":"c","scanResult":null})");
}

TEST(ReceivePageRecordsTest, FilesOfASend) {
  // No files give an empty array, not null.
  EXPECT_EQ(json::to_text(ticket_files_json({})), "[]");
  // The names are out of order on purpose, since the list must keep the order given. The other
  // values check that an empty file stays in, that a quote in a path is escaped, and that the
  // largest size is written with all its digits.
  const std::vector<PlannedFile> files = {{"b/x.pdf", 12}, {"a", 0}, {"q\"", UINT64_MAX}};
  EXPECT_EQ(json::to_text(ticket_files_json(files)),
            R"([{"path":"b/x.pdf","bytes":12},{"path":"a","bytes":0},{"path":"q\"","bytes":18446744073709551615}])");
}

// Just the empty string, "scanning" and "pending" keep a poll going, matched exactly: "Scanning"
// and " pending" count as final. A word this code does not know therefore ends the poll at once
// instead of holding it until the time limit.
TEST(ReceivePageRecordsTest, ScanStatesThatAreFinal) {
  const struct {
    const char* state;
    bool settled;
  } rows[] = {{"", false},       {"scanning", false}, {"pending", false}, {"clean", true},
              {"blocked", true}, {"Scanning", true},  {"failed", true},   {" pending", true}};
  for (const auto& r : rows) EXPECT_EQ(receipt_scan_settled(r.state), r.settled) << r.state;
}

}  // namespace
}  // namespace tarlume

namespace tarlume {
namespace {

// A server's description is held to what a page needs before it is kept or shown.
TEST(ReceivePageRecordsTest, BoundedSendInfo) {
  SendInfo big;
  // 8 << 20 is 8,388,608 bytes, far more than a name needs.
  big.name = std::string(8 << 20, 'n');
  big.owner_name = std::string(300, 'o');
  big.sender_email = std::string(257, 'e');
  big.message = std::string(8 << 20, 'm');
  big.limits = std::string(4097, 'l');
  // One byte over the cap here and exactly at the cap on the next line: the first logo is dropped
  // whole, the second is kept. Logos are not shortened like the texts, because part of a logo
  // would be of no use.
  big.branding.logo = std::string(kMaxPageLogoBytes + 1, 'g');
  big.branding.logo_dark = std::string(kMaxPageLogoBytes, 'd');
  big.allowed_types = std::vector<std::string>(kMaxPageTypes + 1, ".pdf");
  // 41 bytes with the dot, in a list that is also one entry too long, so both the length of an
  // entry and the number of entries are put to the test.
  big.allowed_types[0] = "." + std::string(40, 'x');
  const SendInfo kept = bounded_send_info(big);
  // An upper bound and not an exact length, so a cut may end a little short of the cap.
  EXPECT_LE(kept.name.size(), kMaxPageNameBytes);
  // Shows that a long name is cut and keeps its beginning, where a logo over its cap becomes
  // empty.
  EXPECT_TRUE(kept.name.starts_with("nnn"));
  EXPECT_LE(kept.owner_name.size(), kMaxPageNameBytes);
  EXPECT_LE(kept.sender_email.size(), kMaxPageNameBytes);
  EXPECT_LE(kept.message.size(), kMaxPageTextBytes);
  EXPECT_TRUE(kept.message.starts_with("mmm"));
  EXPECT_LE(kept.limits.size(), kMaxPageTextBytes);
  EXPECT_EQ(kept.branding.logo, "");
  EXPECT_EQ(kept.branding.logo_dark, big.branding.logo_dark);
  ASSERT_EQ(kept.allowed_types.size(), kMaxPageTypes);
  EXPECT_LE(kept.allowed_types[0].size(), kMaxPageTypeBytes);
  EXPECT_NE(kept.allowed_types[0], big.allowed_types[0]);
  // A page within the bounds is kept as it is.
  SendInfo small;
  small.name = "Photos for Ann";
  // Exactly at the cap, which still counts as within it: the record must come back equal, with
  // nothing cut.
  small.message = std::string(kMaxPageTextBytes, 'm');
  small.allowed_types = {".pdf", ".png"};
  EXPECT_EQ(bounded_send_info(small), small);
}

}  // namespace
}  // namespace tarlume
