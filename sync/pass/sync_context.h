// The sync engine's process-wide context: where the state database is, the version
// the servers are told, the pass timings, the last status snapshot, the registry of
// cancellable operations, the free-space question, the live folder states and the
// carrier of large files. Made once at start-up, shared by every sync thread; its own
// locks guard what changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "engine/sys/osutil.h"
#include "sync/remote/sync_carrier.h"

namespace tarlume {

// The overall states a snapshot reports.
inline constexpr std::string_view kSyncUpToDate = "up_to_date";

// The status of every server and folder, as the sync screens draw it.
struct SyncStatusSnapshot {
  std::string overall = std::string(kSyncUpToDate);
  bool operator==(const SyncStatusSnapshot&) const = default;
};

// A map behind a lock of its own.
template <class Lock, class Map>
struct Guarded {
  mutable Lock lock;
  Map map;
};

using FreeSpaceFn = std::function<std::optional<SpaceInfo>(const std::filesystem::path&)>;

// What a folder's last pass learned that is not kept in state.db; the folder engine
// gives it its fields.
struct FolderLive {};

struct SyncContext {
  std::filesystem::path state_db_path;  // empty: no sync folder could be used
  std::string client_version;           // the program's version text, sent in reports
  uint64_t full_compare_age = 604'800;  // seconds
  std::chrono::seconds settle_time{3};
  std::chrono::seconds write_settle_delay{2};
  std::chrono::seconds recheck_gap{30};
  std::chrono::seconds retry_delay{300};
  std::chrono::seconds report_gap{300};
  struct {
    mutable std::shared_mutex lock;
    SyncStatusSnapshot value;
  } latest_snapshot;
  // Operation key -> its cancel flag.
  Guarded<std::shared_mutex, std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>>> operations;
  FreeSpaceFn space_probe;
  Guarded<std::mutex, std::map<int64_t, FolderLive>> live;  // by folder id
  // Server id -> the head sequence last read and when.
  Guarded<std::mutex, std::map<int64_t, std::pair<int64_t, std::chrono::steady_clock::time_point>>> server_heads;
  Guarded<std::mutex, std::set<int64_t>> full_compare_folders;
  std::shared_ptr<SyncCarrier> carrier;

  // The status of all servers and folders, also stored as latest_snapshot under its
  // write lock. Fails: not yet (the state database's reading arrives with the engine).
  // Thread: any.
  Result<SyncStatusSnapshot> snapshot();
};

// A free-space function that asks free_space_at and keeps nothing of its own.
// Fails: never. Thread: any.
FreeSpaceFn free_space_function();

}  // namespace tarlume
