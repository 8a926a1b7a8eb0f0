// The sync engine's process-wide context: where the state database is, the identity
// the servers see, the pass timings, the last status snapshot, the registry of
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
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/sys/osutil.h"
#include "sync/sync_carrier.h"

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

struct SyncContext {
  std::filesystem::path state_db;  // state.db; empty: no sync folder could be used
  std::string identity;            // the user agent text
  uint64_t full_compare_interval_secs = 604'800;
  std::chrono::seconds settle_time{3};
  std::chrono::seconds receive_wait{2};
  std::chrono::seconds since_full_listing{30};
  std::chrono::seconds next_pass{300};
  std::chrono::seconds report_gap{300};
  struct {
    mutable std::shared_mutex lock;
    SyncStatusSnapshot value;
  } last_snapshot;
  // Operation key -> its cancel flag.
  Guarded<std::shared_mutex, std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>>> operations;
  FreeSpaceFn free_space;
  // The folder engine gives these their entries: live folder states, then two more.
  Guarded<std::mutex, std::map<std::string, std::string, std::less<>>> live_folders;
  Guarded<std::mutex, std::map<std::string, std::string, std::less<>>> second_map;
  Guarded<std::mutex, std::map<std::string, std::string, std::less<>>> third_map;
  std::shared_ptr<SyncCarrier> carrier;

  // The status of all servers and folders, also stored as last_snapshot under its
  // write lock. Fails: not yet (the state database's reading arrives with the engine).
  // Thread: any.
  Result<SyncStatusSnapshot> snapshot();
};

// A free-space function that asks free_space_at and keeps nothing of its own.
// Fails: never. Thread: any.
FreeSpaceFn free_space_function();

}  // namespace tarlume
