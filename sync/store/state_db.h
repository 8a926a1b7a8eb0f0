// Opens the sync state database, state.db of the sync folder, with its settings, its
// whole schema and the column migrations of older layouts, and keeps the activity log
// within bounds.
//
// Tables, in the order the schema makes them: servers, folders, synced_files, problems,
// activity (indexes idx_activity_server, idx_activity_when), monthly_usage,
// move_journal, pending_disconnects. The rows and their statements are in the modules
// beside this one (server_rows, folder_rows, synced_files, problem_rows, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "sync/store/sql_db.h"

namespace tarlume {

inline constexpr std::string_view kStateDbName = "state.db";

// A connection to state.db: WAL journal, synchronous NORMAL, foreign keys enforced, a
// statement that meets a lock waits up to 5,000 ms. Autocommit unless a caller opens a
// transaction (SqlTransaction).
using StateDb = SqlDb;

// Creates the parent folder when it is missing (0777 under the umask), makes the file
// and any -wal and -shm beside it private to the user (a missing state.db created 0600
// without following a link, an existing one of the user's set to 0600 through a
// descriptor opened without following one), opens it with SQLite refusing a link, sets
// the PRAGMAs, creates the missing tables and indexes and adds the columns that older
// layouts lack (a failed ALTER is left for the next open).
// Fails: "create state dir <parent>: <system's text>"; "open sync state <path>: ..."
// (a link there, not a file, not a database, no permission); SQLite's error of the
// PRAGMAs, of the schema or of a migration probe, as it is.
// Thread: any; each task opens its own connection and uses it on one thread.
Result<StateDb> open_state_db(const std::filesystem::path& path);

// Activity rows older than 90 days (7,776,000 s) before `now_unix` go, then the oldest
// beyond 100,000 rows; at most 5,000 rows per statement, so that no one write holds the
// lock for long.
// Fails: SQLite's error of a statement, as it is. Thread: the connection's.
Status prune_activity(StateDb& db, int64_t now_unix);

}  // namespace tarlume
