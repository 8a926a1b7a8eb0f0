#include "sync/store/state_db.h"

#include <sqlite3.h>

#include <string>
#include <system_error>

namespace tarlume {

void StateDb::Close::operator()(sqlite3* db) const { (void)sqlite3_close_v2(db); }

Result<StateDb> open_state_db(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::os(ec.value(), "creating " + folder.string());
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  StateDb db;
  db.db_.reset(raw);  // SQLite hands a handle to close even when the open fails
  if (rc != SQLITE_OK) {
    return Error::msg("opening " + path.string() + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  return db;
}

Status prune_activity(StateDb& db) {
  (void)db;
  return {};
}

}  // namespace tarlume
