// A thin layer over SQLite: one connection, its statements with every value bound by
// position and every column read by position with its type checked, and a transaction
// guard. Each failure is an SqlFault with SQLite's code and text.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarlume {

// A failure reported by SQLite: its extended result code and its text, as they are
// ("database is locked", "UNIQUE constraint failed: servers.id"). Read the code with
// err.find<SqlFault>()->code().
class SqlFault final : public Fault {
 public:
  SqlFault(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  // The primary code (SQLITE_BUSY for SQLITE_BUSY_SNAPSHOT and the like).
  int primary() const { return code_ & 0xff; }
  std::string text() const override { return message_; }
  std::string debug() const override;

 private:
  int code_;
  std::string message_;
};

class SqlDb;

// One prepared statement: bind by position (1-based, as "?1"), step, read columns by
// position (0-based, as SELECT lists them). A statement owned here is finalised when it
// goes; one borrowed from the connection's cache (SqlDb::cached) is reset instead, so
// that no read stays open past its owner. Texts are bound as views: the bound text must
// live until the statement is stepped for the last time. Move-only.
// Thread: the connection's.
class SqlStatement {
 public:
  SqlStatement() = default;
  SqlStatement(SqlStatement&& other) noexcept;
  SqlStatement& operator=(SqlStatement&& other) noexcept;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement();

  // Fails: SQLite's range error for a position the statement has not; an integer beyond
  // signed 64 bits: "value of ?N does not fit".
  Status bind(int pos, std::string_view text);
  Status bind(int pos, const std::string& text) { return bind(pos, std::string_view(text)); }
  Status bind(int pos, const char* text) { return bind(pos, std::string_view(text)); }
  Status bind(int pos, std::nullopt_t);
  template <std::integral T>
  Status bind(int pos, T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return bind_int64(pos, value ? 1 : 0);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return too_wide(pos);
      return bind_int64(pos, static_cast<int64_t>(value));
    } else {
      return bind_int64(pos, static_cast<int64_t>(value));
    }
  }
  template <class T>
  Status bind(int pos, const std::optional<T>& value) {
    if (!value) return bind(pos, std::nullopt);
    return bind(pos, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order. Fails: as bind.
  template <class... A>
  Status bind_all(const A&... args) {
    int pos = 0;
    Status out;
    ((out.ok() ? (void)(out = bind(++pos, args)) : (void)0), ...);
    return out;
  }

  // Runs one step: true when a row is ready to read, false at the end.
  // Fails: SQLite's error of the step (busy after the connection's wait, a constraint).
  Result<bool> step();
  // Steps to the end, for a statement that gives no rows. Fails: as step.
  Status run();

  // Column readers. A column of another storage type fails, naming the column as the
  // statement does: "attempts is text, expected integer", "title is null, expected
  // text"; "attempts does not fit" for a number beyond the asked width.
  Result<int64_t> int64(int col) const;
  Result<std::optional<int64_t>> opt_int64(int col) const;
  Result<uint32_t> uint32(int col) const;
  Result<uint64_t> uint64(int col) const;  // a count stored as INTEGER: not negative
  Result<bool> flag(int col) const;         // any non-zero integer is true
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  // The text without a copy, valid until the next step or reset. Fails: as text.
  Result<std::string_view> text_view(int col) const;
  // The same readers into a field of the caller's, which keeps its value on a failure:
  // what a row reader uses, with no value passed through a Result per column.
  // Fails: as the readers above.
  Status read(int col, int64_t& out) const;
  Status read(int col, std::optional<int64_t>& out) const;
  Status read(int col, uint32_t& out) const;
  Status read(int col, uint64_t& out) const;
  Status read(int col, bool& out) const;  // any non-zero integer is true
  Status read(int col, std::string& out) const;
  Status read(int col, std::optional<std::string>& out) const;
  // The column's name as the statement gives it. Fails: never.
  std::string_view column_name(int col) const;
  // Names the current row for a failure that reads it: `table`, " row " and the key
  // columns' values joined by " " ("problems row 17", "synced_files row fld-1 a/b.txt";
  // "?" for a key that is no integer or text). Fails: never.
  std::string row_label(std::string_view table, std::initializer_list<int> key_cols) const;

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class SqlDb;
  SqlStatement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  Status bind_int64(int pos, int64_t value);
  Status check(int rc) const;
  Status too_wide(int pos) const;
  Error column_error(int col, std::string_view expected) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;
};

// Every row of `st`, each read by `read(st, row)` into a fresh Row, stopping at the
// first that fails: no partial list. A row that does not read is named by
// st.row_label(table, key_cols) before its failure ("problems row 17: attempts does not
// fit"). Fails: SQLite's error of a step, or the named failure. Thread: the statement's.
template <class Row, class Read>
Result<std::vector<Row>> collect_rows(SqlStatement& st, std::string_view table, std::initializer_list<int> key_cols,
                                      Read&& read) {
  std::vector<Row> out;
  for (;;) {
    TL_ASSIGN(const bool more, st.step());
    if (!more) return out;
    if (Status got = read(static_cast<const SqlStatement&>(st), out.emplace_back()); !got.ok()) {
      return std::move(got).error().context(st.row_label(table, key_cols));
    }
  }
}

// One open connection, closed (with its cached statements) when it goes. Move-only.
// Thread: one at a time, never shared between threads at once.
class SqlDb {
 public:
  SqlDb() = default;
  SqlDb(SqlDb&&) noexcept;
  SqlDb& operator=(SqlDb&&) noexcept;
  ~SqlDb();

  // Opens `path` with SQLite's open flags (SQLITE_OPEN_READWRITE | ...); the
  // connection is made without SQLite's own mutex (one thread at a time).
  // Fails: SQLite's error of the open ("unable to open database file").
  static Result<SqlDb> open(const std::filesystem::path& path, int flags);

  // Runs a batch of statements that bind nothing (PRAGMAs, the schema).
  // Fails: SQLite's error of the first statement that failed.
  Status exec(const char* sql);
  // A statement of the caller's own, finalised when it goes. Fails: SQLite's prepare error.
  Result<SqlStatement> prepare(std::string_view sql);
  // The statement for `sql` prepared once for the connection's life (a hot statement
  // saves its parse on every call), handed out with fresh bindings and reset when
  // the handle goes. One handle per text at a time. Fails: SQLite's prepare error.
  Result<SqlStatement> cached(std::string_view sql);

  int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Whether a transaction is open (SQLite is out of autocommit mode).
  bool in_transaction() const;
  // The connection's last failure as an SqlFault carrying `rc`. Fails: never.
  Error error(int rc) const;

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  void close();
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_ = nullptr;
  std::vector<Cached> cache_;
};

// A transaction for as long as it lives: rolled back when it goes uncommitted. Begun
// inside a transaction that is already open, it is a savepoint of it instead, so that
// its work commits or rolls back with the caller's. Move-only.
// Thread: the connection's.
class SqlTransaction {
 public:
  // kImmediate takes the write lock at once (waiting the busy timeout for it), so that
  // what is read before a write is still so when it is written.
  enum class Kind : uint8_t { kDeferred, kImmediate };

  // Fails: SQLite's error of BEGIN or SAVEPOINT (busy after the wait).
  static Result<SqlTransaction> begin(SqlDb& db, Kind kind);
  SqlTransaction(SqlTransaction&& other) noexcept;
  SqlTransaction& operator=(SqlTransaction&&) = delete;
  SqlTransaction(const SqlTransaction&) = delete;
  ~SqlTransaction();

  // Fails: SQLite's error of COMMIT or RELEASE; the transaction is then rolled back
  // when the guard goes.
  Status commit();
  bool savepoint() const { return savepoint_; }

 private:
  SqlTransaction(SqlDb* db, bool savepoint) : db_(db), savepoint_(savepoint) {}
  SqlDb* db_ = nullptr;
  bool savepoint_ = false;
};

}  // namespace tarlume
