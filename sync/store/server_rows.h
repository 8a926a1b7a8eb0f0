// The paired sync servers as rows of the table servers: the record, its listing,
// loading, upsert and pause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/store/state_db.h"
#include "sync/store/transfer_limits.h"

namespace tarlume {

// One row of servers, fields in the order of its columns.
struct ServerRow {
  std::string id;  // "srv-" ...
  std::string device_id;
  std::string origin;
  std::string host;
  std::string company_name;
  std::string kind;
  std::string account_email;
  std::optional<std::string> shared_by;
  std::string device_name;
  std::optional<std::string> default_local_dir;
  bool paused = false;
  TransferLimits limits;  // limits_json; a stored text that does not read: the default record
  std::optional<std::string> expires_at;
  std::optional<int64_t> last_contact_unix;
  int64_t created_unix = 0;
  std::optional<std::string> display_name;  // read only: the desktop's rename writes it

  bool operator==(const ServerRow&) const = default;
};

// Every server, oldest first (created_unix ascending).
// Fails: SQLite's error; a row that does not read, naming it and its column ("servers row
// srv-1: host is null, expected text"); no partial list. Thread: the connection's.
Result<std::vector<ServerRow>> list_servers(StateDb& db);

// The server whose id is `id` byte for byte, or none. Fails: as list_servers.
// Thread: the connection's.
Result<std::optional<ServerRow>> load_server(StateDb& db, std::string_view id);

// Inserts the row, or updates company_name, device_name, default_local_dir, paused,
// limits_json, expires_at and last_contact_unix of an existing one (which keeps its
// device_id, origin, host, kind, account_email, shared_by, created_unix, display_name).
// Fails: SQLite's error. Thread: the connection's.
Status upsert_server_row(StateDb& db, const ServerRow& row);

// An unknown id changes nothing and is no failure. Fails: SQLite's error.
// Thread: the connection's.
Status set_server_paused(StateDb& db, std::string_view id, bool paused);

}  // namespace tarlume
