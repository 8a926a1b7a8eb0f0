// A plan's problems in state.db: the name problems recorded and kept in step with the
// plan, and the safety stop's problem.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/plan/sync_plan.h"
#include "sync/store/problem_rows.h"
#include "sync/store/state_db.h"

namespace tarlume {

using ProblemPaths = std::set<std::string, std::less<>>;

// The stored kind of a plan problem's kind text; a text it does not know counts as
// invalid_filename. Fails: never. Thread: any.
ProblemKind name_problem_kind(std::string_view kind);

// Records each of `problems`, in order, as a row of the folder: the path as its path and
// title, the message as its detail, meta "{}". A problem that cannot be recorded is
// passed over. Fails: never. Thread: the connection's.
void record_name_problems(StateDb& db, std::string_view server_id, std::string_view folder_id,
                          std::span<const PlanProblem> problems, int64_t now_unix);

// The paths of `problems`, whatever their kinds. Fails: never. Thread: any.
ProblemPaths name_problem_paths(std::span<const PlanProblem> problems);

// Deletes the folder's stored name problems (invalid_filename, case_clash,
// symlink_skipped) whose path is not in `paths`, rows without a path included; rows of
// other kinds are never touched.
// Fails: the first SQLite error; rows deleted before it stay deleted. Thread: the
// connection's.
Status sync_name_problems(StateDb& db, std::string_view folder_id, const ProblemPaths& paths);

// Records the folder's safety_stop problem for the stopped plan's `preview` (one row
// while the stop lasts, refreshed each time; a dismissed one stays dismissed) and
// answers its id. Fails: SQLite's error. Thread: the connection's.
Result<int64_t> record_safety_stop(StateDb& db, std::string_view server_id, std::string_view folder_id,
                                   const SafetyStopPreview& preview, int64_t now_unix);

}  // namespace tarlume
