/*
 * Maps paired servers to and from the table servers, with the transfer limits encoded as text in
 * one column. Both reading functions use the same full listing, and loading a server picks it out
 * by id. A row that does not read therefore fails the load of any server, though limits that do
 * not parse are replaced by defaults.
 */
#include "sync/store/server_rows.h"

namespace tarlume {
namespace {

// The positions follow the select list in list_servers and have to change with it.
Status read_server_columns(const SqlStatement& st, ServerRow& r) {
  TL_TRY(st.read(0, r.id));
  TL_TRY(st.read(1, r.device_id));
  TL_TRY(st.read(2, r.origin));
  TL_TRY(st.read(3, r.host));
  TL_TRY(st.read(4, r.company_name));
  TL_TRY(st.read(5, r.kind));
  TL_TRY(st.read(6, r.account_email));
  TL_TRY(st.read(7, r.shared_by));
  TL_TRY(st.read(8, r.device_name));
  TL_TRY(st.read(9, r.default_local_dir));
  TL_TRY(st.read(10, r.paused));
  // Only the content is forgiven below; a column that cannot be read as text still fails the row
  // here.
  TL_ASSIGN(const std::string_view limits, st.text_view(11));
  // Never fails the row: the default record stands in, not the empty object's.
  Result<TransferLimits> read = read_transfer_limits(limits);
  r.limits = read.ok() ? std::move(read).value() : TransferLimits{};
  TL_TRY(st.read(12, r.expires_at));
  TL_TRY(st.read(13, r.last_contact_unix));
  TL_TRY(st.read(14, r.created_unix));
  TL_TRY(st.read(15, r.display_name));
  return {};
}

}  // namespace

Result<std::vector<ServerRow>> list_servers(StateDb& db) {
  // Nothing orders servers with an equal created_unix, so callers cannot rely on their sequence.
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
  // Encodes whatever the record holds, so saving a server whose stored limits did not parse
  // replaces that text with the defaults.
  const std::string limits = encode_transfer_limits(row.limits);
  // display_name is in neither the insert nor the update, so the record's value is ignored and
  // saving an older record cannot undo a rename. Fields missing from the update list, such as
  // origin, count only when the row is new.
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

// Writes the flag alone, so limits or a last_contact_unix stored since the caller loaded its
// record are kept.
Status set_server_paused(StateDb& db, std::string_view id, bool paused) {
  TL_ASSIGN(SqlStatement st, db.prepare("UPDATE servers SET paused = ?2 WHERE id = ?1"));
  TL_TRY(st.bind_all(id, paused));
  return st.run();
}

}  // namespace tarlume
