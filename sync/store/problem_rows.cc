/*
 * Keeps one row per distinct problem and derives its severity from a table of kinds. Recording
 * looks for a row with the same server, folder, path and kind, then inserts, updates or leaves it
 * within one transaction. Reading turns the stored word back into a kind and looks the severity up
 * afresh, so a severity changed in the table applies to rows already stored.
 */
#include "sync/store/problem_rows.h"

#include <array>

namespace tarlume {
namespace {

struct KindInfo {
  ProblemKind kind;
  std::string_view word;
  Severity severity;
};

// info() indexes this by enum value, so the entries must keep the order of ProblemKind: Revoked
// has the value 9 and is entry 9. A new kind needs its entry at the matching position and both
// array sizes raised. Changing a word makes rows stored under the old one read as TransferFailed.
constexpr std::array<KindInfo, 18> kKinds = {{
    {ProblemKind::Conflict, "conflict", Severity::Attention},
    {ProblemKind::SafetyStop, "safety_stop", Severity::Stopped},
    {ProblemKind::FolderMissing, "folder_missing", Severity::Stopped},
    {ProblemKind::PermissionDenied, "permission_denied", Severity::Attention},
    {ProblemKind::InvalidFilename, "invalid_filename", Severity::Attention},
    {ProblemKind::CaseClash, "case_clash", Severity::Attention},
    {ProblemKind::SymlinkSkipped, "symlink_skipped", Severity::Attention},
    {ProblemKind::DiskFull, "disk_full", Severity::Stopped},
    {ProblemKind::QuotaFull, "quota_full", Severity::Stopped},
    {ProblemKind::Revoked, "revoked", Severity::Stopped},
    {ProblemKind::Expired, "expired", Severity::Stopped},
    {ProblemKind::UpgradeRequired, "upgrade_required", Severity::Stopped},
    {ProblemKind::TokenUnreadable, "token_unreadable", Severity::Stopped},
    {ProblemKind::TransferFailed, "transfer_failed", Severity::Attention},
    {ProblemKind::InUse, "in_use", Severity::Attention},
    {ProblemKind::DamagedHere, "damaged_here", Severity::Attention},
    {ProblemKind::DamagedOnServer, "damaged_on_server", Severity::Attention},
    {ProblemKind::Different, "different", Severity::Attention},
}};

// Built from kKinds at compile time, so the list of kinds cannot drift from the table.
constexpr std::array<ProblemKind, 18> kAllKinds = [] {
  std::array<ProblemKind, 18> out{};
  for (size_t i = 0; i < kKinds.size(); ++i) out[i] = kKinds[i].kind;
  return out;
}();

const KindInfo& info(ProblemKind kind) {
  const auto i = static_cast<size_t>(kind);
  // A value beyond the table, such as 18, gets the entry of TransferFailed instead of reading past
  // the array.
  return kKinds[i < kKinds.size() ? i : static_cast<size_t>(ProblemKind::TransferFailed)];
}

Status read_problem_columns(const SqlStatement& st, ProblemRow& r) {
  TL_TRY(st.read(0, r.id));
  TL_TRY(st.read(1, r.server_id));
  TL_TRY(st.read(2, r.folder_id));
  TL_TRY(st.read(3, r.rel_path));
  TL_ASSIGN(const std::string_view kind, st.text_view(4));
  // An unknown word gives TransferFailed and, through it, the severity Attention; the record does
  // not keep the original word.
  r.kind = problem_kind_from_word(kind);
  r.severity = problem_severity(r.kind);
  TL_TRY(st.read(5, r.title));
  TL_TRY(st.read(6, r.detail));
  TL_TRY(st.read(7, r.meta_json));
  TL_TRY(st.read(8, r.created_unix));
  TL_TRY(st.read(9, r.attempts));
  TL_TRY(st.read(10, r.dismissed_unix));
  TL_TRY(st.read(11, r.retry_unix));
  return {};
}

// Both statements of the merge, under one write lock.
Result<int64_t> probe_and_write(StateDb& db, const ProblemRecord& p, int64_t now) {
  const std::string_view word = problem_kind_word(p.kind);
  std::optional<int64_t> found;
  bool dismissed = false;
  {
    // In SQL null = null is not true, so without COALESCE a problem of a whole server or folder
    // would never find its earlier row and would be inserted again. The probe stops at its first
    // row, and the enclosing block ends its scope before the write.
    TL_ASSIGN(SqlStatement probe, db.cached(
        "SELECT id, dismissed_unix IS NOT NULL FROM problems\n"
        "WHERE server_id = ?1 AND COALESCE(folder_id,'') = COALESCE(?2,'')\n"
        "AND COALESCE(rel_path,'') = COALESCE(?3,'') AND kind = ?4\n"
        "LIMIT 1"));
    TL_TRY(probe.bind_all(p.server_id, p.folder_id, p.rel_path, word));
    TL_ASSIGN(const bool row, probe.step());
    if (row) {
      TL_ASSIGN(found, probe.int64(0));
      TL_ASSIGN(dismissed, probe.flag(1));
    }
  }
  if (!found) {
    // attempts, dismissed_unix and retry_unix are not named, so a new row takes the table's
    // defaults for them.
    TL_ASSIGN(SqlStatement insert, db.cached(
        "INSERT INTO problems (server_id, folder_id, rel_path, kind, title, detail, meta_json, created_unix)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)"));
    TL_TRY(insert.bind_all(p.server_id, p.folder_id, p.rel_path, word, p.title, p.detail, p.meta_json, now));
    TL_TRY(insert.run());
    return db.last_insert_rowid();
  }
  // The update below does not clear dismissed_unix either, so the same problem opens again only
  // after its row is deleted and a later record inserts a new one.
  if (dismissed) return *found;
  // With attempts at 2, InUse for a path makes it 3, while DiskFull without a path leaves it at 2.
  const int64_t increment = p.rel_path && is_transfer_kind(p.kind) ? 1 : 0;
  // Moving created_unix to now brings a repeated problem back to the top of list_problems.
  TL_ASSIGN(SqlStatement update, db.cached(
      "UPDATE problems SET title = ?2, detail = ?3, meta_json = ?4, created_unix = ?5,\n"
      "attempts = attempts + ?6, retry_unix = NULL\n"
      "WHERE id = ?1"));
  TL_TRY(update.bind_all(*found, p.title, p.detail, p.meta_json, now, increment));
  TL_TRY(update.run());
  return *found;
}

}  // namespace

std::span<const ProblemKind> all_problem_kinds() { return kAllKinds; }

std::string_view problem_kind_word(ProblemKind kind) { return info(kind).word; }

ProblemKind problem_kind_from_word(std::string_view word) {
  for (const KindInfo& k : kKinds) {
    if (k.word == word) return k.kind;
  }
  return ProblemKind::TransferFailed;
}

Severity problem_severity(ProblemKind kind) { return info(kind).severity; }

bool is_transfer_kind(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::PermissionDenied:
    case ProblemKind::DiskFull:
    case ProblemKind::QuotaFull:
    case ProblemKind::TransferFailed:
    case ProblemKind::InUse:
      return true;
    // A new kind does not count attempts until it is listed above.
    default:
      return false;
  }
}

Result<int64_t> record_problem(StateDb& db, const ProblemRecord& problem, int64_t now_unix) {
  const int64_t now = now_unix < 0 ? 0 : now_unix;
  TL_ASSIGN(SqlTransaction tx, SqlTransaction::begin(db, SqlTransaction::Kind::kImmediate));
  TL_ASSIGN(const int64_t id, probe_and_write(db, problem, now));
  TL_TRY(tx.commit());
  // Answered only after the commit, so a failed commit gives an error and not the id of a row that
  // was not kept.
  return id;
}

Status clear_folder_problem(StateDb& db, std::string_view folder_id, ProblemKind kind) {
  // Rows of a whole server have a null folder_id, which = never matches, so they stay.
  TL_ASSIGN(SqlStatement st,
            db.cached("DELETE FROM problems WHERE folder_id = ?1 AND kind = ?2 AND rel_path IS NULL"));
  TL_TRY(st.bind_all(folder_id, problem_kind_word(kind)));
  return st.run();
}

Status delete_problem(StateDb& db, int64_t id) {
  TL_ASSIGN(SqlStatement st, db.cached("DELETE FROM problems WHERE id = ?1"));
  TL_TRY(st.bind(1, id));
  return st.run();
}

// Does not step, unlike read_activity_row: the caller must already have stepped the statement onto
// a row.
Result<ProblemRow> read_problem_row(const SqlStatement& st) {
  ProblemRow row;
  if (Status read = read_problem_columns(st, row); !read.ok()) {
    return std::move(read).error().context(st.row_label("problems", {0}));
  }
  return row;
}

Result<std::vector<ProblemRow>> collect_problem_rows(SqlStatement& st) {
  return collect_rows<ProblemRow>(st, "problems", {0}, read_problem_columns);
}

Result<std::vector<ProblemRow>> list_problems(StateDb& db, std::optional<std::string_view> server_id) {
  std::string sql(kProblemColumns);
  // The id settles equal times: of two problems recorded in the same second, id 7 comes before id
  // 5.
  sql += server_id ? "FROM problems WHERE server_id = ?1 ORDER BY created_unix DESC, id DESC"
                   : "FROM problems ORDER BY created_unix DESC, id DESC";
  TL_ASSIGN(SqlStatement st, db.prepare(sql));
  if (server_id) TL_TRY(st.bind(1, *server_id));
  return collect_problem_rows(st);
}

}  // namespace tarlume
