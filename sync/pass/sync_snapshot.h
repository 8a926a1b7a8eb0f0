// The status snapshot of every server and folder, built from the stored rows and the
// folders' live state, with the progress record of a running operation and the JSON
// forms the desktop writes them in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "sync/pass/folder_live.h"
#include "sync/store/folder_rows.h"
#include "sync/store/problem_rows.h"
#include "sync/store/server_rows.h"

namespace tarlume {

inline constexpr std::string_view kSyncUpToDate = "up_to_date";
inline constexpr std::string_view kSyncSyncing = "syncing";
inline constexpr std::string_view kSyncProblem = "problem";
inline constexpr std::string_view kSyncPaused = "paused";

// "ok", "attention", "stopped". Fails: never. Thread: any.
std::string_view severity_word(Severity severity);

// A sub-step of a running transfer with its own counter.
struct ProgressStep {
  std::string kind;
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const ProgressStep&) const = default;
};

// The progress record of a running operation.
struct SyncProgress {
  std::string phase;  // a sentence fragment for the user
  std::optional<std::string> active_file;
  uint64_t files_total = 0;
  uint64_t files_done = 0;
  uint64_t bytes_total = 0;
  uint64_t bytes_done = 0;
  uint64_t speed_bps = 0;
  std::optional<uint64_t> eta_secs;
  bool cancellable = false;
  std::optional<std::string> direction;
  std::optional<ProgressStep> step;
  std::optional<std::string> route;
  bool operator==(const SyncProgress&) const = default;
};

struct FolderStatus {
  std::string folder_id;
  std::string label;
  std::string local_path;
  std::string remote_path;
  SyncDirection direction;
  FolderPriority priority = FolderPriority::Normal;
  std::string root_id;
  std::optional<int64_t> last_checked_unix;
  bool paused = false;
  std::string state;
  uint64_t waiting_files = 0;
  uint64_t waiting_bytes = 0;
  uint64_t waiting_receive_bytes = 0;
  uint64_t waiting_send_bytes = 0;
  std::optional<SyncProgress> progress;
  Severity severity = Severity::Ok;
  uint64_t problem_count = 0;
  uint64_t left_out = 0;
  std::optional<std::string> doing;
  std::optional<int64_t> next_try_unix;
  bool operator==(const FolderStatus&) const = default;
};

struct ServerStatus {
  std::string server_id;
  std::string company_name;
  std::string host;
  std::string kind;
  std::string account_email;
  std::optional<std::string> shared_by;
  bool paused = false;
  std::string state;
  std::vector<FolderStatus> folders;  // by label
  uint64_t problem_count = 0;
  std::optional<SyncProgress> active_progress;
  Severity severity = Severity::Ok;
  uint64_t left_out = 0;
  std::optional<std::string> doing;
  bool operator==(const ServerStatus&) const = default;
};

struct SyncSnapshot {
  std::string overall_state = std::string(kSyncUpToDate);
  std::vector<ServerStatus> servers;  // oldest first
  uint64_t total_waiting_files = 0;
  uint64_t total_waiting_bytes = 0;
  uint64_t total_problems = 0;
  uint64_t speed_bps = 0;
  std::optional<uint64_t> eta_secs;
  Severity severity = Severity::Ok;
  uint64_t total_waiting_receive_bytes = 0;
  uint64_t total_waiting_send_bytes = 0;
  bool operator==(const SyncSnapshot&) const = default;
};

using LiveMap = std::map<std::string, FolderLive, std::less<>>;
using FolderIdSet = std::set<std::string, std::less<>>;

// One server's rows as read: the row, its folders by label, its problems newest first.
struct ServerRows {
  ServerRow server;
  std::vector<FolderRow> folders;
  std::vector<ProblemRow> problems;
};

// The moment a snapshot is taken, on both clocks.
struct SnapshotNow {
  uint64_t mono_ns = 0;
  int64_t unix_secs = 0;
};

// The snapshot of the rows and the live state.
// Fails: never. Thread: any.
SyncSnapshot build_sync_snapshot(std::span<const ServerRows> rows, const LiveMap& live,
                                 const FolderIdSet& full_compare, SnapshotNow now);

// The "doing" text of the first room problem (disk_full or quota_full, no path, meta an
// object with non-negative integers under "needed" and "free") among `problems`, in
// their order; none when none qualifies. Fails: never. Thread: any.
std::optional<std::string> room_doing(std::span<const ProblemRow* const> problems);

// The desktop's JSON forms, keys in the bridge's order: an absent active file, eta,
// shared-by, doing, progress or time as null; an absent direction, step or route left out.
void json_write(json::Writer& w, const ProgressStep& step);
void json_write(json::Writer& w, const SyncProgress& progress);
void json_write(json::Writer& w, const FolderStatus& folder);
void json_write(json::Writer& w, const ServerStatus& server);
void json_write(json::Writer& w, const SyncSnapshot& snapshot);

}  // namespace tarlume
