/*
 * Wraps SQLite's C calls in handles that finalise, reset, close or roll back when they go, and
 * turns failures into SqlFault or a column message. SqlDb holds the connection and a cache of
 * compiled statements; prepare() and cached() hand out SqlStatement objects, which are bound,
 * stepped and then read row by row. SqlTransaction drives BEGIN, COMMIT and savepoints through
 * SqlDb::exec. All of them share the one sqlite3 handle, so cached statements and transaction
 * guards must be gone before their SqlDb is closed.
 */
#include "sync/store/sql_db.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace tarlume {
namespace {

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// With a handle, rc is not used: code and text both come from the connection's latest failure.
// Call this before any other SQLite call on the connection can replace them.
Error sql_error(sqlite3* db, int rc) {
  // Without a handle (an open that could not even allocate) only the code's own text.
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The extended code keeps the exact cause: a UNIQUE violation gives 2067, whose low byte, 19
  // (SQLITE_CONSTRAINT), is what primary() returns.
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error::make<SqlFault>(code, text != nullptr ? text : "unknown SQLite error");
}

}  // namespace

std::string SqlFault::debug() const { return "SqlFault(" + std::to_string(code_) + ", " + message_ + ")"; }

// ---- SqlStatement

SqlStatement::SqlStatement(SqlStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owned_(other.owned_) {}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept {
  // Without this test, a self-move would release the statement and then take back a null pointer.
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    owned_ = other.owned_;
  }
  return *this;
}

SqlStatement::~SqlStatement() { release(); }

void SqlStatement::release() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    (void)sqlite3_finalize(stmt_);
  } else {
    // Ends any read the statement holds open; the statement stays in the cache.
    (void)sqlite3_reset(stmt_);
  }
  // Makes a second release() do nothing, whichever way the statement was held.
  stmt_ = nullptr;
}

Status SqlStatement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return sql_error(sqlite3_db_handle(stmt_), rc);
}

// Reached from the unsigned 64-bit bind before SQLite is called: 9223372036854775807 still binds,
// 9223372036854775808 ends here.
Status SqlStatement::too_wide(int pos) const {
  return Error::msg("value of ?" + std::to_string(pos) + " does not fit");
}

Status SqlStatement::bind(int pos, std::string_view text) {
  // SQLITE_STATIC: the caller keeps the text until the step (see the class comment);
  // a copy per value would cost more than the step of a small row.
  return check(sqlite3_bind_text64(stmt_, pos, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status SqlStatement::bind(int pos, std::nullopt_t) { return check(sqlite3_bind_null(stmt_, pos)); }

Status SqlStatement::bind_int64(int pos, int64_t value) { return check(sqlite3_bind_int64(stmt_, pos, value)); }

// SQLite refuses a bind on a statement that has been stepped and not reset, and only release()
// resets here. So bind every value before the first step, and take a new handle for the next run.
Result<bool> SqlStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sql_error(sqlite3_db_handle(stmt_), rc);
}

Status SqlStatement::run() {
  for (;;) {
    TL_ASSIGN(const bool row, step());
    if (!row) return {};
  }
}

std::string_view SqlStatement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? std::string_view(name) : std::string_view("?");
}

// Reads the keys with SQLite's raw calls, not the checked readers, so an odd key cannot replace
// the failure being reported. Call it while the row is still current, before the next step.
std::string SqlStatement::row_label(std::string_view table, std::initializer_list<int> key_cols) const {
  std::string out(table);
  out += " row";
  for (const int col : key_cols) {
    out += ' ';
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_INTEGER) {
      out += std::to_string(sqlite3_column_int64(stmt_, col));
    } else if (type == SQLITE_TEXT) {
      out.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)),
                 static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
    } else {
      out += '?';
    }
  }
  return out;
}

Error SqlStatement::column_error(int col, std::string_view expected) const {
  std::string text(column_name(col));
  text += " is ";
  text += storage_name(sqlite3_column_type(stmt_, col));
  text += ", expected ";
  text += expected;
  return Error::msg(std::move(text));
}

Result<int64_t> SqlStatement::int64(int col) const {
  // The type is tested first because SQLite would otherwise convert without complaint: the text
  // '12abc' would read as 12 and a null as 0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return column_error(col, "integer");
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<int64_t>> SqlStatement::opt_int64(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<int64_t>();
  if (type != SQLITE_INTEGER) return column_error(col, "integer or null");
  return std::optional<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<uint32_t> SqlStatement::uint32(int col) const {
  TL_ASSIGN(const int64_t v, int64(col));
  // 4294967295 passes; 4294967296 would be cut to 0 by the cast, and -1 would become 4294967295,
  // so both fail here.
  if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return Error::msg(std::string(column_name(col)) + " does not fit");
  }
  return static_cast<uint32_t>(v);
}

Result<uint64_t> SqlStatement::uint64(int col) const {
  TL_ASSIGN(const int64_t v, int64(col));
  // Only the sign needs a test, as every non-negative int64_t fits. Without it, -1 would come back
  // as 18446744073709551615.
  if (v < 0) return Error::msg(std::string(column_name(col)) + " does not fit");
  return static_cast<uint64_t>(v);
}

Result<bool> SqlStatement::flag(int col) const {
  TL_ASSIGN(const int64_t v, int64(col));
  return v != 0;
}

Result<std::string_view> SqlStatement::text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return column_error(col, "text");
  // Text before length: fetching the text may convert it to UTF-8, and the byte count must be that
  // of the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string_view(p != nullptr ? p : "", static_cast<size_t>(n));
}

Result<std::string> SqlStatement::text(int col) const {
  TL_ASSIGN(const std::string_view v, text_view(col));
  // The copy is what lets the result outlive the next step.
  return std::string(v);
}

Result<std::optional<std::string>> SqlStatement::opt_text(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return column_error(col, "text or null");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::optional<std::string>(std::in_place, p != nullptr ? p : "", static_cast<size_t>(n));
}

// The row readers go through the column's value: one look-up in SQLite per column for
// its type and its content, where the column functions make one each (a tenth of a
// load's time). The value is the connection's, which one thread uses at a time.
Status SqlStatement::read(int col, int64_t& out) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return column_error(col, "integer");
  out = sqlite3_value_int64(v);
  return {};
}

Status SqlStatement::read(int col, std::optional<int64_t>& out) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) {
    // A null is a success that empties the field, so a reused row object does not keep the
    // previous row's value.
    out.reset();
    return {};
  }
  if (type != SQLITE_INTEGER) return column_error(col, "integer or null");
  out = sqlite3_value_int64(v);
  return {};
}

Status SqlStatement::read(int col, uint32_t& out) const {
  TL_ASSIGN(out, uint32(col));
  return {};
}

Status SqlStatement::read(int col, uint64_t& out) const {
  TL_ASSIGN(out, uint64(col));
  return {};
}

Status SqlStatement::read(int col, bool& out) const {
  // Read into a local first, so that out is untouched when the column is not an integer; a null
  // fails rather than reading as false.
  int64_t v = 0;
  TL_TRY(read(col, v));
  out = v != 0;
  return {};
}

Status SqlStatement::read(int col, std::string& out) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return column_error(col, "text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  out.assign(p != nullptr ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
  return {};
}

Status SqlStatement::read(int col, std::optional<std::string>& out) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) {
    out.reset();
    return {};
  }
  if (type != SQLITE_TEXT) return column_error(col, "text or null");
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  out.emplace(p != nullptr ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
  return {};
}

// ---- SqlDb

SqlDb::SqlDb(SqlDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

// Statements hold SQLite's own pointers and stay valid when their connection moves, but a live
// SqlTransaction points at the SqlDb object itself, so do not move from or into one that has a
// guard open.
SqlDb& SqlDb::operator=(SqlDb&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    // Move assignment leaves the source vector valid but with unspecified contents; a statement
    // left in it would be finalised twice.
    other.cache_.clear();
  }
  return *this;
}

SqlDb::~SqlDb() { close(); }

void SqlDb::close() {
  // Handles from cached() hold these same pointers, and one still alive here would later reset a
  // finalised statement.
  for (Cached& c : cache_) (void)sqlite3_finalize(c.stmt);
  cache_.clear();
  // The v2 form lets a statement from prepare() outlive this object: SQLite keeps the connection
  // until the last such statement is finalised.
  if (db_ != nullptr) (void)sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<SqlDb> SqlDb::open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  SqlDb db;
  db.db_ = raw;  // SQLite hands a handle to close even when the open fails
  // The error is built before db goes out of scope, so its text is read while the handle is still
  // open; the destructor then closes it.
  if (rc != SQLITE_OK) return sql_error(raw, rc);
  (void)sqlite3_extended_result_codes(raw, 1);
  return db;
}

Error SqlDb::error(int rc) const { return sql_error(db_, rc); }

Status SqlDb::exec(const char* sql) {
  // Stops at the first statement that fails; those before it stay applied unless a transaction is
  // open. No message buffer is asked for, so there is none to free.
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sql_error(db_, rc);
  return {};
}

Result<SqlStatement> SqlDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a view need not end in a zero byte. Only the first statement of
  // the text is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    (void)sqlite3_finalize(stmt);
    return sql_error(db_, rc);
  }
  return SqlStatement(stmt, true);
}

Result<SqlStatement> SqlDb::cached(std::string_view sql) {
  for (Cached& c : cache_) {
    // Texts match byte for byte, so a different space or line break makes another entry. Entries
    // stay until close(): bind the values, since SQL with values written into it would add an
    // entry for each one.
    if (c.sql.size() == sql.size() && std::memcmp(c.sql.data(), sql.data(), sql.size()) == 0) {
      (void)sqlite3_clear_bindings(c.stmt);
      return SqlStatement(c.stmt, false);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    (void)sqlite3_finalize(stmt);
    return sql_error(db_, rc);
  }
  cache_.push_back(Cached{std::string(sql), stmt});
  return SqlStatement(stmt, false);
}

int64_t SqlDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Rows removed by a foreign key cascade are not counted: deleting one server with its folders
// gives 1. prune_activity loops on this value; 10,300 expired rows give 5000, 5000, 300, then 0,
// which ends it.
int64_t SqlDb::changes() const { return sqlite3_changes64(db_); }

bool SqlDb::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- SqlTransaction

Result<SqlTransaction> SqlTransaction::begin(SqlDb& db, Kind kind) {
  // Inside an open transaction kind has no effect: the savepoint works under the locks the outer
  // transaction has or later takes.
  if (db.in_transaction()) {
    // Deeper levels reuse the name, and SQLite picks the most recent match, so nested guards must
    // end in reverse order of their start.
    TL_TRY(db.exec("SAVEPOINT tl_nested"));
    return SqlTransaction(&db, true);
  }
  TL_TRY(db.exec(kind == Kind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return SqlTransaction(&db, false);
}

SqlTransaction::SqlTransaction(SqlTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), savepoint_(other.savepoint_) {}

// Call on a guard that still holds its transaction: db_ is null after a successful commit or a
// move. It is cleared only on success, so a COMMIT that met a lock can be tried again.
Status SqlTransaction::commit() {
  SqlDb* db = db_;
  TL_TRY(db->exec(savepoint_ ? "RELEASE tl_nested" : "COMMIT"));
  db_ = nullptr;
  return {};
}

SqlTransaction::~SqlTransaction() {
  if (db_ == nullptr) return;
  if (savepoint_) {
    // ROLLBACK TO keeps the savepoint open; RELEASE then ends it without the work.
    (void)db_->exec("ROLLBACK TO tl_nested; RELEASE tl_nested");
  } else if (db_->in_transaction()) {
    // SQLite may have rolled back already (a full disk, an I/O error).
    (void)db_->exec("ROLLBACK");
  }
}

}  // namespace tarlume
