// The activity log as rows of activity: the record and the readers of the queries the
// desktop runs itself (writing a row is the transfers' add_activity).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/store/sql_db.h"

namespace tarlume {

// One row of activity. The action ("sent", "received", "deleted", "failed",
// "conflict") is read back unchecked.
struct ActivityRow {
  int64_t id = 0;  // newest rows have the largest ids
  std::string server_id;
  std::string folder_id;
  std::string rel_path;
  std::string action;
  int64_t bytes = 0;
  std::optional<std::string> detail;
  int64_t at_unix = 0;

  bool operator==(const ActivityRow&) const = default;
};

// The columns an activity query selects, in the order read_activity_row reads them.
inline constexpr std::string_view kActivityColumns =
    "SELECT id, server_id, folder_id, rel_path, action, bytes, detail, at_unix ";

// The next row of a query of kActivityColumns, or none at its end.
// Fails: SQLite's error; naming the row and its column ("activity row 9: bytes is text,
// expected integer"). Thread: the statement's.
Result<std::optional<ActivityRow>> read_activity_row(SqlStatement& st);
// Every row of the query in its order, stopping at the first failure.
// Fails: as read_activity_row. Thread: the statement's.
Result<std::vector<ActivityRow>> collect_activity_rows(SqlStatement& st);

}  // namespace tarlume
