// Writes down what became of one transfer and sorts a failed server call.
#include "sync/pass/transfer_outcome.h"

#include <cerrno>
#include <chrono>
#include <limits>

#include "base/json_write.h"
#include "sync/pass/remote_path.h"

namespace tarlume {
namespace {

// The detail for failures that have no text of their own in transfer_failure_text.
constexpr std::string_view kAgain = "Something went wrong on the way. Tarlume will try again.";

// Deletes the listed kinds for one path; other kinds stay. The kinds transfer_failure_text can
// give must be in this list, or a later success would leave their problem open. Rows without a
// path stay too, since a NULL rel_path equals nothing in SQL.
constexpr const char* kClearPath =
    "DELETE FROM problems WHERE folder_id = ?1 AND rel_path = ?2\n                   AND kind IN ("
    "'transfer_failed', 'permission_denied', 'disk_full', 'quota_full', 'in_use', 'damaged_here', "
    "'damaged_on_server', 'different')";
// The same deletion, sparing the row ?3. Keep its list of kinds equal to the one above.
constexpr const char* kClearOther =
    "DELETE FROM problems WHERE folder_id = ?1 AND rel_path = ?2 AND id != ?3\n                   AND kind IN ("
    "'transfer_failed', 'permission_denied', 'disk_full', 'quota_full', 'in_use', 'damaged_here', "
    "'damaged_on_server', 'different')";
constexpr const char* kAddActivity =
    "INSERT INTO activity (server_id, folder_id, rel_path, action, bytes, detail, at_unix)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7)";
// One row per server and period: the first transfer inserts it, later ones add to it, so 100
// stored and 50 new give 150. The upsert needs a unique key on (server_id, period_key).
constexpr const char* kAddUsage =
    "INSERT INTO monthly_usage (server_id, period_key, bytes_used)\n"
    "             VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(server_id, period_key) DO UPDATE SET bytes_used = bytes_used + excluded.bytes_used";

// The database columns and report sizes are signed. A plain cast would turn
// 9,223,372,036,854,775,808 into a negative number; here it becomes the largest int64_t, one less.
int64_t clamp_i64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

// Kinds that concern the connection or the sign-in and not a single file. handle_transfer_error
// hands these back as errors and records no problem for the path.
bool ends_pass(SyncErrorKind k) {
  return k == SyncErrorKind::Revoked || k == SyncErrorKind::TokenReplaced || k == SyncErrorKind::Expired ||
         k == SyncErrorKind::UpgradeRequired || k == SyncErrorKind::Unreachable;
}

}  // namespace

// Forbidden and Denied share a problem kind but not a text: one is the server's refusal, the other
// this computer's. A kind not listed, such as NotFound on a send, becomes TransferFailed.
TransferFailureText transfer_failure_text(SyncErrorKind kind) {
  switch (kind) {
    case SyncErrorKind::Forbidden: return {ProblemKind::PermissionDenied, "The server does not allow this for your account."};
    case SyncErrorKind::QuotaFull: return {ProblemKind::QuotaFull, "The server's storage is full."};
    case SyncErrorKind::DiskFull: return {ProblemKind::DiskFull, "There is not enough space on this computer."};
    case SyncErrorKind::InUse: return {ProblemKind::InUse, "The file is open in another program."};
    case SyncErrorKind::Denied: return {ProblemKind::PermissionDenied, "This computer does not let Tarlume open the file."};
    default: return {ProblemKind::TransferFailed, kAgain};
  }
}

std::string transfer_failure_meta(const PassState& pass, const SyncError& error) {
  std::optional<int64_t> mtime;
  std::optional<uint64_t> size;
  // Without a planned stat both values stay empty, so the record does not claim a size or time of
  // 0.
  if (pass.planned_stat) {
    mtime = pass.planned_stat->mtime;
    size = pass.planned_stat->size;
  }
  std::string meta;
  json::Writer(meta)
      .begin_object()
      .field("mtime", mtime)
      .field("raw", error.text())
      .field("size", size)
      .field("version", pass.server_version)
      .end_object();
  return meta;
}

Status clear_path_problems(StateDb& db, std::string_view folder_id, std::string_view rel_path) {
  TL_ASSIGN(SqlStatement st, db.cached(kClearPath));
  TL_TRY(st.bind_all(folder_id, rel_path));
  return st.run();
}

// Used after a new problem is recorded, so a path that failed first as in use and now for lack of
// space keeps just the newer problem.
Status clear_other_path_problems(StateDb& db, std::string_view folder_id, std::string_view rel_path,
                                 int64_t keep_id) {
  TL_ASSIGN(SqlStatement st, db.cached(kClearOther));
  TL_TRY(st.bind_all(folder_id, rel_path, keep_id));
  return st.run();
}

Status add_activity(StateDb& db, std::string_view server_id, std::string_view folder_id, std::string_view rel_path,
                    std::string_view action, uint64_t bytes, std::optional<std::string_view> detail,
                    int64_t at_unix) {
  TL_ASSIGN(SqlStatement st, db.cached(kAddActivity));
  TL_TRY(st.bind_all(server_id, folder_id, rel_path, action, clamp_i64(bytes), detail, at_unix));
  return st.run();
}

// Writes the problem, the activity row and the report event of one failed file. A recorded failure
// is a good Result holding Failed; an error from here means a database step failed.
Result<ActionOutcome> record_transfer_failure(PassState& pass, std::string_view rel_path, std::string_view title,
                                              const SyncError& error, int64_t now_unix) {
  const TransferFailureText text = transfer_failure_text(error.kind());
  const std::string meta = transfer_failure_meta(pass, error);
  ProblemRecord rec;
  rec.server_id = pass.server.id;
  rec.folder_id = pass.folder.id;
  rec.rel_path = rel_path;
  rec.kind = text.kind;
  rec.title = title;
  rec.detail = text.detail;
  rec.meta_json = meta;
  // Recorded before the clearing, which needs the id of the row to spare.
  TL_ASSIGN(const int64_t id, record_problem(*pass.db, rec, now_unix));
  TL_TRY(clear_other_path_problems(*pass.db, pass.folder.id, rel_path, id));
  TL_TRY(add_activity(*pass.db, pass.server.id, pass.folder.id, rel_path, "failed", 0, text.detail, now_unix));
  // Built after the database steps, so a failure among them leaves no event behind.
  SyncReportEvent ev;
  ev.root_id = pass.folder.root_id;
  ev.path = join_remote_path(pass.folder.remote_path, rel_path);
  ev.action = "failed";
  ev.detail = std::string(text.detail);
  pass.report_events.push_back(std::move(ev));
  return ActionOutcome::Failed;
}

Result<ActionOutcome> record_local_failure(PassState& pass, std::string_view rel_path, std::string_view title,
                                           const Error& fs_error, int64_t now_unix) {
  const int code = fs_error.os_code();
  // EDQUOT is a disk quota on this computer, so it joins ENOSPC as DiskFull; QuotaFull would blame
  // the server's storage. EACCES and EPERM become Denied and not Forbidden for the same reason.
  // Other codes, 0 included, get the general text.
  const SyncErrorKind kind = (code == ENOSPC || code == EDQUOT)  ? SyncErrorKind::DiskFull
                             : (code == EACCES || code == EPERM) ? SyncErrorKind::Denied
                                                                 : SyncErrorKind::Other;
  return record_transfer_failure(pass, rel_path, title, SyncError(kind, fs_error.text()), now_unix);
}

// The problem and activity steps come first and can fail the call; the pass's counters, events and
// progress change only after both succeed.
Status record_transfer_done(PassState& pass, std::string_view rel_path, std::string_view server_path,
                            std::string_view action, uint64_t bytes, std::optional<std::string_view> checksum,
                            int64_t now_unix) {
  TL_TRY(clear_path_problems(*pass.db, pass.folder.id, rel_path));
  TL_TRY(add_activity(*pass.db, pass.server.id, pass.folder.id, rel_path, action, bytes, std::nullopt, now_unix));
  {
    // The month's usage only steers the budget check; a failed count must not fail a
    // file that arrived.
    Result<SqlStatement> st = pass.db->cached(kAddUsage);
    if (st.ok() && st->bind_all(pass.server.id, pass.budget_period, clamp_i64(bytes)).ok()) (void)st->run();
  }
  // Any action other than "sent" counts as received, so a new word for an upload must be added
  // here.
  if (action == "sent") {
    ++pass.files_sent;
    pass.bytes_sent += bytes;
  } else {
    ++pass.files_received;
    pass.bytes_received += bytes;
  }
  SyncReportEvent ev;
  ev.root_id = pass.folder.root_id;
  ev.path = std::string(server_path);
  ev.action = std::string(action);
  ev.size = clamp_i64(bytes);
  if (checksum) ev.checksum = std::string(*checksum);
  pass.report_events.push_back(std::move(ev));
  // Recorded failures add nothing here, so bytes_done grows by finished files alone.
  pass.progress.bytes_done += bytes;
  return {};
}

// Adds a problem and an activity row but no report event, and leaves the counters and the path's
// other problems to the caller.
Status record_conflict_copy(PassState& pass, std::string_view rel_path, std::string_view copy_name, uint64_t bytes,
                            int64_t now_unix) {
  const std::string detail = "Both versions were kept. Your copy is '" + std::string(copy_name) + "'.";
  std::string meta;
  // The bare name is stored beside the sentence, so a reader need not pick it out of the text.
  json::Writer(meta).begin_object().field("conflictCopy", copy_name).end_object();
  ProblemRecord rec;
  rec.server_id = pass.server.id;
  rec.folder_id = pass.folder.id;
  rec.rel_path = rel_path;
  rec.kind = ProblemKind::Conflict;
  rec.title = "Conflict copy saved";
  rec.detail = detail;
  rec.meta_json = meta;
  TL_TRY(record_problem(*pass.db, rec, now_unix));
  return add_activity(*pass.db, pass.server.id, pass.folder.id, rel_path, "conflict", bytes, copy_name, now_unix);
}

// Sorts a failure by elimination: errors that end the pass go back to the caller, a plan that no
// longer fits gives Stale or Settling, and what remains is recorded as a problem. The order
// matters, since the later checks read the disk and the remote state.
Result<ActionOutcome> handle_transfer_error(PassState& pass, const SyncContext& context, std::string_view rel_path,
                                            const std::optional<LocalStat>& planned, const Error& error,
                                            TransferDirection direction) {
  const SyncError* found = error.find<SyncError>();
  // Wraps an error that holds no SyncError, keeping its text. It is a named local because `e` may
  // refer to it until the function returns.
  const SyncError other(SyncErrorKind::Other, found ? std::string() : error.text());
  const SyncError& e = found ? *found : other;
  const std::string_view title = direction == TransferDirection::Send ? kCouldNotSend : kCouldNotReceive;
  const int64_t now_unix = static_cast<int64_t>(context.clock.unix_secs());
  const SyncErrorKind k = e.kind();
  if (ends_pass(k)) return error;
  if (k == SyncErrorKind::Conflict) return ActionOutcome::Stale;
  // On a receive the file is gone from the server, so the plan is out of date. On a send NotFound
  // goes on to the checks below and can be recorded.
  if (k == SyncErrorKind::NotFound && direction == TransferDirection::Receive) return ActionOutcome::Stale;
  // Recorded before the file checks: a change to the local file does not explain a refusal by the
  // server.
  if (k == SyncErrorKind::Forbidden) return record_transfer_failure(pass, rel_path, title, e, now_unix);
  const std::filesystem::path local = pass.local_root / std::filesystem::path(std::string(rel_path));
  // If the file was planned at 100 bytes and now has 120, the failure belongs to an outdated plan
  // and no problem is recorded. Settling tells a file still being written from one that merely
  // changed.
  if (local_file_stat(local) != planned) {
    return is_settling(context, local) ? ActionOutcome::Settling : ActionOutcome::Stale;
  }
  // The null test must come first, as the guard is given the remote by dereference. A touched path
  // gives Stale, again without a problem.
  if (pass.remote != nullptr && pass.guard.touched(*pass.remote, pass.folder, pass.server.device_id, rel_path,
                                                   std::chrono::nanoseconds{0}, context.clock.now_ns())) {
    return ActionOutcome::Stale;
  }
  return record_transfer_failure(pass, rel_path, title, e, now_unix);
}

}  // namespace tarlume
