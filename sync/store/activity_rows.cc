/*
 * Decodes the result of an activity query, one row per call or all rows at once. Both ways share
 * one column reader, so a row reads the same through either.
 */
#include "sync/store/activity_rows.h"

namespace tarlume {
namespace {

// The numbers are positions in kActivityColumns, so the two change together.
Status read_activity_columns(const SqlStatement& st, ActivityRow& r) {
  TL_TRY(st.read(0, r.id));
  TL_TRY(st.read(1, r.server_id));
  TL_TRY(st.read(2, r.folder_id));
  TL_TRY(st.read(3, r.rel_path));
  TL_TRY(st.read(4, r.action));
  TL_TRY(st.read(5, r.bytes));
  TL_TRY(st.read(6, r.detail));
  TL_TRY(st.read(7, r.at_unix));
  return {};
}

}  // namespace

Result<std::optional<ActivityRow>> read_activity_row(SqlStatement& st) {
  TL_ASSIGN(const bool row, st.step());
  // The end of the query is a success without a row, distinct from a failed step.
  if (!row) return std::optional<ActivityRow>();
  ActivityRow r;
  if (Status read = read_activity_columns(st, r); !read.ok()) {
    return std::move(read).error().context(st.row_label("activity", {0}));
  }
  return std::optional<ActivityRow>(std::move(r));
}

Result<std::vector<ActivityRow>> collect_activity_rows(SqlStatement& st) {
  return collect_rows<ActivityRow>(st, "activity", {0}, read_activity_columns);
}

}  // namespace tarlume
