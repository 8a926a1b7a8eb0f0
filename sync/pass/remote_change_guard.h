// Notices server changes made by other devices while a pass applies its plan: asks the
// change feed at most once per interval and remembers the paths it touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/remote/sync_remote.h"
#include "sync/store/folder_rows.h"

namespace tarlume {

// A feed page this long may hold more; every path then counts as touched.
inline constexpr size_t kGuardPageLimit = 500;

struct RemoteChangeGuard {
  std::vector<std::string> touched_paths;  // relative to the folder; kept for the pass
  uint64_t last_check_ns = 0;              // monotonic
  int64_t cursor = 0;                      // feed position to ask from; only grows
  bool stale = false;                      // once set, every path is touched

  // The guard as the apply step starts: nothing touched, checked now, at the listing.
  static RemoteChangeGuard start(uint64_t now_ns, int64_t listing_seq);

  // Whether the server changed `rel_path` (or a folder above or a path below it) since the
  // plan. Asks the feed first when `min_interval` has passed since the last check (zero:
  // always); a failing question is ignored.
  // Fails: never. Thread: the pass's, one at a time.
  bool touched(const SyncRemote& remote, const FolderRow& folder, std::string_view own_device_id,
               std::string_view rel_path, std::chrono::nanoseconds min_interval, uint64_t now_ns);

  // The feed page's lesson, without asking. Fails: never. Thread: the pass's.
  void learn(const ChangesPage& page, std::string_view trimmed_folder, std::string_view own_device_id);
  // The answer from what is known. Fails: never. Thread: the pass's.
  bool covers(std::string_view rel_path) const;
};

}  // namespace tarlume
