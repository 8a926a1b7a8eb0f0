// The ongoing move of a folder's local files, at most one row of move_journal per
// folder: written as the move copies, deleted when it ends; nothing reads it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/store/state_db.h"

namespace tarlume {

struct MoveJournalRow {
  std::string folder_id;
  std::string from_path;
  std::string to_path;
  std::string state;  // "copying" while the desktop copies
  uint64_t files_total = 0;
  uint64_t files_done = 0;
  uint64_t bytes_total = 0;
  uint64_t bytes_done = 0;
  int64_t started_unix = 0;
};

// Inserts the row, or updates every column but started_unix (the first start is kept).
// Fails: SQLite's error; a count beyond signed 64 bits: "value of ?N does not fit".
// Thread: the connection's.
Status save_move_journal(StateDb& db, const MoveJournalRow& row);

// Deleting nothing is success. Fails: SQLite's error. Thread: the connection's.
Status delete_move_journal(StateDb& db, std::string_view folder_id);

}  // namespace tarlume
