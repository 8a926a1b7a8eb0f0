// The synced folders as rows of the table folders: the record with its direction and
// priority words, its listing, loading, saving and pause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/store/state_db.h"

namespace tarlume {

// Which way a folder syncs: stored as "both", "send", "receive". A send folder never
// plans receives, a receive folder never sends. Works as an enum in a switch.
class SyncDirection {
 public:
  enum Value : uint8_t { Both, Send, Receive };
  constexpr SyncDirection(Value v = Both) : v_(v) {}  // NOLINT: an enum in all but name
  constexpr operator Value() const { return v_; }

  // "both" and "two_way" give Both, "send" and "send_only" Send, "receive" and
  // "receive_only" Receive; any other word (other letter case too) none.
  // Fails: never. Thread: any.
  static std::optional<SyncDirection> parse(std::string_view word);
  // "both", "send" or "receive". Fails: never. Thread: any.
  std::string_view word() const;

 private:
  Value v_;
};

// In the order folders run (first runs first).
enum class FolderPriority : uint8_t { SendFirst, High, Normal, Low };

// "send_first", "high", "normal", "low". Fails: never. Thread: any.
std::string_view folder_priority_word(FolderPriority p);
// The priority a stored word reads as: the four words as themselves, any other Normal.
// Fails: never. Thread: any.
FolderPriority folder_priority_from_word(std::string_view word);

// One row of folders, fields in the order of its columns (last_full_unix is the folder
// pass's alone and not here).
struct FolderRow {
  std::string id;  // "fld-" ...
  std::string server_id;
  std::string root_id;
  std::string remote_path;
  std::string label;
  std::string local_path;
  SyncDirection direction = SyncDirection::Both;  // a stored word that parses to none: Both
  bool follow_deletions = false;
  FolderPriority priority = FolderPriority::Normal;
  bool paused = false;
  std::vector<std::string> ignore;  // ignore_json; text that is no array of strings: none
  int64_t last_seq = 0;
  std::optional<int64_t> last_checked_unix;
  bool initialized = false;

  bool operator==(const FolderRow&) const = default;
};

// The folders of `server_id`, or of every server, by label ascending (bytes).
// Fails: SQLite's error; a row that does not read, naming it and its column ("folders
// row fld-1: label is null, expected text"); no partial list. Thread: the connection's.
Result<std::vector<FolderRow>> list_folders(StateDb& db, std::optional<std::string_view> server_id = std::nullopt);

// The folder whose id is `id`, or none. Fails: as list_folders. Thread: the connection's.
Result<std::optional<FolderRow>> load_folder(StateDb& db, std::string_view id);

// Inserts the row, or updates label, local_path, direction, follow_deletions, priority,
// paused, ignore_json, last_seq, last_checked_unix and initialized of an existing one
// (which keeps server_id, root_id, remote_path and last_full_unix).
// Fails: SQLite's error (a server_id that names no server: the foreign key's).
// Thread: the connection's.
Status save_folder(StateDb& db, const FolderRow& row);

// An unknown id changes nothing and is no failure. Fails: SQLite's error.
// Thread: the connection's.
Status set_folder_paused(StateDb& db, std::string_view id, bool paused);

}  // namespace tarlume
