// A plan's problems in state.db: the name problems recorded and kept in step with the
// plan, and the safety stop's problem.
#include "sync/plan/plan_problems.h"

#include <optional>
#include <utility>
#include <vector>

#include "sync/plan/safety_stop.h"

namespace tarlume {

// Stores what a plan found wrong as problem rows of its folder and removes the name problems that
// no longer apply. Recording and clearing are separate steps: record_name_problems writes rows,
// while sync_name_problems deletes those whose path is missing from a set such as
// name_problem_paths builds. The safety stop has its own kind, which that cleanup does not select.
ProblemKind name_problem_kind(std::string_view kind) {
  if (kind == kCaseClash) return ProblemKind::CaseClash;
  if (kind == kSymlinkSkipped) return ProblemKind::SymlinkSkipped;
  return ProblemKind::InvalidFilename;
}

void record_name_problems(StateDb& db, std::string_view server_id, std::string_view folder_id,
                          std::span<const PlanProblem> problems, int64_t now_unix) {
  for (const PlanProblem& problem : problems) {
    ProblemRecord record;
    record.server_id = server_id;
    record.folder_id = folder_id;
    record.rel_path = problem.rel_path;
    record.kind = name_problem_kind(problem.kind);
    record.title = problem.rel_path;
    record.detail = problem.message;
    // One problem that does not record must not keep the others from the user.
    (void)record_problem(db, record, now_unix);
  }
}

ProblemPaths name_problem_paths(std::span<const PlanProblem> problems) {
  ProblemPaths paths;
  // A path with two problems enters the set once.
  for (const PlanProblem& problem : problems) paths.insert(problem.rel_path);
  return paths;
}

Status sync_name_problems(StateDb& db, std::string_view folder_id, const ProblemPaths& paths) {
  std::vector<std::pair<int64_t, std::optional<std::string>>> rows;
  {
    // The ids are gathered first and the statement's scope closes before the deletes, because
    // SQLite leaves it undefined whether a running SELECT still sees rows changed under it.
    TL_ASSIGN(SqlStatement st, db.cached("SELECT id, rel_path FROM problems WHERE folder_id = ?1\n"
                                         "               AND kind IN ('invalid_filename', 'case_clash', "
                                         "'symlink_skipped')"));
    TL_TRY(st.bind(1, folder_id));
    while (true) {
      TL_ASSIGN(const bool more, st.step());
      if (!more) break;
      TL_ASSIGN(int64_t id, st.int64(0));
      TL_ASSIGN(std::optional<std::string> path, st.opt_text(1));
      rows.emplace_back(id, std::move(path));
    }
  }
  for (const auto& [id, path] : rows) {
    // Only the path is compared, so a row stays while its path has a problem of whatever kind.
    // With only "a" in the set, a row for "a" stays, and rows for "b" or without a path go.
    if (path && paths.contains(*path)) continue;
    TL_TRY(delete_problem(db, id));
  }
  return {};
}

Result<int64_t> record_safety_stop(StateDb& db, std::string_view server_id, std::string_view folder_id,
                                   const SafetyStopPreview& preview, int64_t now_unix) {
  const std::string detail = safety_stop_detail(preview);
  const std::string meta = build_safety_stop_preview(preview);
  ProblemRecord record;
  record.server_id = server_id;
  record.folder_id = folder_id;
  // No rel_path is set, since the stop concerns the whole folder.
  record.kind = ProblemKind::SafetyStop;
  record.title = kSafetyStopTitle;
  record.detail = detail;
  record.meta_json = meta;
  return record_problem(db, record, now_unix);
}

}  // namespace tarlume
