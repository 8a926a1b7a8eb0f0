// The last synced state of each path of a folder, the base of the three-way compare:
// rows of synced_files, made, loaded, saved and deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/store/state_db.h"

namespace tarlume {

// One row of synced_files, fields in the order of its columns.
struct SyncedFileRow {
  std::string folder_id;
  std::string rel_path;  // "/" between components
  bool is_dir = false;   // any non-zero stored value reads true
  int64_t size = 0;      // bytes at the last sync
  int64_t local_mtime = 0;  // Unix seconds
  std::optional<std::string> remote_version;
  std::optional<std::string> blake3;  // lower-case hexadecimal
  int64_t synced_at = 0;              // Unix seconds

  bool operator==(const SyncedFileRow&) const = default;
};

// The statements of save_synced_file and load_synced_files, as they run (a baseline
// that runs them bare compares like with like).
extern const std::string_view kSaveSyncedFileSql;
extern const std::string_view kLoadSyncedFilesSql;

// A fresh row: size and mtime 0, no version or hash, synced_at `now_unix` (0 before
// 1970). Fails: never. Thread: any.
SyncedFileRow new_synced_row(std::string folder_id, std::string rel_path, bool is_dir, int64_t now_unix);

// Every row of the folder, in the order SQLite reads them.
// Fails: SQLite's error; a row that does not read, naming it and its column
// ("synced_files row fld-1 a/b: size is text, expected integer"); no partial list.
// Thread: the connection's.
Result<std::vector<SyncedFileRow>> load_synced_files(StateDb& db, std::string_view folder_id);

// Inserts or replaces the row of (folder_id, rel_path); the statement is prepared once
// per connection. Fails: SQLite's error. Thread: the connection's.
Status save_synced_file(StateDb& db, const SyncedFileRow& row);

// Deleting nothing is success. Fails: SQLite's error. Thread: the connection's.
Status delete_synced_file(StateDb& db, std::string_view folder_id, std::string_view rel_path);

// Removes the folder's whole last synced state (a folder move starts afresh).
// Fails: SQLite's error. Thread: the connection's.
Status clear_synced_files(StateDb& db, std::string_view folder_id);

}  // namespace tarlume
