// The problems shown to the user, rows of problems: their eighteen kinds with the
// severity of each, the one way a problem is recorded (a repeat merges into its row, a
// dismissal holds), and their deletion and listing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/store/state_db.h"

namespace tarlume {

// Ok < Attention < Stopped; a problem is never Ok (the status snapshot's is).
enum class Severity : uint8_t { Ok, Attention, Stopped };

// In the order of the enumeration; stored as the words of problem_kind_word.
enum class ProblemKind : uint8_t {
  Conflict,
  SafetyStop,
  FolderMissing,
  PermissionDenied,
  InvalidFilename,
  CaseClash,
  SymlinkSkipped,
  DiskFull,
  QuotaFull,
  Revoked,
  Expired,
  UpgradeRequired,
  TokenUnreadable,
  TransferFailed,
  InUse,
  DamagedHere,
  DamagedOnServer,
  Different,
};

// Every kind, in order. Thread: any.
std::span<const ProblemKind> all_problem_kinds();
// "conflict", "safety_stop", ... Fails: never. Thread: any.
std::string_view problem_kind_word(ProblemKind kind);
// The kind a stored word reads as, matched exactly; any other word "transfer_failed".
// Fails: never. Thread: any.
ProblemKind problem_kind_from_word(std::string_view word);
// Stopped for a kind that stops syncing of the folder or the server, else Attention.
// Fails: never. Thread: any.
Severity problem_severity(ProblemKind kind);
// "permission_denied", "disk_full", "quota_full", "transfer_failed", "in_use": the kinds
// whose path-level rows count their attempts. Fails: never. Thread: any.
bool is_transfer_kind(ProblemKind kind);

// One row of problems. Open while dismissed_unix is none. (server_id, folder_id,
// rel_path) with none as empty text, with kind, names the problem.
struct ProblemRow {
  int64_t id = 0;
  std::string server_id;
  std::optional<std::string> folder_id;  // none: of the whole server
  std::optional<std::string> rel_path;   // none: of the whole folder
  ProblemKind kind = ProblemKind::TransferFailed;
  Severity severity = Severity::Attention;  // of kind, never stored
  std::string title;
  std::string detail;
  std::string meta_json;
  int64_t created_unix = 0;  // when last recorded
  uint32_t attempts = 1;
  std::optional<int64_t> dismissed_unix;
  std::optional<int64_t> retry_unix;

  bool operator==(const ProblemRow&) const = default;
};

// What record_problem is asked to record.
struct ProblemRecord {
  std::string_view server_id;
  std::optional<std::string_view> folder_id;
  std::optional<std::string_view> rel_path;
  ProblemKind kind = ProblemKind::TransferFailed;
  std::string_view title;
  std::string_view detail;
  std::string_view meta_json = "{}";
};

// Records the problem and answers its row id: a new row (attempts 1); an open row of the
// same problem gets the new title, detail, meta and time, attempts + 1 for a path-level
// transfer kind, and its pending retry cleared; a dismissed row is left as it is. The
// probe and the write are one BEGIN IMMEDIATE transaction (a savepoint inside the
// caller's), so two connections never insert one problem twice.
// Fails: SQLite's error (busy after the wait). Thread: the connection's.
Result<int64_t> record_problem(StateDb& db, const ProblemRecord& problem, int64_t now_unix);

// Deletes the folder-level problem of that kind (path-level ones stay); deleting nothing
// is success. Fails: SQLite's error. Thread: the connection's.
Status clear_folder_problem(StateDb& db, std::string_view folder_id, ProblemKind kind);

// An unknown id is success. Fails: SQLite's error. Thread: the connection's.
Status delete_problem(StateDb& db, int64_t id);

// The columns a problem query selects, in the order read_problem_row reads them.
inline constexpr std::string_view kProblemColumns =
    "SELECT id, server_id, folder_id, rel_path, kind, title, detail, meta_json, created_unix, attempts, "
    "dismissed_unix, retry_unix ";

// The current row of a query of kProblemColumns.
// Fails: naming the row and its column: "problems row 17: attempts does not fit",
// "problems row 17: title is null, expected text". Thread: the statement's.
Result<ProblemRow> read_problem_row(const SqlStatement& st);
// Every row of the query, stopping at the first that fails and answering its failure.
// Fails: SQLite's error, or read_problem_row's. Thread: the statement's.
Result<std::vector<ProblemRow>> collect_problem_rows(SqlStatement& st);

// The problems of `server_id`, or of every server, newest first (created_unix, then id,
// descending), dismissed ones included. Fails: as collect_problem_rows.
// Thread: the connection's.
Result<std::vector<ProblemRow>> list_problems(StateDb& db, std::optional<std::string_view> server_id = std::nullopt);

}  // namespace tarlume
