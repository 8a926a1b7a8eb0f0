#include "sync/store/synced_files.h"

namespace tarlume {
namespace {

Status read_synced_columns(const SqlStatement& st, SyncedFileRow& r) {
  TL_ASSIGN(r.folder_id, st.text(0));
  TL_ASSIGN(r.rel_path, st.text(1));
  TL_ASSIGN(r.is_dir, st.flag(2));
  TL_ASSIGN(r.size, st.int64(3));
  TL_ASSIGN(r.local_mtime, st.int64(4));
  TL_ASSIGN(r.remote_version, st.opt_text(5));
  TL_ASSIGN(r.blake3, st.opt_text(6));
  TL_ASSIGN(r.synced_at, st.int64(7));
  return {};
}

}  // namespace

SyncedFileRow new_synced_row(std::string folder_id, std::string rel_path, bool is_dir, int64_t now_unix) {
  SyncedFileRow row;
  row.folder_id = std::move(folder_id);
  row.rel_path = std::move(rel_path);
  row.is_dir = is_dir;
  row.synced_at = now_unix < 0 ? 0 : now_unix;
  return row;
}

Result<std::vector<SyncedFileRow>> load_synced_files(StateDb& db, std::string_view folder_id) {
  TL_ASSIGN(SqlStatement st, db.cached(
      "SELECT folder_id, rel_path, is_dir, size, local_mtime, remote_version, blake3, synced_at\n"
      "             FROM synced_files WHERE folder_id = ?1"));
  TL_TRY(st.bind(1, folder_id));
  return collect_rows<SyncedFileRow>(st, "synced_files", {0, 1}, read_synced_columns);
}

Status save_synced_file(StateDb& db, const SyncedFileRow& row) {
  TL_ASSIGN(SqlStatement st, db.cached(
      "INSERT INTO synced_files (\n"
      "                folder_id, rel_path, is_dir, size, local_mtime, remote_version, blake3, synced_at\n"
      "             ) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)\n"
      "             ON CONFLICT(folder_id, rel_path) DO UPDATE SET\n"
      "                is_dir = excluded.is_dir,\n"
      "                size = excluded.size,\n"
      "                local_mtime = excluded.local_mtime,\n"
      "                remote_version = excluded.remote_version,\n"
      "                blake3 = excluded.blake3,\n"
      "                synced_at = excluded.synced_at"));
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
