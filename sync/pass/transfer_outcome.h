// Writes down what became of one transfer: a failure as a path problem with its activity
// row and report event, a success as cleared problems, activity, monthly usage, counters
// and a report event, a kept conflict copy; and decides for a failed server call whether
// the pass ends, the path is skipped or a problem is recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "sync/pass/pass_records.h"
#include "sync/pass/sync_context.h"
#include "sync/remote/sync_error.h"
#include "sync/store/problem_rows.h"
#include "sync/store/state_db.h"

namespace tarlume {

enum class TransferDirection : uint8_t { Send, Receive };

inline constexpr std::string_view kCouldNotSend = "Could not send this file";
inline constexpr std::string_view kCouldNotReceive = "Could not receive this file";

// The problem kind and the user's sentence for a failure of that kind.
struct TransferFailureText {
  ProblemKind kind = ProblemKind::TransferFailed;
  std::string_view detail;
};
// Fails: never. Thread: any.
TransferFailureText transfer_failure_text(SyncErrorKind kind);

// The failure's meta: {"mtime","raw","size","version"} from the pass's current action
// and the error's text. Fails: never. Thread: any.
std::string transfer_failure_meta(const PassState& pass, const SyncError& error);

// Deletes the path's problems of the transfer kinds (all of them, or all but `keep_id`);
// other kinds stay. Fails: SQLite's error. Thread: the connection's.
Status clear_path_problems(StateDb& db, std::string_view folder_id, std::string_view rel_path);
Status clear_other_path_problems(StateDb& db, std::string_view folder_id, std::string_view rel_path,
                                 int64_t keep_id);

// Appends one activity row. Fails: SQLite's error. Thread: the connection's.
Status add_activity(StateDb& db, std::string_view server_id, std::string_view folder_id, std::string_view rel_path,
                    std::string_view action, uint64_t bytes, std::optional<std::string_view> detail,
                    int64_t at_unix);

// Records the failure as the path's one transfer problem, a "failed" activity and a
// "failed" report event; answers Failed. Fails: SQLite's error. Thread: the pass's.
Result<ActionOutcome> record_transfer_failure(PassState& pass, std::string_view rel_path, std::string_view title,
                                              const SyncError& error, int64_t now_unix);

// A file-system failure as a SyncError (DiskFull for no space or quota, Denied for a
// refused access, else Other), recorded at once. Fails: SQLite's error. Thread: the pass's.
Result<ActionOutcome> record_local_failure(PassState& pass, std::string_view rel_path, std::string_view title,
                                           const Error& fs_error, int64_t now_unix);

// A sent or received file: its problems cleared, its activity, the month's usage (whose
// failure is ignored), the counters, a report event and the progress's bytes done.
// Fails: SQLite's error of the clear or the activity. Thread: the pass's.
Status record_transfer_done(PassState& pass, std::string_view rel_path, std::string_view server_path,
                            std::string_view action, uint64_t bytes, std::optional<std::string_view> checksum,
                            int64_t now_unix);

// The "conflict" problem naming the copy and its activity row.
// Fails: SQLite's error. Thread: the pass's.
Status record_conflict_copy(PassState& pass, std::string_view rel_path, std::string_view copy_name, uint64_t bytes,
                            int64_t now_unix);

// For a failed upload, download or server folder operation: the error back (the pass
// ends: Revoked, TokenReplaced, Expired, UpgradeRequired, Unreachable), Stale for a
// Conflict (and a NotFound when receiving), a problem at once for Forbidden; otherwise a
// problem only when the local file is as planned and the feed shows no change of the
// path, else Settling or Stale. A failure whose root is no SyncError counts as Other.
// Fails: the error itself, or SQLite's. Thread: the pass's.
Result<ActionOutcome> handle_transfer_error(PassState& pass, const SyncContext& context, std::string_view rel_path,
                                            const std::optional<LocalStat>& planned, const Error& error,
                                            TransferDirection direction);

}  // namespace tarlume
