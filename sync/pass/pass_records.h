// The records every applied action of a folder pass shares: its outcome, a local file's
// facts and the settle test, the progress state and sink, and the pass's own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/pass/remote_change_guard.h"
#include "sync/pass/remote_path.h"
#include "sync/pass/sync_context.h"
#include "sync/pass/sync_snapshot.h"
#include "sync/remote/sync_remote.h"
#include "sync/remote/sync_report.h"
#include "sync/scan/cancel_flag.h"
#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/state_db.h"

namespace tarlume {

// The answer of one applied action, in this order.
enum class ActionOutcome : uint8_t {
  Stale,        // skipped: the local file or the server path changed since the plan
  Settling,     // skipped: the local file was modified within the settle time
  Done,
  NothingToDo,  // marked synced, gone already, or nothing to receive
  Failed,       // a path problem was recorded
  Cancelled,    // the user cancelled during the transfer; the pass stops applying
};

// A local regular file's size and modification time (Unix seconds; 0 before 1970).
struct LocalStat {
  uint64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const LocalStat&) const = default;
};

// The file's facts without following a link; none for a folder, a link, another kind,
// a missing path or any error. Fails: never. Thread: any.
std::optional<LocalStat> local_file_stat(const std::filesystem::path& path);

// 0 <= now - mtime < settle, in whole seconds. Fails: never. Thread: any.
bool mtime_is_settling(int64_t mtime, std::chrono::seconds settle, int64_t now_unix);

// mtime_is_settling of the file's time against the context's settle time and clock; false
// when the path is no regular file. Fails: never. Thread: any.
bool is_settling(const SyncContext& context, const std::filesystem::path& path);

// Where a pass's progress records go (the desktop's sink). Thread: the pass's.
using ProgressSink = std::function<void(const SyncProgress&)>;

// The progress of one pass, set up before its actions.
struct ProgressState {
  std::optional<ProgressStep> step;
  std::optional<std::string> route;
  uint64_t speed_sample_ns = 0;     // monotonic; starts as the apply step begins
  uint64_t speed_sample_bytes = 0;  // bytes_done at the sample
  SyncContext* context = nullptr;   // outlives the pass; stores the folder's progress
  ProgressSink sink;
  std::string server_id;
  std::string folder_id;
  uint64_t files_total = 0;  // ordered actions
  uint64_t files_done = 0;
  uint64_t bytes_total = 0;
  uint64_t bytes_done = 0;  // advanced by each finished transfer
  uint64_t speed = 0;       // bytes per second, last computed
  std::optional<std::string> direction;  // "send" or "receive"
};

// The state of one pass, handed mutable to every applied action and its transfers.
// The remote and the connection outlive the pass.
struct PassState {
  std::optional<uint64_t> upload_limit_bps;
  std::optional<uint64_t> download_limit_bps;
  std::optional<LocalStat> planned_stat;       // of the current action
  std::optional<std::string> server_version;   // of the current action's path
  RemoteChangeGuard guard;
  std::string budget_period;                   // the monthly budget's period key
  std::vector<std::string> deleted_remote_folders;
  std::vector<SyncReportEvent> report_events;
  uint64_t files_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t files_received = 0;
  uint64_t bytes_received = 0;
  ProgressState progress;
  const SyncRemote* remote = nullptr;
  StateDb* db = nullptr;
  ServerRow server;
  FolderRow folder;
  std::filesystem::path local_root;
  std::shared_ptr<CancelFlag> cancel;
  int64_t listing_seq = 0;  // the feed position the plan rests on
};

}  // namespace tarlume
