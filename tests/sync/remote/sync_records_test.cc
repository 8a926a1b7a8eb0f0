// The strict readers of a listing page and a change-feed page, the usage writer, the
// operation reply's position and the report's golden text.
#include "sync/remote/sync_records.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/remote/sync_report.h"

namespace tarlume {
namespace {

// Keys the reader does not know, "extra" in an entry and "more" on the page, are skipped with
// whatever they hold, and the blank after the closing brace is accepted. A negative modification
// time is a valid value.
TEST(SyncRecordsTest, ListPageReadsEveryField) {
  Result<ServerListPage> p = read_list_page(
      R"({"rootId":"r1","entries":[{"path":"a/b.txt","kind":"file","size":5,"modifiedUnix":-7,"version":"v3",)"
      R"("blake3":"AB","extra":{"x":[1]}},{"path":"a","kind":"folder","size":0}],"next":"c1","headSeq":42,)"
      R"("usage":{"used":5,"limit":10,"remaining":null},"more":[]} )");
  ASSERT_TRUE(p.ok()) << p.error().text();
  ServerListPage want;
  want.root_id = "r1";
  // The second entry leaves out its time, version and checksum, and each of them reads as nullopt.
  // In the usage below, an explicit null for "remaining" reads the same way.
  want.entries = {{"a/b.txt", "file", 5, -7, "v3", "AB"}, {"a", "folder", 0, std::nullopt, std::nullopt, std::nullopt}};
  want.next = "c1";
  want.head_seq = 42;
  want.usage = ServerUsage{5, 10, std::nullopt};
  EXPECT_EQ(*p, want);
}

// The columns in the failures count from one and point at the byte where reading stopped. For a
// size of -1 that is column 60, the last character of the number; for a missing headSeq it is
// column 27, the closing brace; for trailing text it is column 41, the x itself.
// 18446744073709551616 is one past the largest u64, so it is reported as a floating point number
// rather than wrapped to zero.
TEST(SyncRecordsTest, ListPageEdges) {
  const struct {
    std::string body;
    std::string failure;  // empty: reads
  } rows[] = {
      {R"({"rootId":"r","entries":[],"headSeq":7})", ""},
      {R"({"rootId":"r","entries":[],"headSeq":7,"next":null,"usage":null})", ""},
      {R"({"rootId":"r","entries":[]})", "missing field `headSeq` at line 1 column 27"},
      {R"({"rootId":"r","entries":[{"path":"a","kind":"file","size":-1}],"headSeq":7})",
       "invalid value: integer `-1`, expected u64 at line 1 column 60"},
      {R"({"rootId":"r","entries":[{"path":"a","kind":"file","size":1.5}],"headSeq":7})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 61"},
      {R"({"rootId":"r","entries":[{"path":"a","kind":"file","size":18446744073709551616}],"headSeq":7})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 78"},
      {R"({"rootId":"r","entries":[],"headSeq":7.5})", "expected i64"},
      {R"({"rootId":"r","entries":[{"path":"a","kind":"file","size":1,"version":3}],"headSeq":7})",
       "invalid type: integer `3`, expected a string"},
      {R"({"headSeq":1,"rootId":"r","entries":[],"headSeq":7})", "duplicate field `headSeq`"},
      {R"({"rootId":"r","entries":[],"headSeq":7} x)", "trailing characters at line 1 column 41"},
      {R"({"rootId":"r","entries":[{"path":"a","kind":"file","size":1,"path":"b"}],"headSeq":7})",
       "duplicate field `path`"},
      {R"({"rootId":"r","entries":[],"headSeq":7,"usage":{"limit":3}})", "missing field `used`"},
      {R"({"rootId":"r","entries":[{"path":"a","kind":"file","size)", "EOF while parsing"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>", "expected value at line 1 column 1"},
  };
  for (const auto& r : rows) {
    Result<ServerListPage> p = read_list_page(r.body);
    if (r.failure.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a page that read well.
      EXPECT_TRUE(p.ok()) << r.body << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p.ok()) << r.body;
      // The failure is looked for as a part of the text, so a row may give just the fragment that
      // matters, such as "expected i64", and leave out the position.
      EXPECT_NE(p.error().text().find(r.failure), std::string::npos) << r.body << ": " << p.error().text();
    }
  }
}

// All four keys of the page are required, even when the list of changes is empty. Within a change,
// an explicit null for size or checksum reads as absent, which is why the expected record below
// leaves both unset, and the unknown "note" is skipped.
TEST(SyncRecordsTest, ChangesPageEdges) {
  Result<ChangesPage> empty = read_changes_page(R"({"changes":[],"headSeq":7,"resetRequired":false,"minSeq":1})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (ChangesPage{{}, 7, false, 1}));
  Result<ChangesPage> one = read_changes_page(
      R"({"changes":[{"seq":3,"rootId":"r","path":"p","eventKind":"modified","createdAt":"t","size":null,)"
      R"("checksum":null,"note":"x","actorDeviceId":"d1","mtimeUnix":9}],"headSeq":3,"resetRequired":true,"minSeq":0})");
  ASSERT_TRUE(one.ok()) << one.error().text();
  ServerChange c;
  c.seq = 3, c.root_id = "r", c.path = "p", c.event_kind = "modified", c.created_at = "t";
  c.actor_device_id = "d1", c.mtime_unix = 9;
  EXPECT_EQ(*one, (ChangesPage{{c}, 3, true, 0}));

  // Each body breaks one rule: a required key left out, or a position that is not an i64.
  // 9223372036854775808 is one past the largest i64 and is refused, not wrapped to a negative
  // position; a number inside a string is refused as well.
  const struct {
    std::string body;
    std::string failure;
  } bad[] = {
      {R"({"changes":[],"headSeq":7,"resetRequired":false})", "missing field `minSeq`"},
      {R"({"changes":[],"headSeq":7,"minSeq":1})", "missing field `resetRequired`"},
      {R"({"changes":[{"seq":1.5,"rootId":"r","path":"p","eventKind":"k","createdAt":"t"}],"headSeq":7,)"
       R"("resetRequired":false,"minSeq":1})", "expected i64"},
      {R"({"changes":[{"seq":1,"rootId":"r","path":"p","createdAt":"t"}],"headSeq":7,"resetRequired":false,"minSeq":1})",
       "missing field `eventKind`"},
      {R"({"changes":[{"seq":9223372036854775808,"rootId":"r","path":"p","eventKind":"k","createdAt":"t"}],)"
       R"("headSeq":7,"resetRequired":false,"minSeq":1})", "expected i64"},
      {R"({"changes":[],"headSeq":"7","resetRequired":false,"minSeq":1})", "invalid type: string \"7\", expected i64"},
  };
  for (const auto& r : bad) {
    Result<ChangesPage> p = read_changes_page(r.body);
    // The assertion ends the test on a body that reads, since error() below needs a failed result.
    ASSERT_FALSE(p.ok()) << r.body;
    EXPECT_NE(p.error().text().find(r.failure), std::string::npos) << p.error().text();
  }
}

// The usage writer keeps absent figures as null, unlike the report further down, which leaves
// absent keys out.
TEST(SyncRecordsTest, UsageWrittenWithEveryKeyReadsBack) {
  EXPECT_EQ(server_usage_json({5, std::nullopt, std::nullopt}), R"({"used":5,"limit":null,"remaining":null})");
  // The largest u64 must come back digit for digit, which a trip through a double would not give.
  // The remaining figure of 0 must also stay apart from an absent one.
  const ServerUsage full{1, UINT64_MAX, 0};
  ServerUsage back;
  ASSERT_TRUE(json::read(server_usage_json(full), back).ok());
  EXPECT_EQ(back, full);
}

// This reader reports no failure: a body it cannot use gives 0, be it empty, not JSON, an array, a
// fraction, a string or a number past i64. A caller therefore cannot tell a missing position from
// a real 0. A negative number passes through unchanged.
TEST(SyncRecordsTest, OperationReplysPosition) {
  const struct {
    std::string body;
    int64_t seq;
  } rows[] = {
      {R"({"headSeq":42})", 42},  {R"({"headSeq":"42"})", 0}, {"", 0},
      {R"({"headSeq":-3})", -3},  {R"({"headSeq":null})", 0}, {R"({"headSeq":1.5})", 0},
      {R"({"headSeq":9223372036854775808})", 0},              {R"([42])", 0},
      {R"({"other":1})", 0},      {"not json", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(read_op_head_seq(r.body), r.seq) << r.body;
}

// The text is compared whole, so the order of the keys is fixed along with their values. In the
// first report etaSecs, lastCheckedAt and doing are absent and their keys are left out, while zero
// counts and empty lists are still written.
TEST(SyncRecordsTest, ReportGoldenWithEveryOmission) {
  SyncReport r;
  r.client_version = "1.2.3";
  r.files_sent = 1, r.bytes_sent = -2, r.files_received = 3, r.bytes_received = 4;
  EXPECT_EQ(sync_report_json(r),
            R"({"status":{"paused":false,"waitingFiles":0,"waitingBytes":0,"speedBps":0,"attentionCount":0,)"
            R"("folders":[],"waitingReceiveBytes":0,"waitingSendBytes":0,"problems":[]},"clientVersion":"1.2.3",)"
            R"("filesSent":1,"bytesSent":-2,"filesReceived":3,"bytesReceived":4,"events":[]})");

  // The same report is filled in further, so the version and the four counters set above must
  // appear again unchanged in the second text.
  r.status.paused = true;
  r.status.eta_secs = 9;
  r.status.last_checked_at = "2026-01-01 10:00";
  r.status.doing = "Sending \"a\"";
  // Of the two folders, the first has no local path and no time of last check, the second has
  // both. One text thus shows the keys left out and the keys in their places, localPath before
  // state and lastCheckedAt before attentionCount.
  r.status.folders = {{"r1", "Photos", "Photos", "both", std::nullopt, "idle", 1, 2, std::nullopt, 0},
                      {"r1", "Docs", "Docs", "up", "/home/u/Docs", "syncing", 3, 4, "then", 5}};
  r.status.problems = {{"conflict", "attention", "Two edits.", 2, "r1", "Docs", {"a", "b"}}};
  // The events make the same pair: the first omits checksum and detail, the second carries them.
  r.events = {{"r1", "Docs/a", "upload", 10, std::nullopt, std::nullopt}, {"r1", "Docs/b", "download", 11, "ab", "ok"}};
  EXPECT_EQ(sync_report_json(r),
            R"({"status":{"paused":true,"waitingFiles":0,"waitingBytes":0,"speedBps":0,"etaSecs":9,"attentionCount":0,)"
            R"("lastCheckedAt":"2026-01-01 10:00","folders":[)"
            R"({"rootId":"r1","path":"Photos","name":"Photos","direction":"both","state":"idle","waitingFiles":1,)"
            R"("waitingBytes":2,"attentionCount":0},)"
            R"({"rootId":"r1","path":"Docs","name":"Docs","direction":"up","localPath":"/home/u/Docs","state":"syncing",)"
            R"("waitingFiles":3,"waitingBytes":4,"lastCheckedAt":"then","attentionCount":5}],)"
            R"("waitingReceiveBytes":0,"waitingSendBytes":0,"doing":"Sending \"a\"","problems":[)"
            R"({"kind":"conflict","severity":"attention","sentence":"Two edits.","count":2,"rootId":"r1","path":"Docs",)"
            R"("files":["a","b"]}]},"clientVersion":"1.2.3","filesSent":1,"bytesSent":-2,"filesReceived":3,)"
            R"("bytesReceived":4,"events":[{"rootId":"r1","path":"Docs/a","action":"upload","size":10},)"
            R"({"rootId":"r1","path":"Docs/b","action":"download","size":11,"checksum":"ab","detail":"ok"}]})");
}

}  // namespace
}  // namespace tarlume
