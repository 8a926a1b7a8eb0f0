#include "sync/store/state_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "base/path_text.h"
#include "base/atomic_file.h"

namespace tarlume {
namespace {

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;";

// Without display_name and last_full_unix, which only the migrations add, so that an
// old file and a new one end in the same layout.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS servers (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  origin TEXT NOT NULL,
  host TEXT NOT NULL,
  company_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  account_email TEXT NOT NULL,
  shared_by TEXT,
  device_name TEXT NOT NULL,
  default_local_dir TEXT,
  paused INTEGER NOT NULL DEFAULT 0,
  limits_json TEXT NOT NULL DEFAULT '{}',
  expires_at TEXT,
  last_contact_unix INTEGER,
  created_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  root_id TEXT NOT NULL,
  remote_path TEXT NOT NULL,
  label TEXT NOT NULL,
  local_path TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT 'both',
  follow_deletions INTEGER NOT NULL DEFAULT 0,
  priority TEXT NOT NULL DEFAULT 'normal',
  paused INTEGER NOT NULL DEFAULT 0,
  ignore_json TEXT NOT NULL DEFAULT '[]',
  last_seq INTEGER NOT NULL DEFAULT 0,
  last_checked_unix INTEGER,
  initialized INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS synced_files (
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  is_dir INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  local_mtime INTEGER NOT NULL DEFAULT 0,
  remote_version TEXT,
  blake3 TEXT,
  synced_at INTEGER NOT NULL,
  PRIMARY KEY (folder_id, rel_path)
);
CREATE TABLE IF NOT EXISTS problems (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  folder_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
  rel_path TEXT,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  meta_json TEXT NOT NULL DEFAULT '{}',
  created_unix INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 1,
  dismissed_unix INTEGER,
  retry_unix INTEGER
);
CREATE TABLE IF NOT EXISTS activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  action TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  detail TEXT,
  at_unix INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_activity_server ON activity(server_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_activity_when ON activity(server_id, at_unix);
CREATE TABLE IF NOT EXISTS monthly_usage (
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  period_key TEXT NOT NULL,
  bytes_used INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, period_key)
);
CREATE TABLE IF NOT EXISTS move_journal (
  folder_id TEXT PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
  from_path TEXT NOT NULL,
  to_path TEXT NOT NULL,
  state TEXT NOT NULL,
  files_total INTEGER NOT NULL DEFAULT 0,
  files_done INTEGER NOT NULL DEFAULT 0,
  bytes_total INTEGER NOT NULL DEFAULT 0,
  bytes_done INTEGER NOT NULL DEFAULT 0,
  started_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_disconnects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  origin TEXT NOT NULL,
  token TEXT NOT NULL,
  queued_unix INTEGER NOT NULL
);
)sql";

// A column that an older layout lacks. The names and declarations are this fixed list
// only: an ALTER cannot bind its column, so nothing else ever reaches its text.
struct Migration {
  const char* probe;   // gives a row when the column is there
  const char* name;    // bound to ?1 of the probe, when it has one
  const char* add;
};

constexpr const char* kProblemsProbe = "SELECT 1 FROM pragma_table_info('problems') WHERE name = ?1";

constexpr Migration kMigrations[] = {
    {"SELECT 1 FROM pragma_table_info('folders') WHERE name = 'last_full_unix'", nullptr,
     "ALTER TABLE folders ADD COLUMN last_full_unix INTEGER"},
    {"SELECT 1 FROM pragma_table_info('servers') WHERE name = 'display_name'", nullptr,
     "ALTER TABLE servers ADD COLUMN display_name TEXT"},
    {kProblemsProbe, "attempts", "ALTER TABLE problems ADD COLUMN attempts INTEGER NOT NULL DEFAULT 1"},
    {kProblemsProbe, "dismissed_unix", "ALTER TABLE problems ADD COLUMN dismissed_unix INTEGER"},
    {kProblemsProbe, "retry_unix", "ALTER TABLE problems ADD COLUMN retry_unix INTEGER"},
};

Status migrate(StateDb& db) {
  for (const Migration& m : kMigrations) {
    TL_ASSIGN(SqlStatement probe, db.prepare(m.probe));
    if (m.name != nullptr) TL_TRY(probe.bind(1, m.name));
    TL_ASSIGN(const bool present, probe.step());
    if (present) continue;
    // Ignored: the column stays missing until an open succeeds at it, and statements
    // that use it fail with SQLite's unknown-column error meanwhile.
    (void)db.exec(m.add);
  }
  return {};
}

// SQLite makes -wal and -shm with the mode of the database file, so a private state.db
// keeps them private; those an older program left behind are narrowed here as well.
Status make_files_private(const std::filesystem::path& path) {
  TL_TRY(make_private_file(path, true));
  for (const char* suffix : {"-wal", "-shm"}) TL_TRY(make_private_file(path.native() + suffix, false));
  return {};
}

Result<int64_t> count_activity(StateDb& db) {
  TL_ASSIGN(SqlStatement count, db.cached("SELECT COUNT(*) FROM activity"));
  TL_ASSIGN(const bool row, count.step());
  if (!row) return int64_t{0};
  return count.int64(0);
}

}  // namespace

Result<StateDb> open_state_db(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::os(ec.value()).context("create state dir " + path_text(parent));
  }
  const std::string opening = "open sync state " + path_text(path);
  if (Status made = make_files_private(path); !made.ok()) return std::move(made).error().context(opening);
  // No SQLITE_OPEN_CREATE: the file was made above, and one that went since must not
  // come back with SQLite's wider mode.
  Result<StateDb> opened = SqlDb::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!opened.ok()) return std::move(opened).error().context(opening);
  StateDb db = std::move(opened).value();
  // Before the PRAGMAs: switching to WAL takes a lock that another opener may hold.
  (void)sqlite3_busy_timeout(db.get(), 5000);
  // SQLite reads the file only at the first statement: a file that is no database is
  // told here, as a failure to open it.
  if (Status read = db.exec("SELECT 1 FROM sqlite_master LIMIT 1"); !read.ok()) {
    return std::move(read).error().context(opening);
  }
  TL_TRY(db.exec(kPragmas));
  TL_TRY(db.exec(kSchema));
  TL_TRY(migrate(db));
  return db;
}

Status prune_activity(StateDb& db, int64_t now_unix) {
  constexpr int64_t kKeepSecs = 7'776'000;  // 90 days
  constexpr int64_t kBatch = 5000;
  constexpr int64_t kKeepRows = 100'000;
  const int64_t cutoff = (now_unix < 0 ? 0 : now_unix) - kKeepSecs;
  for (;;) {
    TL_ASSIGN(SqlStatement del, db.cached("DELETE FROM activity WHERE id IN\n"
                                          "(SELECT id FROM activity WHERE at_unix < ?1 ORDER BY id LIMIT ?2)"));
    TL_TRY(del.bind_all(cutoff, kBatch));
    TL_TRY(del.run());
    if (db.changes() == 0) break;
  }
  for (;;) {
    TL_ASSIGN(const int64_t rows, count_activity(db));
    if (rows <= kKeepRows) return {};
    TL_ASSIGN(SqlStatement del,
              db.cached("DELETE FROM activity WHERE id IN (SELECT id FROM activity ORDER BY id LIMIT ?1)"));
    TL_TRY(del.bind(1, std::min(rows - kKeepRows, kBatch)));
    TL_TRY(del.run());
  }
}

}  // namespace tarlume
