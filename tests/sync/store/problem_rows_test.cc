/*
 * Exercises the sync state's smaller tables against the database that the store fixture opens:
 * problems, activity, synced files, the move journal and disconnect notices. Most tests write
 * through the store functions, read back and compare whole rows or chosen fields. Where a state
 * cannot be reached that way, they plant it with raw SQL, and they use SQL again to see what is
 * really stored. Two further tests need no database and pin the problem-kind words and the time
 * and size texts. Literal ids such as 1 or 17 depend on the table being empty when the test
 * starts, so the order of inserts matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/store/activity_rows.h"
#include "sync/store/move_journal.h"
#include "sync/store/pending_disconnects.h"
#include "sync/store/problem_rows.h"
#include "sync/store/sync_texts.h"
#include "sync/store/synced_files.h"
#include "tests/sync/store/store_fixture.h"

namespace tarlume {
namespace {

using ProblemsTest = test::StoreTest;

// Server, folder and detail are fixed, so two records built with the same kind and path differ at
// most in title. The present path is what makes the problem path-level.
ProblemRecord at_path(ProblemKind kind, const char* path, const char* title = "t") {
  return ProblemRecord{"srv-1", "fld-1", path, kind, title, "d", "{}"};
}
// The empty path makes this a folder-level problem, which is matched separately from one of the
// same kind at a path.
ProblemRecord of_folder(ProblemKind kind, const char* title = "t") {
  return ProblemRecord{"srv-1", "fld-1", std::nullopt, kind, title, "d", "{}"};
}

// A failed listing is reported without ending the test, and the caller then goes on with an empty
// vector. Callers that index into the result therefore assert its size first.
std::vector<ProblemRow> problems(StateDb& db) {
  Result<std::vector<ProblemRow>> rows = list_problems(db);
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  return rows.ok() ? *rows : std::vector<ProblemRow>{};
}

TEST(ProblemKinds, EighteenWordsWithTheirSeverityAndAnUnknownWordIsATransferFailure) {
  const std::pair<const char*, Severity> table[] = {
      {"conflict", Severity::Attention},         {"safety_stop", Severity::Stopped},
      {"folder_missing", Severity::Stopped},     {"permission_denied", Severity::Attention},
      {"invalid_filename", Severity::Attention}, {"case_clash", Severity::Attention},
      {"symlink_skipped", Severity::Attention},  {"disk_full", Severity::Stopped},
      {"quota_full", Severity::Stopped},         {"revoked", Severity::Stopped},
      {"expired", Severity::Stopped},            {"upgrade_required", Severity::Stopped},
      {"token_unreadable", Severity::Stopped},   {"transfer_failed", Severity::Attention},
      {"in_use", Severity::Attention},           {"damaged_here", Severity::Attention},
      {"damaged_on_server", Severity::Attention}, {"different", Severity::Attention},
  };
  // Must be an ASSERT: the loop below indexes all_problem_kinds() by table position. A new kind
  // needs a row here, at the same position as in that list.
  ASSERT_EQ(all_problem_kinds().size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) {
    const ProblemKind kind = all_problem_kinds()[i];
    EXPECT_EQ(problem_kind_word(kind), table[i].first);
    // Checked in both directions, so a word that is written to the database reads back as the same
    // kind.
    EXPECT_EQ(problem_kind_from_word(table[i].first), kind);
    EXPECT_EQ(problem_severity(kind), table[i].second) << table[i].first;
  }
  // Matching is exact: a capital, a hyphen for the underscore or a trailing space is enough to
  // make a word unknown.
  for (const char* word : {"Conflict", "", "disk-full", "in_use "}) {
    EXPECT_EQ(problem_kind_from_word(word), ProblemKind::TransferFailed) << word;
  }
  // Only the number of transfer kinds is pinned here, not which ones they are; classing one more
  // kind as a transfer changes the sum.
  int transfer = 0;
  for (const ProblemKind k : all_problem_kinds()) transfer += is_transfer_kind(k) ? 1 : 0;
  EXPECT_EQ(transfer, 5);
}

// A problem is identified by where it is and its kind. Recording it again updates the existing row
// and returns the same id instead of adding a second row.
TEST_F(ProblemsTest, APathLevelTransferProblemCountsItsAttemptsAndAFolderLevelOneDoesNot) {
  Result<int64_t> first = record_problem(db(), at_path(ProblemKind::TransferFailed, "a.txt", "one"), 10);
  ASSERT_TRUE(first.ok()) << first.error().text();
  for (int i = 0; i < 2; ++i) {
    // Recorded at 20 and then 21, after the first at 10, so the row ends with three attempts and
    // the time 21.
    Result<int64_t> again = record_problem(db(), at_path(ProblemKind::TransferFailed, "a.txt", "two"), 20 + i);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
  }
  // Three recordings at folder level leave one row whose attempts stay at 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_problem(db(), of_folder(ProblemKind::DiskFull), 30).ok());
  // The same kind at folder level and at a path are two problems.
  ASSERT_TRUE(record_problem(db(), at_path(ProblemKind::DiskFull, "a.txt"), 5).ok());
  // Three rows remain, with times 30, 21 and 5, which fixes the positions used below.
  const std::vector<ProblemRow> rows = problems(db());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, ProblemKind::DiskFull);  // newest first
  EXPECT_EQ(rows[0].rel_path, std::nullopt);
  EXPECT_EQ(rows[0].attempts, 1u);
  EXPECT_EQ(rows[1].id, *first);
  EXPECT_EQ(rows[1].attempts, 3u);
  EXPECT_EQ(rows[1].title, "two");
  // The time follows the latest recording, not the first one at 10, so a repeated problem moves up
  // the list.
  EXPECT_EQ(rows[1].created_unix, 21);
  EXPECT_EQ(rows[2].rel_path, "a.txt");
  EXPECT_EQ(rows[2].attempts, 1u);
}

TEST_F(ProblemsTest, ADismissedProblemStaysAsItWasAndATryAgainIsClearedByTheNextRecording) {
  Result<int64_t> id = record_problem(db(), at_path(ProblemKind::InUse, "x", "old"), 10);
  ASSERT_TRUE(id.ok());
  // Sets the dismissal directly in SQL. The id is 1 because this is the first row recorded in the
  // test.
  ASSERT_EQ(test::exec_text(db(), "UPDATE problems SET dismissed_unix = 11, retry_unix = NULL WHERE id = 1"), "");
  const std::vector<ProblemRow> before = problems(db());
  Result<int64_t> again = record_problem(db(), at_path(ProblemKind::InUse, "x", "new"), 12);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  // Whole rows are compared, so the recording at 12 may change neither title, time nor attempts,
  // though it still succeeds and returns the existing id.
  EXPECT_EQ(problems(db()), before);

  // Lifts the dismissal and marks a retry, so the next recording takes effect again.
  ASSERT_EQ(test::exec_text(db(), "UPDATE problems SET dismissed_unix = NULL, retry_unix = 13 WHERE id = 1"), "");
  ASSERT_TRUE(record_problem(db(), at_path(ProblemKind::InUse, "x", "newer"), 14).ok());
  const std::vector<ProblemRow> after = problems(db());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].retry_unix, std::nullopt);
  EXPECT_EQ(after[0].dismissed_unix, std::nullopt);
  EXPECT_EQ(after[0].title, "newer");
  // One from the first recording and one from the recording at 14; the one made while dismissed
  // was not counted.
  EXPECT_EQ(after[0].attempts, 2u);
}

TEST_F(ProblemsTest, ServerLevelProblemsMatchWithoutAFolderAndClearingKeepsPathLevelOnes) {
  const ProblemRecord server{"srv-1", std::nullopt, std::nullopt, ProblemKind::Revoked, "t", "d", "{}"};
  ASSERT_TRUE(record_problem(db(), server, 1).ok());
  // In SQL, NULL = NULL is not true, so a plain comparison on the empty folder and path would miss
  // the first row and add a duplicate. The count of three below shows that it is found.
  ASSERT_TRUE(record_problem(db(), server, 2).ok());
  ASSERT_TRUE(record_problem(db(), of_folder(ProblemKind::Revoked), 3).ok());
  ASSERT_TRUE(record_problem(db(), at_path(ProblemKind::Revoked, "p"), 4).ok());
  EXPECT_EQ(problems(db()).size(), 3u);
  // Removes the folder-level row only. The path-level problem in the same folder and the
  // server-level one, both of the same kind, stay.
  ASSERT_TRUE(clear_folder_problem(db(), "fld-1", ProblemKind::Revoked).ok());
  // Clearing a kind that the folder has no problem of succeeds and changes nothing.
  ASSERT_TRUE(clear_folder_problem(db(), "fld-1", ProblemKind::Conflict).ok());
  std::vector<ProblemRow> rows = problems(db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rel_path, "p");
  EXPECT_EQ(rows[1].folder_id, std::nullopt);
  ASSERT_TRUE(delete_problem(db(), rows[0].id).ok());
  // Deleting an id that does not exist is also a success, so callers need not check first.
  ASSERT_TRUE(delete_problem(db(), 999).ok());
  EXPECT_EQ(problems(db()).size(), 1u);
}

TEST_F(ProblemsTest, AtEqualTimesTheLargerIdListsFirstAndAServerFiltersTheList) {
  ASSERT_TRUE(upsert_server_row(db(), test::server_row("srv-2")).ok());
  ASSERT_TRUE(record_problem(db(), at_path(ProblemKind::Conflict, "a"), 7).ok());
  // Same time as "a" but a later insert and so a larger id, which puts "b" first.
  ASSERT_TRUE(record_problem(db(), at_path(ProblemKind::Conflict, "b"), 7).ok());
  ASSERT_TRUE(record_problem(db(), ProblemRecord{"srv-2", std::nullopt, std::nullopt, ProblemKind::Expired, "t", "d",
                                                 "{}"}, 1).ok());
  const std::vector<ProblemRow> rows = problems(db());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rel_path, "b");
  EXPECT_EQ(rows[1].rel_path, "a");
  Result<std::vector<ProblemRow>> of_two = list_problems(db(), "srv-2");
  ASSERT_TRUE(of_two.ok());
  ASSERT_EQ(of_two->size(), 1u);
  EXPECT_EQ(of_two->front().kind, ProblemKind::Expired);
}

TEST_F(ProblemsTest, RecordingInsideTheCallersTransactionRollsBackWithIt) {
  {
    Result<SqlTransaction> tx = SqlTransaction::begin(db(), SqlTransaction::Kind::kImmediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(record_problem(db(), at_path(ProblemKind::Conflict, "a"), 1).ok());
    // record_problem has to join the transaction that is already open. If it committed by itself,
    // the row would survive the rollback at the end of this block.
    EXPECT_TRUE(db().in_transaction());
  }
  EXPECT_TRUE(problems(db()).empty());
  {
    // The same recording in a deferred transaction, this time committed, so the row stays.
    Result<SqlTransaction> tx = SqlTransaction::begin(db(), SqlTransaction::Kind::kDeferred);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(record_problem(db(), at_path(ProblemKind::Conflict, "a"), 1).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(problems(db()).size(), 1u);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(ProblemsTest, StoredRowsThatDoNotReadFallBackOrNameTheirRowAndNothingIsRewritten) {
  ASSERT_EQ(test::exec_text(db(),
      "INSERT INTO problems (id, server_id, kind, title, detail, created_unix, attempts)"
      " VALUES (17, 'srv-1', 'gone_wrong', 't', 'd', 1, 4294967295)"),
      "");
  // 4294967295 is the largest 32-bit unsigned value and still reads. The unknown kind word falls
  // back to a transfer failure, with that kind's severity.
  std::vector<ProblemRow> rows = problems(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, ProblemKind::TransferFailed);
  EXPECT_EQ(rows[0].severity, Severity::Attention);
  EXPECT_EQ(rows[0].attempts, 4294967295u);

  struct Case {
    const char* breaking;
    const char* want;
  };
  // The first value is one past the 32-bit maximum and the second is below zero. 'many' and 'x'
  // cannot be converted to integers, so SQLite keeps them as text in these columns.
  const Case cases[] = {
      {"UPDATE problems SET attempts = 4294967296 WHERE id = 17", "problems row 17: attempts does not fit"},
      {"UPDATE problems SET attempts = -1 WHERE id = 17", "problems row 17: attempts does not fit"},
      {"UPDATE problems SET attempts = 'many' WHERE id = 17", "problems row 17: attempts is text, expected integer"},
      {"UPDATE problems SET dismissed_unix = 'x' WHERE id = 17",
       "problems row 17: dismissed_unix is text, expected integer or null"},
  };
  for (const Case& c : cases) {
    // Repairs both columns first, so that each case fails on its own fault and not on the previous
    // one's.
    ASSERT_EQ(test::exec_text(db(), "UPDATE problems SET attempts = 1, dismissed_unix = NULL"), "");
    ASSERT_EQ(test::exec_text(db(), c.breaking), "");
    // quote() keeps type and value visible: text comes out in quotes and null as the word NULL.
    // Without it a null would turn the whole concatenation into null.
    const std::string before = test::query_text(db(), "SELECT quote(attempts) || quote(dismissed_unix) FROM problems");
    Result<std::vector<ProblemRow>> listed = list_problems(db());
    ASSERT_FALSE(listed.ok()) << c.breaking;
    EXPECT_EQ(listed.error().text(), c.want);
    EXPECT_EQ(test::query_text(db(), "SELECT quote(attempts) || quote(dismissed_unix) FROM problems"), before);
  }
  // The fallback exists only in the row that was read; the stored word is left alone.
  EXPECT_EQ(test::query_text(db(), "SELECT kind FROM problems"), "gone_wrong");
}

TEST_F(ProblemsTest, ActivityRowsReadInTheirQuerysOrderAndABadOneIsNamed) {
  ASSERT_EQ(test::exec_text(db(),
      "INSERT INTO activity (server_id, folder_id, rel_path, action, bytes, detail, at_unix) VALUES"
      " ('srv-1', 'fld-1', 'a', 'sent', 5, NULL, 100),"
      " ('srv-1', 'fld-gone', 'b', 'deleted', 0, 'deleted on server', 101),"
      " ('srv-1', 'fld-1', 'c', 'whatever', 1, NULL, 102)"),
      "");
  // The shared constant supplies the column list, and the caller adds the filter, order and limit.
  // The reader returns rows in the order the statement yields them.
  const std::string sql = std::string(kActivityColumns) + "FROM activity WHERE server_id = ?1 ORDER BY id DESC LIMIT ?2";
  Result<SqlStatement> st = db().prepare(sql);
  ASSERT_TRUE(st.ok() && st->bind_all("srv-1", 2).ok());
  Result<std::vector<ActivityRow>> rows = collect_activity_rows(*st);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  // Limit 2 with descending ids gives rows 3 and 2. The action is kept as stored text, so an
  // unfamiliar word comes back unchanged.
  EXPECT_EQ((*rows)[0], (ActivityRow{3, "srv-1", "fld-1", "c", "whatever", 1, std::nullopt, 102}));
  EXPECT_EQ((*rows)[1], (ActivityRow{2, "srv-1", "fld-gone", "b", "deleted", 0, "deleted on server", 101}));

  ASSERT_EQ(test::exec_text(db(), "UPDATE activity SET bytes = 'lots' WHERE id = 2"), "");
  Result<SqlStatement> all = db().prepare(std::string(kActivityColumns) + "FROM activity ORDER BY id DESC LIMIT ?1");
  ASSERT_TRUE(all.ok() && all->bind(1, 10).ok());
  Result<std::vector<ActivityRow>> failed = collect_activity_rows(*all);
  // Row 3 is read first and is fine, yet the bad row 2 fails the whole listing; no partial list is
  // returned.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "activity row 2: bytes is text, expected integer");
}

TEST_F(ProblemsTest, SyncedFileRowsAreSavedReplacedAndDeleted) {
  SyncedFileRow a = new_synced_row("fld-1", "a", false, 1'000);
  EXPECT_EQ(a, (SyncedFileRow{"fld-1", "a", false, 0, 0, std::nullopt, std::nullopt, 1'000}));
  // A negative time is raised to 0.
  EXPECT_EQ(new_synced_row("fld-1", "d", true, -5).synced_at, 0);
  ASSERT_TRUE(save_synced_file(db(), a).ok());
  a.size = 9;
  a.remote_version = "v2";
  a.blake3 = "00ff";
  // Folder and path identify the row, so this second save replaces the first.
  ASSERT_TRUE(save_synced_file(db(), a).ok());
  ASSERT_TRUE(save_synced_file(db(), new_synced_row("fld-1", "d", true, 2)).ok());
  Result<std::vector<SyncedFileRow>> rows = load_synced_files(db(), "fld-1");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(*rows, (std::vector<SyncedFileRow>{a, new_synced_row("fld-1", "d", true, 2)}));
  ASSERT_EQ(test::exec_text(db(), "UPDATE synced_files SET is_dir = 7 WHERE rel_path = 'd'"), "");
  rows = load_synced_files(db(), "fld-1");
  ASSERT_TRUE(rows.ok());
  // Any nonzero is_dir stands for a directory here, even 7; it is not an error like a value of the
  // wrong type. Index 1 is "d", since "a" comes first.
  EXPECT_TRUE((*rows)[1].is_dir);

  ASSERT_TRUE(delete_synced_file(db(), "fld-1", "a").ok());
  // Deleting a path that has no row succeeds.
  ASSERT_TRUE(delete_synced_file(db(), "fld-1", "none").ok());
  rows = load_synced_files(db(), "fld-1");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
  ASSERT_EQ(test::exec_text(db(), "UPDATE synced_files SET size = 'big'"), "");
  rows = load_synced_files(db(), "fld-1");
  ASSERT_FALSE(rows.ok());
  // The row is named by folder and path together, as the path alone would not identify it.
  EXPECT_EQ(rows.error().text(), "synced_files row fld-1 d: size is text, expected integer");
  // Clearing works even while the remaining row cannot be read.
  ASSERT_TRUE(clear_synced_files(db(), "fld-1").ok());
  rows = load_synced_files(db(), "fld-1");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

TEST_F(ProblemsTest, TheMoveJournalKeepsItsFirstStart) {
  MoveJournalRow row{"fld-1", "/a", "/b", "copying", 10, 0, 1000, 0, 50};
  ASSERT_TRUE(save_move_journal(db(), row).ok());
  row.files_done = 4;
  row.bytes_done = 400;
  row.started_unix = 60;
  ASSERT_TRUE(save_move_journal(db(), row).ok());
  // Progress is overwritten by the second save, but the start stays at 50 although the row passed
  // in said 60.
  EXPECT_EQ(test::query_text(db(), "SELECT files_done || ' ' || bytes_done || ' ' || started_unix FROM move_journal"),
            "4 400 50");
  // All 64 bits set is more than SQLite's signed 64-bit integer can hold, so binding parameter 7
  // fails and the save returns an error.
  row.bytes_total = ~uint64_t{0};
  Status wide = save_move_journal(db(), row);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().text(), "value of ?7 does not fit");
  ASSERT_TRUE(delete_move_journal(db(), "fld-1").ok());
  EXPECT_EQ(test::query_text(db(), "SELECT COUNT(*) FROM move_journal"), "0");
}

TEST_F(ProblemsTest, DisconnectNoticesQueueInOrderWithTheirTokenOrNone) {
  ASSERT_TRUE(queue_pending_disconnect(db(), "https://a.example", "tok-a", 5).ok());
  // An empty token is allowed and reads back empty, and the negative time is stored as 0.
  ASSERT_TRUE(queue_pending_disconnect(db(), "https://b.example", "", -3).ok());
  Result<std::vector<PendingDisconnect>> notices = read_pending_disconnects(db());
  ASSERT_TRUE(notices.ok()) << notices.error().text();
  EXPECT_EQ(*notices, (std::vector<PendingDisconnect>{{1, "https://a.example", "tok-a"}, {2, "https://b.example", ""}}));
  EXPECT_EQ(test::query_text(db(), "SELECT group_concat(queued_unix) FROM pending_disconnects"), "5,0");
  ASSERT_TRUE(delete_pending_disconnect(db(), 1).ok());
  notices = read_pending_disconnects(db());
  ASSERT_TRUE(notices.ok());
  EXPECT_EQ(notices->size(), 1u);
}

TEST(SyncTexts, TheStampIsUtcWithoutColonsAndSizesUse1024) {
  EXPECT_EQ(format_now_stamp(1767323045), "2026-01-02 03-04-05");
  EXPECT_EQ(format_now_stamp(0), "1970-01-01 00-00-00");
  // Times before 1970 are shown as the epoch itself.
  EXPECT_EQ(format_now_stamp(-1), "1970-01-01 00-00-00");
  EXPECT_EQ(format_now_stamp(1772694249), "2026-03-05 07-04-09");
  // 1536 / 1024 gives "1.5 KB", while 102400 bytes show as "100 KB" without a decimal. TB is the
  // last unit, so 2^50 bytes become 1024 TB, and the largest value, just under 2^64, rounds to
  // 2^24 = 16777216 TB.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},          {512, "512 B"},        {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {102400, "100 KB"},    {153600, "150 KB"},        {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"}, {uint64_t{1} << 40, "1.0 TB"}, {uint64_t{1} << 50, "1024 TB"},
      {~uint64_t{0}, "16777216 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_sync_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace tarlume
