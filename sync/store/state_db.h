// Opens the sync state database, state.db of the sync folder, and keeps its activity
// rows within bounds. The folder engine's tables and their upgrades arrive with it;
// until then a connection is the bare SQLite file.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"

struct sqlite3;

namespace tarlume {

inline constexpr std::string_view kStateDbName = "state.db";

// One open connection; closed when it goes. Move-only.
class StateDb {
 public:
  StateDb() = default;
  sqlite3* get() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  friend Result<StateDb> open_state_db(const std::filesystem::path& path);
  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// Creates the parent folder when it is missing (0777 under the umask), then opens or
// creates the database at `path`.
// Fails: "creating <folder>: <system's text>", "opening <path>: <SQLite's text>".
// Thread: any; each thread opens its own connection.
Result<StateDb> open_state_db(const std::filesystem::path& path);

// Drops activity rows older than 90 days and the oldest beyond 100,000. Without the
// activity table (not made yet) there is nothing to drop. Fails: never yet.
// Thread: the connection's.
Status prune_activity(StateDb& db);

}  // namespace tarlume
