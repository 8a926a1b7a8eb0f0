/*
 * Keeps a lasting queue of notices: the insert answers an id, the listing gives the notices by id,
 * and the delete takes that id. Listing removes nothing, so a notice comes back on each read until
 * it is deleted.
 */
#include "sync/store/pending_disconnects.h"

namespace tarlume {
namespace {

Status read_disconnect_columns(const SqlStatement& st, PendingDisconnect& r) {
  TL_TRY(st.read(0, r.id));
  TL_TRY(st.read(1, r.origin));
  TL_TRY(st.read(2, r.token));
  return {};
}

}  // namespace

Result<int64_t> queue_pending_disconnect(StateDb& db, std::string_view origin, std::string_view token,
                                         int64_t now_unix) {
  TL_ASSIGN(SqlStatement st,
            db.cached("INSERT INTO pending_disconnects (origin, token, queued_unix) VALUES (?1, ?2, ?3)"));
  TL_TRY(st.bind_all(origin, token, now_unix < 0 ? int64_t{0} : now_unix));
  TL_TRY(st.run());
  // Must directly follow the insert, since another insert on this connection would replace the
  // value.
  return db.last_insert_rowid();
}

Result<std::vector<PendingDisconnect>> read_pending_disconnects(StateDb& db) {
  // Sorting by id rather than queued_unix keeps the order when the clock is set back.
  TL_ASSIGN(SqlStatement st, db.prepare("SELECT id, origin, token FROM pending_disconnects ORDER BY id ASC"));
  return collect_rows<PendingDisconnect>(st, "pending_disconnects", {0}, read_disconnect_columns);
}

Status delete_pending_disconnect(StateDb& db, int64_t id) {
  TL_ASSIGN(SqlStatement st, db.cached("DELETE FROM pending_disconnects WHERE id = ?1"));
  TL_TRY(st.bind(1, id));
  return st.run();
}

}  // namespace tarlume
