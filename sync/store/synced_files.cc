/*
 * Stores and fetches sync rows through prepared statements on the caller's StateDb, with folder_id
 * and rel_path together as the key. Saving binds a row's fields to numbered parameters, and
 * loading reads them back by column position, so the SQL texts, the bind order and
 * read_synced_columns have to agree. No state is kept here beyond the SQL texts.
 */
#include "sync/store/synced_files.h"

namespace tarlume {
namespace {

// The indexes follow the select list of kLoadSyncedFilesSql; a column moved there must move here
// too. The first column that fails ends the read and leaves `r` partly filled.
Status read_synced_columns(const SqlStatement& st, SyncedFileRow& r) {
  TL_TRY(st.read(0, r.folder_id));
  TL_TRY(st.read(1, r.rel_path));
  TL_TRY(st.read(2, r.is_dir));
  TL_TRY(st.read(3, r.size));
  TL_TRY(st.read(4, r.local_mtime));
  TL_TRY(st.read(5, r.remote_version));
  TL_TRY(st.read(6, r.blake3));
  TL_TRY(st.read(7, r.synced_at));
  return {};
}

}  // namespace

// The conflict clause needs a unique index or primary key on exactly (folder_id, rel_path), or
// SQLite refuses the statement. An existing row is updated in place; `excluded` names the values
// that the insert brought.
const std::string_view kSaveSyncedFileSql =
      "INSERT INTO synced_files (\n"
      "                folder_id, rel_path, is_dir, size, local_mtime, remote_version, blake3, synced_at\n"
      "             ) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)\n"
      "             ON CONFLICT(folder_id, rel_path) DO UPDATE SET\n"
      "                is_dir = excluded.is_dir,\n"
      "                size = excluded.size,\n"
      "                local_mtime = excluded.local_mtime,\n"
      "                remote_version = excluded.remote_version,\n"
      "                blake3 = excluded.blake3,\n"
      "                synced_at = excluded.synced_at";
const std::string_view kLoadSyncedFilesSql =
    "SELECT folder_id, rel_path, is_dir, size, local_mtime, remote_version, blake3, synced_at\n"
    "             FROM synced_files WHERE folder_id = ?1";

SyncedFileRow new_synced_row(std::string folder_id, std::string rel_path, bool is_dir, int64_t now_unix) {
  SyncedFileRow row;
  row.folder_id = std::move(folder_id);
  row.rel_path = std::move(rel_path);
  row.is_dir = is_dir;
  row.synced_at = now_unix < 0 ? 0 : now_unix;
  return row;
}

Result<std::vector<SyncedFileRow>> load_synced_files(StateDb& db, std::string_view folder_id) {
  TL_ASSIGN(SqlStatement st, db.cached(kLoadSyncedFilesSql));
  TL_TRY(st.bind(1, folder_id));
  // Columns 0 and 1 are folder_id and rel_path, the pair that identifies a row in an error text.
  return collect_rows<SyncedFileRow>(st, "synced_files", {0, 1}, read_synced_columns);
}

Status save_synced_file(StateDb& db, const SyncedFileRow& row) {
  TL_ASSIGN(SqlStatement st, db.cached(kSaveSyncedFileSql));
  // The arguments stand in the order of ?1 to ?8; two swapped fields of the same type would be
  // stored without an error.
  TL_TRY(st.bind_all(row.folder_id, row.rel_path, row.is_dir, row.size, row.local_mtime, row.remote_version,
                     row.blake3, row.synced_at));
  return st.run();
}

Status delete_synced_file(StateDb& db, std::string_view folder_id, std::string_view rel_path) {
  TL_ASSIGN(SqlStatement st, db.cached("DELETE FROM synced_files WHERE folder_id = ?1 AND rel_path = ?2"));
  TL_TRY(st.bind_all(folder_id, rel_path));
  return st.run();
}

Status clear_synced_files(StateDb& db, std::string_view folder_id) {
  TL_ASSIGN(SqlStatement st, db.prepare("DELETE FROM synced_files WHERE folder_id = ?1"));
  TL_TRY(st.bind(1, folder_id));
  return st.run();
}

}  // namespace tarlume
