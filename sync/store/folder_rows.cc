/*
 * Maps folder records to and from the table folders, holding direction and priority as words and
 * the ignore list as JSON text. Unknown content in those three columns falls back to a default,
 * while a column that cannot be read fails the whole listing. Loading one folder searches that
 * full listing, so an unreadable row of another folder fails the load too.
 */
#include "sync/store/folder_rows.h"

#include "base/json_fields.h"
#include "base/json_write.h"

namespace tarlume {

// The longer spellings are only read: word() gives the short one, so a folder stored as "two_way"
// goes back as "both" on its next save.
std::optional<SyncDirection> SyncDirection::parse(std::string_view word) {
  if (word == "both" || word == "two_way") return SyncDirection(Both);
  if (word == "send" || word == "send_only") return SyncDirection(Send);
  if (word == "receive" || word == "receive_only") return SyncDirection(Receive);
  return std::nullopt;
}

std::string_view SyncDirection::word() const {
  switch (v_) {
    case Send: return "send";
    case Receive: return "receive";
    // Both shares the return after the switch, which also answers for a value outside the
    // enumeration.
    case Both: break;
  }
  return "both";
}

std::string_view folder_priority_word(FolderPriority p) {
  switch (p) {
    case FolderPriority::SendFirst: return "send_first";
    case FolderPriority::High: return "high";
    case FolderPriority::Low: return "low";
    case FolderPriority::Normal: break;
  }
  return "normal";
}

FolderPriority folder_priority_from_word(std::string_view word) {
  if (word == "send_first") return FolderPriority::SendFirst;
  if (word == "high") return FolderPriority::High;
  if (word == "low") return FolderPriority::Low;
  return FolderPriority::Normal;
}

namespace {

// The positions 0 to 13 here are the numbers in read_folder_columns, so a column put in the middle
// shifts every later one. The closing space keeps the appended FROM a separate word.
constexpr std::string_view kSelect =
    "SELECT id, server_id, root_id, remote_path, label, local_path, direction, follow_deletions, priority, "
    "paused, ignore_json, last_seq, last_checked_unix, initialized ";

Status read_folder_columns(const SqlStatement& st, FolderRow& r) {
  TL_TRY(st.read(0, r.id));
  TL_TRY(st.read(1, r.server_id));
  TL_TRY(st.read(2, r.root_id));
  TL_TRY(st.read(3, r.remote_path));
  TL_TRY(st.read(4, r.label));
  TL_TRY(st.read(5, r.local_path));
  TL_ASSIGN(const std::string_view direction, st.text_view(6));
  // Only the word is forgiven: "Send" with a capital becomes Both, but a failing text_view has
  // already failed the row.
  r.direction = SyncDirection::parse(direction).value_or(SyncDirection::Both);
  TL_TRY(st.read(7, r.follow_deletions));
  TL_ASSIGN(const std::string_view priority, st.text_view(8));
  r.priority = folder_priority_from_word(priority);
  TL_TRY(st.read(9, r.paused));
  TL_ASSIGN(const std::string_view ignore, st.text_view(10));
  // Clearing gives an empty list whatever the failed parse may have left in it.
  if (!json::read(ignore, r.ignore).ok()) r.ignore.clear();
  TL_TRY(st.read(11, r.last_seq));
  TL_TRY(st.read(12, r.last_checked_unix));
  TL_TRY(st.read(13, r.initialized));
  return {};
}

}  // namespace

Result<std::vector<FolderRow>> list_folders(StateDb& db, std::optional<std::string_view> server_id) {
  std::string sql(kSelect);
  sql += server_id ? "FROM folders WHERE server_id = ?1 ORDER BY label ASC" : "FROM folders ORDER BY label ASC";
  TL_ASSIGN(SqlStatement st, db.prepare(sql));
  // Only the filtered text contains ?1, so the bind depends on the same condition as the choice of
  // text.
  if (server_id) TL_TRY(st.bind(1, *server_id));
  return collect_rows<FolderRow>(st, "folders", {0}, read_folder_columns);
}

Result<std::optional<FolderRow>> load_folder(StateDb& db, std::string_view id) {
  TL_ASSIGN(std::vector<FolderRow> rows, list_folders(db));
  for (FolderRow& r : rows) {
    if (r.id == id) return std::optional<FolderRow>(std::move(r));
  }
  return std::optional<FolderRow>();
}

Status save_folder(StateDb& db, const FolderRow& row) {
  const std::string ignore = json::to_text(row.ignore);
  TL_ASSIGN(SqlStatement st, db.prepare(
      "INSERT INTO folders (id, server_id, root_id, remote_path, label, local_path, direction, follow_deletions, "
      "priority, paused, ignore_json, last_seq, last_checked_unix, initialized) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) "
      "ON CONFLICT(id) DO UPDATE SET label = excluded.label, local_path = excluded.local_path, "
      "direction = excluded.direction, follow_deletions = excluded.follow_deletions, "
      "priority = excluded.priority, paused = excluded.paused, ignore_json = excluded.ignore_json, "
      "last_seq = excluded.last_seq, last_checked_unix = excluded.last_checked_unix, "
      "initialized = excluded.initialized"));
  // The order must match ?1 to ?14. Words are stored rather than enum values, so reordering an
  // enumeration leaves saved rows valid.
  TL_TRY(st.bind_all(row.id, row.server_id, row.root_id, row.remote_path, row.label, row.local_path,
                     row.direction.word(), row.follow_deletions, folder_priority_word(row.priority), row.paused,
                     ignore, row.last_seq, row.last_checked_unix, row.initialized));
  return st.run();
}

// Touches the one column, so a caller need not hold a current record; save_folder would also write
// back its last_seq and the other updated fields.
Status set_folder_paused(StateDb& db, std::string_view id, bool paused) {
  TL_ASSIGN(SqlStatement st, db.prepare("UPDATE folders SET paused = ?2 WHERE id = ?1"));
  TL_TRY(st.bind_all(id, paused));
  return st.run();
}

}  // namespace tarlume
