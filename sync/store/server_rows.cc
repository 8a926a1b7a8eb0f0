#include "sync/store/server_rows.h"

namespace tarlume {
namespace {

Status read_server_columns(const SqlStatement& st, ServerRow& r) {
  TL_ASSIGN(r.id, st.text(0));
  TL_ASSIGN(r.device_id, st.text(1));
  TL_ASSIGN(r.origin, st.text(2));
  TL_ASSIGN(r.host, st.text(3));
  TL_ASSIGN(r.company_name, st.text(4));
  TL_ASSIGN(r.kind, st.text(5));
  TL_ASSIGN(r.account_email, st.text(6));
  TL_ASSIGN(r.shared_by, st.opt_text(7));
  TL_ASSIGN(r.device_name, st.text(8));
  TL_ASSIGN(r.default_local_dir, st.opt_text(9));
  TL_ASSIGN(r.paused, st.flag(10));
  TL_ASSIGN(const std::string_view limits, st.text_view(11));
  // Never fails the row: the default record stands in, not the empty object's.
  Result<TransferLimits> read = read_transfer_limits(limits);
  r.limits = read.ok() ? std::move(read).value() : TransferLimits{};
  TL_ASSIGN(r.expires_at, st.opt_text(12));
  TL_ASSIGN(r.last_contact_unix, st.opt_int64(13));
  TL_ASSIGN(r.created_unix, st.int64(14));
  TL_ASSIGN(r.display_name, st.opt_text(15));
  return {};
}

}  // namespace

Result<std::vector<ServerRow>> list_servers(StateDb& db) {
  TL_ASSIGN(SqlStatement st, db.prepare(
      "SELECT id, device_id, origin, host, company_name, kind, account_email, shared_by, device_name, "
      "default_local_dir, paused, limits_json, expires_at, last_contact_unix, created_unix, display_name "
      "FROM servers ORDER BY created_unix ASC"));
  return collect_rows<ServerRow>(st, "servers", {0}, read_server_columns);
}

Result<std::optional<ServerRow>> load_server(StateDb& db, std::string_view id) {
  TL_ASSIGN(std::vector<ServerRow> rows, list_servers(db));
  for (ServerRow& r : rows) {
    if (r.id == id) return std::optional<ServerRow>(std::move(r));
  }
  return std::optional<ServerRow>();
}

Status upsert_server_row(StateDb& db, const ServerRow& row) {
  const std::string limits = encode_transfer_limits(row.limits);
  TL_ASSIGN(SqlStatement st, db.prepare(
      "INSERT INTO servers (id, device_id, origin, host, company_name, kind, account_email, shared_by, "
      "device_name, default_local_dir, paused, limits_json, expires_at, last_contact_unix, created_unix) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) "
      "ON CONFLICT(id) DO UPDATE SET company_name = excluded.company_name, device_name = excluded.device_name, "
      "default_local_dir = excluded.default_local_dir, paused = excluded.paused, "
      "limits_json = excluded.limits_json, expires_at = excluded.expires_at, "
      "last_contact_unix = excluded.last_contact_unix"));
  TL_TRY(st.bind_all(row.id, row.device_id, row.origin, row.host, row.company_name, row.kind, row.account_email,
                     row.shared_by, row.device_name, row.default_local_dir, row.paused, limits, row.expires_at,
                     row.last_contact_unix, row.created_unix));
  return st.run();
}

Status set_server_paused(StateDb& db, std::string_view id, bool paused) {
  TL_ASSIGN(SqlStatement st, db.prepare("UPDATE servers SET paused = ?2 WHERE id = ?1"));
  TL_TRY(st.bind_all(id, paused));
  return st.run();
}

}  // namespace tarlume
