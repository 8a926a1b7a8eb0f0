/*
 * Writes one synced file and one problem through the store's functions and reads them back, with a
 * server and a folder saved first because the later rows refer to them.
 */
#include <gtest/gtest.h>

#include "sync/store/problem_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/folder_rows.h"
#include "sync/store/synced_files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

TEST(StoreRows, ASyncedFileRowReadsBackAsWritten) {
  test::ScratchDir dir;
  Result<StateDb> db = open_state_db(dir / "state.db");
  ASSERT_TRUE(db.ok()) << db.error().text();
  ServerRow server;
  // Just the ids are set; the other fields keep their defaults, which the store has to accept.
  server.id = "srv-1";
  ASSERT_TRUE(upsert_server_row(*db, server).ok());
  FolderRow folder;
  folder.id = "fld-1";
  folder.server_id = "srv-1";
  ASSERT_TRUE(save_folder(*db, folder).ok());
  SyncedFileRow row = new_synced_row("fld-1", "a/b.txt", false, 1'700'000'000);
  row.size = 5;
  row.blake3 = "ab";
  ASSERT_TRUE(save_synced_file(*db, row).ok());
  Result<std::vector<SyncedFileRow>> rows = load_synced_files(*db, "fld-1");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // Compares the whole row, so a field lost or altered on its way through the database fails here.
  EXPECT_EQ(rows->front(), row);

  Result<int64_t> id = record_problem(*db, {.server_id = "srv-1", .folder_id = "fld-1", .rel_path = std::nullopt, .kind = ProblemKind::DiskFull,
                                            .title = "t", .detail = "d", .meta_json = "{}"}, 10);
  ASSERT_TRUE(id.ok()) << id.error().text();
  Result<std::vector<ProblemRow>> problems = list_problems(*db);
  ASSERT_TRUE(problems.ok()) << problems.error().text();
  ASSERT_EQ(problems->size(), 1u);
  // The record passed in has no severity; a DiskFull problem comes back from list_problems as
  // Stopped.
  EXPECT_EQ(problems->front().severity, Severity::Stopped);
}

}  // namespace
}  // namespace tarlume
