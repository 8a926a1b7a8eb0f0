#include "sync/store/activity_rows.h"

namespace tarlume {
namespace {

Status read_activity_columns(const SqlStatement& st, ActivityRow& r) {
  TL_ASSIGN(r.id, st.int64(0));
  TL_ASSIGN(r.server_id, st.text(1));
  TL_ASSIGN(r.folder_id, st.text(2));
  TL_ASSIGN(r.rel_path, st.text(3));
  TL_ASSIGN(r.action, st.text(4));
  TL_ASSIGN(r.bytes, st.int64(5));
  TL_ASSIGN(r.detail, st.opt_text(6));
  TL_ASSIGN(r.at_unix, st.int64(7));
  return {};
}

}  // namespace

Result<std::optional<ActivityRow>> read_activity_row(SqlStatement& st) {
  TL_ASSIGN(const bool row, st.step());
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
