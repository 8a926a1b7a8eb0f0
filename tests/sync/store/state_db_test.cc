/*
 * Runs the sync state database against real files in scratch folders: the layout and settings a
 * file has after open_state_db, the phrases a failed open carries, the activity rows
 * prune_activity removes, and the rows the foreign keys take along when a server or a folder is
 * deleted. The open tests make their own files, fresh, old or broken. The prune and cascade tests
 * start from the shared fixture's database, and their rows name its server "srv-1" and folder
 * "fld-1", which must exist before them. Results are mostly read back through query_text, so
 * numbers are compared as strings.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/store/activity_rows.h"
#include "sync/store/pending_disconnects.h"
#include "sync/store/problem_rows.h"
#include "sync/store/state_db.h"
#include "sync/store/synced_files.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/sync/store/store_fixture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// sqlite_master as one text: type, name, table and SQL of every entry in order.
std::string master_dump(StateDb& db) {
  // Automatic indexes, such as the one behind a text primary key, have a null sql column. COALESCE
  // makes it an empty text, so all four columns can be read as text.
  Result<SqlStatement> st = db.prepare("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY rowid");
  if (!st.ok()) return st.error().text();
  std::string out;
  for (;;) {
    Result<bool> row = st->step();
    if (!row.ok() || !*row) break;
    for (int c = 0; c < 4; ++c) out += std::string(*st->text_view(c)) + "|";
    out += "\n";
  }
  return out;
}

std::vector<std::string> names_of(StateDb& db, const char* type) {
  // The LIKE leaves out SQLite's own entries, such as the sqlite_sequence table that AUTOINCREMENT
  // brings, which would otherwise turn up in the expected lists.
  Result<SqlStatement> st = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> out;
  // A failed prepare or bind gives an empty list, which cannot equal the non-empty lists the
  // callers expect.
  if (!st.ok() || !st->bind(1, type).ok()) return out;
  while (*st->step()) out.push_back(*st->text(0));
  return out;
}

TEST(StateDb, AFreshPathGetsEveryTableAndIndexAndASecondOpenChangesNothing) {
  ScratchDir dir;
  // Neither "a" nor "sync" exists yet, so the open has to create both levels.
  const fs::path path = dir / "a" / "sync" / "state.db";
  std::string first;
  {
    // This handle goes out of scope with the block, before the file is opened a second time.
    Result<StateDb> db = open_state_db(path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_EQ(names_of(*db, "table"),
              (std::vector<std::string>{"servers", "folders", "synced_files", "problems", "activity", "monthly_usage",
                                        "move_journal", "pending_disconnects"}));
    EXPECT_EQ(names_of(*db, "index"), (std::vector<std::string>{"idx_activity_server", "idx_activity_when"}));
    // WAL mode is recorded in the file itself, while the three settings after it belong to the
    // connection and have to be set at each open.
    EXPECT_EQ(test::query_text(*db, "PRAGMA journal_mode"), "wal");
    // SQLite reports the level as a number: 1 is NORMAL.
    EXPECT_EQ(test::query_text(*db, "PRAGMA synchronous"), "1");
    // Without this setting SQLite ignores the ON DELETE CASCADE clauses that the Cascades tests
    // rely on.
    EXPECT_EQ(test::query_text(*db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(test::query_text(*db, "PRAGMA busy_timeout"), "5000");
    // This column and display_name are among those an old file gains by migration; a fresh file
    // must end up with them too.
    EXPECT_EQ(test::query_text(*db, "SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name = 'last_full_unix'"), "1");
    EXPECT_EQ(test::query_text(*db, "SELECT COUNT(*) FROM pragma_table_info('servers') WHERE name = 'display_name'"), "1");
    first = master_dump(*db);
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  Result<StateDb> again = open_state_db(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The dump holds the SQL text of each entry, so a column added twice or a table made anew by the
  // second open would show as a difference.
  EXPECT_EQ(master_dump(*again), first);
}

TEST(StateDb, AnOldLayoutGainsTheFiveColumnsAndItsRowsReadTheirDefaults) {
  ScratchDir dir;
  const fs::path path = dir / "state.db";
  {
    // Plain SqlDb::open is used here, so the layout is just what the SQL below creates. The CREATE
    // flag is needed because the file does not exist yet.
    Result<SqlDb> old = SqlDb::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old.ok());
    // The layout before the migrations: no last_full_unix, display_name, attempts,
    // dismissed_unix or retry_unix.
    ASSERT_EQ(test::exec_text(*old,
        "CREATE TABLE servers (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, origin TEXT NOT NULL, host TEXT NOT NULL,"
        " company_name TEXT NOT NULL, kind TEXT NOT NULL, account_email TEXT NOT NULL, shared_by TEXT,"
        " device_name TEXT NOT NULL, default_local_dir TEXT, paused INTEGER NOT NULL DEFAULT 0,"
        " limits_json TEXT NOT NULL DEFAULT '{}', expires_at TEXT, last_contact_unix INTEGER,"
        " created_unix INTEGER NOT NULL);"
        "CREATE TABLE folders (id TEXT PRIMARY KEY, server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,"
        " root_id TEXT NOT NULL, remote_path TEXT NOT NULL, label TEXT NOT NULL, local_path TEXT NOT NULL,"
        " direction TEXT NOT NULL DEFAULT 'both', follow_deletions INTEGER NOT NULL DEFAULT 0,"
        " priority TEXT NOT NULL DEFAULT 'normal', paused INTEGER NOT NULL DEFAULT 0,"
        " ignore_json TEXT NOT NULL DEFAULT '[]', last_seq INTEGER NOT NULL DEFAULT 0, last_checked_unix INTEGER,"
        " initialized INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE problems (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,"
        " folder_id TEXT REFERENCES folders(id) ON DELETE CASCADE, rel_path TEXT, kind TEXT NOT NULL,"
        " title TEXT NOT NULL, detail TEXT NOT NULL, meta_json TEXT NOT NULL DEFAULT '{}',"
        " created_unix INTEGER NOT NULL);"
        "INSERT INTO servers (id, device_id, origin, host, company_name, kind, account_email, device_name,"
        " created_unix) VALUES ('srv-1', 'd', 'o', 'h', 'c', 'k', 'e', 'n', 1);"
        "INSERT INTO problems (server_id, kind, title, detail, created_unix) VALUES ('srv-1', 'revoked', 't', 'd', 5);"),
        "");
  }
  Result<StateDb> db = open_state_db(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  for (const char* probe : {
           "SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name = 'last_full_unix'",
           "SELECT COUNT(*) FROM pragma_table_info('servers') WHERE name = 'display_name'",
           "SELECT COUNT(*) FROM pragma_table_info('problems') WHERE name = 'attempts'",
           "SELECT COUNT(*) FROM pragma_table_info('problems') WHERE name = 'dismissed_unix'",
           "SELECT COUNT(*) FROM pragma_table_info('problems') WHERE name = 'retry_unix'"}) {
    EXPECT_EQ(test::query_text(*db, probe), "1") << probe;
  }
  Result<std::vector<ProblemRow>> rows = list_problems(*db);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // The row was inserted before these columns existed, so it shows what the migration gives old
  // rows: one attempt, not dismissed, no retry time.
  EXPECT_EQ(rows->front().attempts, 1u);
  EXPECT_EQ(rows->front().dismissed_unix, std::nullopt);
  EXPECT_EQ(rows->front().retry_unix, std::nullopt);
  EXPECT_EQ(rows->front().kind, ProblemKind::Revoked);
}

TEST(StateDb, AFailedAlterIsLeftForALaterOpen) {
  ScratchDir dir;
  const fs::path path = dir / "state.db";
  {
    Result<SqlDb> old = SqlDb::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old.ok());
    // A view stands where problems would be: the schema's IF NOT EXISTS passes it by,
    // and no column can be added to it.
    ASSERT_EQ(test::exec_text(*old, "CREATE VIEW problems AS SELECT 1 AS id"), "");
  }
  Result<StateDb> db = open_state_db(path);
  // A column that cannot be added does not fail the open. The trouble surfaces when the problems
  // are read, since the view has no column but id.
  ASSERT_TRUE(db.ok()) << db.error().text();
  Result<std::vector<ProblemRow>> rows = list_problems(*db);
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().holds<SqlFault>()) << rows.error().text();
}

TEST(StateDb, FailuresCarryTheirPhrases) {
  ScratchDir dir;
  // A folder stands at the database's own path, so its parent exists and the failure comes from
  // opening, not from creating folders.
  fs::create_directories(dir / "state.db");
  Result<StateDb> folder = open_state_db(dir / "state.db");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().phrases().at(0), "open sync state " + (dir / "state.db").string()) << folder.error().text();

  // The 4096 bytes lack SQLite's file header, hence SQLITE_NOTADB further down. An empty file
  // would not do, since SQLite takes one as a new database.
  test::write_text(dir / "junk.db", std::string(4096, 'x'));
  Result<StateDb> junk = open_state_db(dir / "junk.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().phrases().at(0), "open sync state " + (dir / "junk.db").string()) << junk.error().text();
  EXPECT_TRUE(junk.error().holds<SqlFault>()) << junk.error().text();
  EXPECT_EQ(junk.error().find<SqlFault>()->primary(), SQLITE_NOTADB) << junk.error().text();

  // A plain file stands where the parent folder should be. The failure comes a step earlier than
  // in the two cases above, so the phrase names the parent and not the database.
  test::write_text(dir / "file", "");
  Result<StateDb> under_file = open_state_db(dir / "file" / "state.db");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().phrases().at(0), "create state dir " + (dir / "file").string())
      << under_file.error().text();
  EXPECT_EQ(under_file.error().os_code(), ENOTDIR) << under_file.error().text();
}

// Counts the activity deletes that a prune runs and the rows each removed.
struct DeleteCounter {
  // One entry per matching delete, in the order they finished, including 0 for a delete that found
  // nothing.
  std::vector<int64_t> removed;
};

// Adds bulk inserts and a row count to the fixture's database, so that each test can choose how
// many activity rows there are and how old they are.
class ActivityPruneTest : public test::StoreTest {
 protected:
  void add_rows(int64_t count, int64_t at_unix) {
    // One transaction covers all the rows; in autocommit each of up to 100,000 inserts would be a
    // commit of its own. A failed assertion in this helper ends the helper but not the test that
    // called it.
    Result<SqlTransaction> tx = SqlTransaction::begin(db(), SqlTransaction::Kind::kImmediate);
    ASSERT_TRUE(tx.ok());
    Result<SqlStatement> st = db().prepare(
        "INSERT INTO activity (server_id, folder_id, rel_path, action, bytes, at_unix) VALUES ('srv-1', 'fld-1', 'p', 'sent', 1, ?1)");
    ASSERT_TRUE(st.ok());
    for (int64_t i = 0; i < count; ++i) {
      ASSERT_TRUE(st->bind(1, at_unix).ok());
      ASSERT_TRUE(st->run().ok());
      // SQLite refuses to bind a statement that has been stepped and not reset, so the next
      // round's bind depends on this.
      ASSERT_EQ(sqlite3_reset(st->get()), SQLITE_OK);
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  int64_t count() { return std::stoll(test::query_text(db(), "SELECT COUNT(*) FROM activity")); }
};

// A fixed clock handed to prune_activity, so the cut-off is the same on every run: 1,800,000,000 -
// 7,776,000 = 1,792,224,000.
constexpr int64_t kNow = 1'800'000'000;
// 90 days of 86,400 seconds.
constexpr int64_t kNinetyDays = 7'776'000;

// The comparison is strict: a row at 1,792,224,000 stays and one at 1,792,223,999 goes.
TEST_F(ActivityPruneTest, KeepsARowAgedExactlyNinetyDaysAndDeletesOneASecondOlder) {
  add_rows(1, kNow - kNinetyDays);
  add_rows(1, kNow - kNinetyDays - 1);
  ASSERT_TRUE(prune_activity(db(), kNow).ok());
  // group_concat joins the times of all remaining rows, so a single number proves both that one
  // row is left and which one it is.
  EXPECT_EQ(test::query_text(db(), "SELECT group_concat(at_unix) FROM activity"), std::to_string(kNow - kNinetyDays));
}

// Old rows go in batches of at most 5,000: 12,000 is 5,000 + 5,000 + 2,000. The short batch does
// not end the work; a delete that removes nothing does.
TEST_F(ActivityPruneTest, TwelveThousandOldRowsGoInThreeDeletesAndOneThatFindsNone) {
  add_rows(12'000, kNow - kNinetyDays - 10);
  add_rows(3, kNow);
  DeleteCounter counter;
  // Each aged delete's row count, seen when the statement ends.
  sqlite3_trace_v2(
      db().get(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* ctx, void* p, void*) -> int {
        // For a PROFILE event SQLite passes the finished statement as the third argument; the
        // fourth points to its running time, which is not used here.
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        const std::string sql = sqlite3_sql(stmt);
        // sqlite3_sql gives the text with its parameters unexpanded, so the match does not depend
        // on the cut-off bound to ?1. Other statements traced on this connection are passed over.
        if (sql.find("WHERE at_unix < ?1") != std::string::npos) {
          static_cast<DeleteCounter*>(ctx)->removed.push_back(sqlite3_changes64(sqlite3_db_handle(stmt)));
        }
        return 0;
      },
      &counter);
  ASSERT_TRUE(prune_activity(db(), kNow).ok());
  // The counter is a local of this test while the connection belongs to the fixture and outlives
  // it, so the callback is taken off before the counter goes away.
  sqlite3_trace_v2(db().get(), 0, nullptr, nullptr);
  EXPECT_EQ(counter.removed, (std::vector<int64_t>{5000, 5000, 2000, 0}));
  EXPECT_EQ(count(), 3);
}

// The rows all carry the current time, so age removes none of them and the limit on the number of
// rows is tested by itself.
TEST_F(ActivityPruneTest, BeyondAHundredThousandRowsOnlyTheOldestGo) {
  add_rows(100'000, kNow);
  ASSERT_TRUE(prune_activity(db(), kNow).ok());
  EXPECT_EQ(count(), 100'000);
  const std::string smallest = test::query_text(db(), "SELECT MIN(id) FROM activity");
  // Row 100,001 has the same time as the others, so the time cannot tell which is oldest; the
  // lowest id goes.
  add_rows(1, kNow);
  ASSERT_TRUE(prune_activity(db(), kNow).ok());
  EXPECT_EQ(count(), 100'000);
  // If the ids ran from 1 to 100,001, row 1 is deleted and the smallest becomes 2.
  EXPECT_EQ(test::query_text(db(), "SELECT MIN(id) FROM activity"), std::to_string(std::stoll(smallest) + 1));
}

// Ninety days before -5 is -7,776,005, and rows at 0 are not older than that, so a negative clock
// must not delete them.
TEST_F(ActivityPruneTest, AClockBefore1970KeepsEveryRowOfTheseTimes) {
  add_rows(2, 0);
  ASSERT_TRUE(prune_activity(db(), -5).ok());
  EXPECT_EQ(count(), 2);
}

using Cascades = test::StoreTest;

// Puts one row in each dependent table, deletes the server and expects all of them gone. The
// notice in pending_disconnects has to outlast the server it is about.
TEST_F(Cascades, ADeletedServerTakesItsRowsButLeavesItsDisconnectNotices) {
  ASSERT_TRUE(save_synced_file(db(), new_synced_row("fld-1", "a", false, 1)).ok());
  ASSERT_TRUE(record_problem(db(), ProblemRecord{"srv-1", "fld-1", "a", ProblemKind::InUse, "t", "d", "{}"}, 1).ok());
  ASSERT_EQ(test::exec_text(db(),
      "INSERT INTO activity (server_id, folder_id, rel_path, action, at_unix) VALUES ('srv-1', 'fld-1', 'a', 'sent', 1);"
      "INSERT INTO monthly_usage (server_id, period_key, bytes_used) VALUES ('srv-1', '2026-01', 5);"
      "INSERT INTO move_journal (folder_id, from_path, to_path, state, started_unix) VALUES ('fld-1', 'a', 'b', 'copying', 1);"),
      "");
  ASSERT_TRUE(queue_pending_disconnect(db(), "https://srv-1.example", "tok", 1).ok());
  ASSERT_EQ(test::exec_text(db(), "DELETE FROM servers WHERE id = 'srv-1'"), "");
  // The move_journal row names its folder and no server, so it goes in two steps: the server takes
  // the folder, and the folder takes the journal row.
  for (const char* table : {"folders", "synced_files", "problems", "activity", "monthly_usage", "move_journal"}) {
    EXPECT_EQ(test::query_text(db(), std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(test::query_text(db(), "SELECT COUNT(*) FROM pending_disconnects"), "1");
}

// Of the two problems, the DiskFull one names the folder and goes with it, while the Expired one
// has no folder and stays with the server. The activity row stays even though it names the deleted
// folder.
TEST_F(Cascades, ADeletedFolderTakesItsRowsButLeavesItsActivity) {
  ASSERT_TRUE(save_synced_file(db(), new_synced_row("fld-1", "a", false, 1)).ok());
  ASSERT_TRUE(record_problem(db(), ProblemRecord{"srv-1", "fld-1", std::nullopt, ProblemKind::DiskFull, "t", "d", "{}"}, 1).ok());
  ASSERT_TRUE(record_problem(db(), ProblemRecord{"srv-1", std::nullopt, std::nullopt, ProblemKind::Expired, "t", "d", "{}"}, 1).ok());
  ASSERT_EQ(test::exec_text(db(),
      "INSERT INTO activity (server_id, folder_id, rel_path, action, at_unix) VALUES ('srv-1', 'fld-1', 'a', 'sent', 1)"),
      "");
  ASSERT_EQ(test::exec_text(db(), "DELETE FROM folders WHERE id = 'fld-1'"), "");
  EXPECT_EQ(test::query_text(db(), "SELECT COUNT(*) FROM synced_files"), "0");
  EXPECT_EQ(test::query_text(db(), "SELECT group_concat(kind) FROM problems"), "expired");
  EXPECT_EQ(test::query_text(db(), "SELECT COUNT(*) FROM activity"), "1");
}

}  // namespace
}  // namespace tarlume
