/*
 * Records how far the move of a folder has come, using one upsert for the first save and for later
 * progress. Saving again under the same folder_id overwrites the paths, state and counts in place.
 */
#include "sync/store/move_journal.h"

namespace tarlume {

Status save_move_journal(StateDb& db, const MoveJournalRow& row) {
  // started_unix is bound each time but used only by the insert: a row started at 100 and saved
  // again with 160 keeps 100.
  TL_ASSIGN(SqlStatement st, db.cached(
      "INSERT INTO move_journal (\n"
      "  folder_id, from_path, to_path, state, files_total, files_done, bytes_total, bytes_done, started_unix\n"
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)\n"
      "ON CONFLICT(folder_id) DO UPDATE SET\n"
      "  from_path = excluded.from_path,\n"
      "  to_path = excluded.to_path,\n"
      "  state = excluded.state,\n"
      "  files_total = excluded.files_total,\n"
      "  files_done = excluded.files_done,\n"
      "  bytes_total = excluded.bytes_total,\n"
      "  bytes_done = excluded.bytes_done"));
  TL_TRY(st.bind_all(row.folder_id, row.from_path, row.to_path, row.state, row.files_total, row.files_done,
                     row.bytes_total, row.bytes_done, row.started_unix));
  return st.run();
}

Status delete_move_journal(StateDb& db, std::string_view folder_id) {
  TL_ASSIGN(SqlStatement st, db.cached("DELETE FROM move_journal WHERE folder_id = ?1"));
  TL_TRY(st.bind(1, folder_id));
  return st.run();
}

}  // namespace tarlume
