/*
 * Checks how server and folder rows survive a trip through the database, and how stored values
 * that do not read are handled. The fixture already holds server srv-1 with folder fld-1; tests
 * add rows beside them or damage them with SQL. Two outcomes are kept apart: an unknown word or
 * unreadable JSON falls back to a default and the load succeeds, while a column of the wrong type
 * fails the listing with an error naming table, row and column. Saving again updates a row but
 * leaves certain identity fields as first stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/synced_files.h"
#include "tests/sync/store/store_fixture.h"

namespace tarlume {
namespace {

using RowsTest = test::StoreTest;

TEST(SyncDirection, WordsAndTheirAliases) {
  // Each direction has two accepted words. Matching is exact, so a capital or a leading space
  // gives no value instead of a guess.
  const std::pair<const char*, std::optional<SyncDirection>> cases[] = {
      {"both", SyncDirection::Both},       {"two_way", SyncDirection::Both},
      {"send", SyncDirection::Send},       {"send_only", SyncDirection::Send},
      {"receive", SyncDirection::Receive}, {"receive_only", SyncDirection::Receive},
      {"Both", std::nullopt},              {" send", std::nullopt},
      {"", std::nullopt},                  {"upload", std::nullopt},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(SyncDirection::parse(word), expected) << word;
  // Writing uses the short word, so an alias that was read comes out in the short form.
  EXPECT_EQ(SyncDirection(SyncDirection::Receive).word(), "receive");
}

TEST_F(RowsTest, AServerRowReadsBackAndAnUpsertKeepsItsOrigin) {
  ServerRow s = test::server_row("srv-2", 50);
  s.shared_by = "Ann";
  s.limits.max_upload_bps = 1000;
  s.last_contact_unix = 77;
  ASSERT_TRUE(upsert_server_row(db(), s).ok());
  Result<std::optional<ServerRow>> loaded = load_server(db(), "srv-2");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  // Compares the complete row, so a field that is left out of either the write or the read shows
  // up here.
  EXPECT_EQ(**loaded, s);

  // Changes both the fields an upsert must ignore and the ones it must take. Origin and host keep
  // their first values; name, default folder, limits and pause follow the new row.
  ServerRow changed = s;
  changed.origin = "https://elsewhere.example";
  changed.host = "elsewhere";
  changed.company_name = "New name";
  changed.default_local_dir = "/home/u/Sync";
  changed.limits.max_upload_bps = 5;
  changed.paused = true;
  ASSERT_TRUE(upsert_server_row(db(), changed).ok());
  loaded = load_server(db(), "srv-2");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->origin, s.origin);
  EXPECT_EQ((*loaded)->host, s.host);
  EXPECT_EQ((*loaded)->company_name, "New name");
  EXPECT_EQ((*loaded)->default_local_dir, "/home/u/Sync");
  EXPECT_EQ((*loaded)->limits.max_upload_bps, 5u);
  EXPECT_TRUE((*loaded)->paused);

  // "srv-" is the beginning of existing ids, so this also shows that the lookup is exact. A
  // missing server is a success without a value, not an error.
  Result<std::optional<ServerRow>> none = load_server(db(), "srv-");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(RowsTest, ServersListOldestFirstAndPauseByIdAlone) {
  // Inserted after the fixture's srv-1 but with an earlier time, so its place at the front comes
  // from the time and not from insertion order.
  ASSERT_TRUE(upsert_server_row(db(), test::server_row("srv-0", 10)).ok());
  ASSERT_TRUE(set_server_paused(db(), "srv-0", true).ok());
  // Pausing an unknown id succeeds and must touch no other row, as the unpaused srv-1 below shows.
  ASSERT_TRUE(set_server_paused(db(), "srv-none", true).ok());
  Result<std::vector<ServerRow>> servers = list_servers(db());
  ASSERT_TRUE(servers.ok()) << servers.error().text();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].id, "srv-0");
  EXPECT_TRUE((*servers)[0].paused);
  EXPECT_FALSE((*servers)[1].paused);
}

TEST_F(RowsTest, StoredLimitsThatDoNotReadGiveTheDefaultRecord) {
  // The second value is the expected settle time. An object without that key gets 2000, and one
  // with it gets its own value. Text that is not JSON, an array and this schedule object each drop
  // the whole record to the default, where the time is 0.
  const std::pair<const char*, uint64_t> cases[] = {
      {"{}", 2000}, {"x", 0}, {"[]", 0}, {R"({"schedule":{"enabled":true,"startHour":1,"endHour":2}})", 0},
      {R"({"growingFileSettleMs":5})", 5},
  };
  for (const auto& [text, settle] : cases) {
    Result<SqlStatement> st = db().prepare("UPDATE servers SET limits_json = ?1 WHERE id = 'srv-1'");
    ASSERT_TRUE(st.ok() && st->bind(1, text).ok() && st->run().ok());
    Result<std::optional<ServerRow>> loaded = load_server(db(), "srv-1");
    ASSERT_TRUE(loaded.ok() && loaded->has_value()) << text;
    // Everything except the settle time must equal a default-constructed record.
    TransferLimits expected;
    expected.growing_file_settle_ms = settle;
    EXPECT_EQ((*loaded)->limits, expected) << text;
    // The read rewrote nothing.
    EXPECT_EQ(test::query_text(db(), "SELECT limits_json FROM servers WHERE id = 'srv-1'"), text);
  }
}

TEST_F(RowsTest, AFolderRowReadsBackAndSaveFolderKeepsWhereItIsOnTheServer) {
  FolderRow f = test::folder_row("fld-2", "srv-1", "Photos");
  f.direction = SyncDirection::Send;
  f.follow_deletions = true;
  f.priority = FolderPriority::SendFirst;
  f.ignore = {"*.tmp", "build/"};
  f.last_seq = 42;
  f.last_checked_unix = 9;
  f.initialized = true;
  ASSERT_TRUE(save_folder(db(), f).ok());
  Result<std::optional<FolderRow>> loaded = load_folder(db(), "fld-2");
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "" : loaded.error().text());
  EXPECT_EQ(**loaded, f);

  // Planted by SQL so that the save below can be seen to leave it alone; a save that replaced the
  // entire row would lose it.
  ASSERT_EQ(test::exec_text(db(), "UPDATE folders SET last_full_unix = 1234 WHERE id = 'fld-2'"), "");
  // root_id and remote_path say where the folder is on the server and must stay as first saved.
  // The local path, direction and ignore list are expected to change.
  FolderRow moved = f;
  moved.root_id = "root-other";
  moved.remote_path = "elsewhere";
  moved.local_path = "/mnt/Photos";
  moved.direction = SyncDirection::Receive;
  // An emptied list has to overwrite the stored patterns and not be taken as "no change".
  moved.ignore.clear();
  ASSERT_TRUE(save_folder(db(), moved).ok());
  loaded = load_folder(db(), "fld-2");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->root_id, "root-1");
  EXPECT_EQ((*loaded)->remote_path, "docs");
  EXPECT_EQ((*loaded)->local_path, "/mnt/Photos");
  EXPECT_EQ((*loaded)->direction, SyncDirection::Receive);
  EXPECT_TRUE((*loaded)->ignore.empty());
  EXPECT_EQ(test::query_text(db(), "SELECT last_full_unix FROM folders WHERE id = 'fld-2'"), "1234");

  ASSERT_TRUE(set_folder_paused(db(), "fld-2", true).ok());
  loaded = load_folder(db(), "fld-2");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_TRUE((*loaded)->paused);
  EXPECT_FALSE(save_folder(db(), test::folder_row("fld-3", "srv-none")).ok());  // the foreign key
}

TEST_F(RowsTest, FoldersListByLabelInByteOrder) {
  // Removes the fixture's folder so that only the labels made here are counted.
  ASSERT_EQ(test::exec_text(db(), "DELETE FROM folders"), "");
  for (const char* label : {"b", "A", "a"}) {
    ASSERT_TRUE(save_folder(db(), test::folder_row(std::string("fld-") + label, "srv-1", label)).ok());
  }
  ASSERT_TRUE(upsert_server_row(db(), test::server_row("srv-2")).ok());
  ASSERT_TRUE(save_folder(db(), test::folder_row("fld-z", "srv-2", "0")).ok());
  Result<std::vector<FolderRow>> of_one = list_folders(db(), "srv-1");
  ASSERT_TRUE(of_one.ok()) << of_one.error().text();
  std::vector<std::string> labels;
  for (const FolderRow& f : *of_one) labels.push_back(f.label);
  // Byte order puts "A" (0x41) before "a" (0x61) and "b" (0x62), whatever the order of insertion,
  // which was b, A, a.
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "a", "b"}));
  Result<std::vector<FolderRow>> all = list_folders(db());
  ASSERT_TRUE(all.ok());
  // Without a server the list covers both: three folders of srv-1 and one of srv-2. The order is
  // by label across servers, so "0" (0x30) comes first.
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().label, "0");
}

TEST_F(RowsTest, StoredWordsAndPatternsThatDoNotReadFallBack) {
  struct Case {
    const char* direction;
    const char* priority;
    const char* ignore;
    SyncDirection want_direction;
    FolderPriority want_priority;
    std::vector<std::string> want_ignore;
  };
  // The columns fall back independently: in the third case the patterns are unreadable, yet
  // direction and priority still apply. An unknown direction becomes Both and an unknown priority
  // Normal. Patterns must be an array of strings, so [1] and an object both give an empty list.
  const Case cases[] = {
      {"two_way", "high", R"(["a"])", SyncDirection::Both, FolderPriority::High, {"a"}},
      {"send_only", "low", "[]", SyncDirection::Send, FolderPriority::Low, {}},
      {"receive_only", "send_first", "x", SyncDirection::Receive, FolderPriority::SendFirst, {}},
      {"sideways", "urgent", "[1]", SyncDirection::Both, FolderPriority::Normal, {}},
      {"SEND", "High", R"({"a":1})", SyncDirection::Both, FolderPriority::Normal, {}},
  };
  for (const Case& c : cases) {
    Result<SqlStatement> st =
        db().prepare("UPDATE folders SET direction = ?1, priority = ?2, ignore_json = ?3 WHERE id = 'fld-1'");
    ASSERT_TRUE(st.ok() && st->bind_all(c.direction, c.priority, c.ignore).ok() && st->run().ok());
    Result<std::optional<FolderRow>> loaded = load_folder(db(), "fld-1");
    ASSERT_TRUE(loaded.ok() && loaded->has_value()) << c.direction;
    EXPECT_EQ((*loaded)->direction, c.want_direction) << c.direction;
    EXPECT_EQ((*loaded)->priority, c.want_priority) << c.priority;
    EXPECT_EQ((*loaded)->ignore, c.want_ignore) << c.ignore;
    // Joins the three stored texts to show that reading did not write the fallback values back.
    EXPECT_EQ(test::query_text(db(), "SELECT direction || priority || ignore_json FROM folders WHERE id = 'fld-1'"),
              std::string(c.direction) + c.priority + c.ignore);
  }
}

TEST_F(RowsTest, ARowOfTheWrongTypeFailsTheListingNamingTableRowAndColumn) {
  // Each case carries its own repair, because one unreadable row fails the listing of its whole
  // table and would spoil the next case.
  struct Case {
    const char* breaking;
    const char* restoring;
    std::string want;
  };
  // SQLite does not convert blobs to a column's type, and 1.5 has no exact integer form, so these
  // values stay stored with the wrong type. "or null" appears in the expected message only for the
  // column that may be null.
  const Case cases[] = {
      {"UPDATE servers SET shared_by = x'05' WHERE id = 'srv-1'", "UPDATE servers SET shared_by = NULL WHERE id = 'srv-1'",
       "servers row srv-1: shared_by is blob, expected text or null"},
      {"UPDATE servers SET created_unix = 'soon' WHERE id = 'srv-1'",
       "UPDATE servers SET created_unix = 1 WHERE id = 'srv-1'",
       "servers row srv-1: created_unix is text, expected integer"},
      {"UPDATE folders SET last_seq = 1.5 WHERE id = 'fld-1'", "UPDATE folders SET last_seq = 0 WHERE id = 'fld-1'",
       "folders row fld-1: last_seq is real, expected integer"},
      {"UPDATE folders SET label = x'00' WHERE id = 'fld-1'", "UPDATE folders SET label = 'l' WHERE id = 'fld-1'",
       "folders row fld-1: label is blob, expected text"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(test::exec_text(db(), c.breaking), "");
    // The two listings return different result types, so the lambda reduces both to a Status. It
    // picks the listing by looking for "servers" in the breaking statement, so a folders case must
    // not contain that word.
    Status failed = [&]() -> Status {
      if (std::string(c.breaking).find("servers") != std::string::npos) {
        Result<std::vector<ServerRow>> rows = list_servers(db());
        return rows.ok() ? Status() : Status(rows.error());
      }
      Result<std::vector<FolderRow>> rows = list_folders(db());
      return rows.ok() ? Status() : Status(rows.error());
    }();
    ASSERT_FALSE(failed.ok()) << c.breaking;
    EXPECT_EQ(failed.error().text(), c.want);
    ASSERT_EQ(test::exec_text(db(), c.restoring), "");
  }
}

// NOT NULL would normally stop such a value at the write. Editing the stored CREATE TABLE text
// drops the constraint without rebuilding the table.
TEST_F(RowsTest, ANullWhereTextIsDeclaredFailsTheListing) {
  // A file that another program changed: its servers table lets host be null.
  ASSERT_EQ(test::exec_text(db(),
                            "PRAGMA writable_schema = ON;"
                            "UPDATE sqlite_master SET sql = replace(sql, 'host TEXT NOT NULL', 'host TEXT') "
                            "WHERE name = 'servers';"
                            "PRAGMA writable_schema = OFF;"),
            "");
  // Assigning an empty StateDb lets go of the old connection before the file is opened again. The
  // new connection parses the edited schema, and only then is the null host accepted.
  db() = StateDb();
  Result<StateDb> reopened = open_state_db(path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  db() = std::move(reopened).value();
  ASSERT_EQ(test::exec_text(db(), "UPDATE servers SET host = NULL WHERE id = 'srv-1'"), "");
  Result<std::vector<ServerRow>> rows = list_servers(db());
  ASSERT_FALSE(rows.ok());
  // A null in a required text column is an error; it is not read as an empty string.
  EXPECT_EQ(rows.error().text(), "servers row srv-1: host is null, expected text");
}

}  // namespace
}  // namespace tarlume
