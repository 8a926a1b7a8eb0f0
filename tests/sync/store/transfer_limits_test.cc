/*
 * Checks the transfer limits from their stored text to the caps in force. The first tests fix the
 * JSON form: what encode_transfer_limits writes, and what read_transfer_limits accepts, fills in
 * or refuses. The others build records in memory and ask whether the schedule's window holds at a
 * weekday and hour, and which upload and download caps result. Nothing here touches a database.
 */
#include <gtest/gtest.h>

#include <string>

#include "sync/store/transfer_limits.h"

namespace tarlume {
namespace {

// The encoder must match this byte for byte, including the key order and the nulls written for
// unset caps. The budget's limitBytes is 500 x 1,073,741,824.
constexpr std::string_view kDefaultLine =
    R"({"maxUploadBps":null,"maxDownloadBps":null,"schedule":{"enabled":false,"startHour":9,"endHour":17,)"
    R"("daysMask":31,"uploadBps":null,"downloadBps":null},"slowLinkThresholdBps":null,"slowLinkMaxFileBytes":null,)"
    R"("monthlyBudget":{"enabled":false,"limitBytes":536870912000,"resetDay":1},"growingFileSettleMs":0})";

TEST(TransferLimits, TheDefaultRecordEncodesAsItsOneLineAndReadsBackEqual) {
  EXPECT_EQ(encode_transfer_limits(TransferLimits{}), kDefaultLine);
  Result<TransferLimits> back = read_transfer_limits(kDefaultLine);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, TransferLimits{});
}

// The settle time has two defaults: a record made in memory has 0, while text without the key
// reads as 2000.
TEST(TransferLimits, AnEmptyObjectIsTheDefaultRecordWithTwoSecondsToSettle) {
  Result<TransferLimits> read = read_transfer_limits("{}");
  ASSERT_TRUE(read.ok()) << read.error().text();
  TransferLimits expected;
  expected.growing_file_settle_ms = 2000;
  EXPECT_EQ(*read, expected);
  std::string line(kDefaultLine);
  // 23 is the length of the piece replaced, quotes, colon and the 0 included, so the closing brace
  // after it stays.
  line.replace(line.find("\"growingFileSettleMs\":0"), 23, "\"growingFileSettleMs\":2000");
  EXPECT_EQ(encode_transfer_limits(*read), line);
}

struct ReadCase {
  const char* name;
  const char* text;
  const char* refusal;  // a piece of the reason; nullptr: accepted
};

// A schedule or budget may be left out whole, but one that is present needs its required fields;
// the schedule's two caps may be missing. Numbers are checked against their type, not their
// meaning: startHour 256 does not fit a u8 and is refused, while 30 fits and is accepted.
TEST(TransferLimits, TheReaderRefusesWhatTheRecordCannotHold) {
  const ReadCase cases[] = {
      {"not JSON", "x", "expected"},
      {"an array", "[]", "struct TransferLimits"},
      {"a number", "5", "struct TransferLimits"},
      {"schedule without daysMask", R"({"schedule":{"enabled":true,"startHour":1,"endHour":2}})", "daysMask"},
      {"schedule with only enabled", R"({"schedule":{"enabled":true}})", "startHour"},
      {"schedule null", R"({"schedule":null})", "struct BandwidthSchedule"},
      {"budget without resetDay", R"({"monthlyBudget":{"enabled":true,"limitBytes":5}})", "resetDay"},
      {"budget not an object", R"({"monthlyBudget":7})", "struct MonthlyBudget"},
      {"budget null", R"({"monthlyBudget":null})", "struct MonthlyBudget"},
      {"startHour 256", R"({"schedule":{"enabled":true,"startHour":256,"endHour":2,"daysMask":1}})", "u8"},
      {"a fraction", R"({"maxUploadBps":1.5})", "u64"},
      {"a negative cap", R"({"maxUploadBps":-1})", "u64"},
      {"a text cap", R"({"maxUploadBps":"5"})", "u64"},
      {"settle null", R"({"growingFileSettleMs":null})", "u64"},
      {"a key twice", R"({"maxUploadBps":1,"maxUploadBps":2})", "duplicate"},
      {"startHour 30", R"({"schedule":{"enabled":true,"startHour":30,"endHour":2,"daysMask":1}})", nullptr},
      {"an unknown key", R"({"color":"red","schedule":{"enabled":false,"startHour":1,"endHour":2,"daysMask":3,"x":1}})",
       nullptr},
      {"schedule without caps", R"({"schedule":{"enabled":true,"startHour":1,"endHour":2,"daysMask":3}})", nullptr},
  };
  for (const ReadCase& c : cases) {
    Result<TransferLimits> read = read_transfer_limits(c.text);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful read.
      EXPECT_TRUE(read.ok()) << c.name << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_NE(read.error().text().find(c.refusal), std::string::npos) << c.name << ": " << read.error().text();
    }
  }
}

TEST(TransferLimits, AcceptedValuesAreKeptAndUnknownKeysAreGoneWhenWrittenAgain) {
  Result<TransferLimits> read = read_transfer_limits(
      R"({"color":"red","schedule":{"enabled":true,"startHour":30,"endHour":6,"daysMask":200,"uploadBps":7}})");
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->schedule.start_hour, 30);
  // 200 is more than the 127 that seven day bits can make, yet it is kept as read and not trimmed.
  EXPECT_EQ(read->schedule.days_mask, 200);
  EXPECT_EQ(read->schedule.upload_bps, 7u);
  EXPECT_EQ(read->schedule.download_bps, std::nullopt);
  const std::string line = encode_transfer_limits(*read);
  EXPECT_EQ(line.find("color"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("startHour":30)"), std::string::npos) << line;
}

// The start hour is inside and the end hour is not. A start later than the end runs past midnight,
// so 22 to 6 holds at 23 and at 5 but not at 6. Equal hours mean the whole day.
TEST(TransferLimits, TheWindowHoldsOnItsHoursAndDays) {
  struct Case {
    int start, end, mask, weekday, hour;
    bool inside;
  };
  // Bit n of the mask stands for weekday n, counted from Monday as 0: 31 is 1+2+4+8+16, Monday to
  // Friday, and 64 is bit 6, Sunday.
  const Case cases[] = {
      {22, 6, 127, 0, 22, true}, {22, 6, 127, 0, 23, true}, {22, 6, 127, 0, 0, true}, {22, 6, 127, 0, 5, true},
      {22, 6, 127, 0, 6, false}, {22, 6, 127, 0, 21, false}, {22, 6, 127, 0, 12, false},
      {9, 9, 127, 3, 0, true},   {9, 9, 127, 3, 23, true},
      {9, 17, 31, 4, 9, true},   {9, 17, 31, 4, 16, true}, {9, 17, 31, 4, 17, false}, {9, 17, 31, 4, 8, false},
      {9, 17, 31, 5, 10, false},  // Saturday
      {9, 17, 31, 6, 10, false},  // Sunday
      {9, 9, 64, 6, 3, true},     // Sunday alone, all day
  };
  for (const Case& c : cases) {
    BandwidthSchedule s;
    s.enabled = true;
    s.start_hour = static_cast<uint8_t>(c.start);
    s.end_hour = static_cast<uint8_t>(c.end);
    s.days_mask = static_cast<uint8_t>(c.mask);
    EXPECT_EQ(schedule_window_holds(s, c.weekday, c.hour), c.inside)
        << c.start << "-" << c.end << " mask " << c.mask << " day " << c.weekday << " hour " << c.hour;
    s.enabled = false;
    // The same window and hour again, now switched off: a disabled schedule never holds, whatever
    // its hours and days.
    EXPECT_FALSE(schedule_window_holds(s, c.weekday, c.hour));
  }
}

TEST(TransferLimits, CapsInsideTheWindowTakeTheSmallerAndANoneSideDoesNotCount) {
  TransferLimits l;
  l.schedule.enabled = true;
  l.schedule.start_hour = 9;
  l.schedule.end_hour = 17;
  l.schedule.days_mask = 127;
  l.schedule.upload_bps = 250'000;
  l.max_upload_bps = 1'000'000;
  l.max_download_bps = 40;
  EXPECT_EQ(transfer_caps_at(l, 0, 10), (TransferCaps{250'000, 40}));  // window download none: the constant
  // Hour 8 is before the window, so the constant cap applies alone.
  EXPECT_EQ(transfer_caps_at(l, 0, 8), (TransferCaps{1'000'000, 40}));
  l.max_upload_bps.reset();
  // With no constant upload cap the window's 250,000 stands by itself; a missing cap means no
  // limit, not zero.
  EXPECT_EQ(transfer_caps_at(l, 0, 10), (TransferCaps{250'000, 40}));
  EXPECT_EQ(transfer_caps_at(l, 0, 20), (TransferCaps{std::nullopt, 40}));
  l.schedule.upload_bps.reset();
  EXPECT_EQ(transfer_caps_at(l, 0, 10), (TransferCaps{std::nullopt, 40}));
  l.schedule.download_bps = 10;
  // Both sides have a download cap now, so the smaller of 40 and 10 wins.
  EXPECT_EQ(transfer_caps_at(l, 0, 10), (TransferCaps{std::nullopt, 10}));
}

}  // namespace
}  // namespace tarlume
