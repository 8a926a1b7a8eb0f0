#include "sync/pass/sync_context.h"

namespace tarlume {

Result<SyncStatusSnapshot> SyncContext::snapshot() {
  SyncStatusSnapshot made;
  {
    std::unique_lock lock(latest_snapshot.lock);
    latest_snapshot.value = made;
  }
  return made;
}

FreeSpaceFn free_space_function() {
  return [](const std::filesystem::path& path) { return free_space_at(path); };
}

}  // namespace tarlume
