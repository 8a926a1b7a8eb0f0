// The planner: a pure three-way comparison of the local scan, the server listing and the
// last synced state that decides what one folder pass does, path by path.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sync/plan/sync_plan.h"
#include "sync/scan/local_scan.h"
#include "sync/store/folder_rows.h"
#include "sync/store/synced_files.h"

namespace tarlume {

// Borrowed from the caller for the call; nothing of it is kept.
struct PlanInput {
  std::string_view device_name;     // names conflict copies
  std::string_view conflict_stamp;  // one stamp for every conflict copy of the plan
  std::span<const std::string> ignore_patterns;
  std::span<const LocalEntry> local_entries;  // with blake3 for the files the pass hashed
  std::span<const RemoteEntry> remote_entries;
  std::span<const SyncedFileRow> synced_rows;
  SyncDirection direction = SyncDirection::Both;
  bool follow_deletions = false;
  bool first_sync = false;       // the synced rows are not read at all
  bool allow_deletions = false;  // the user let this pass's deletions go ahead
};

// The plan: at most one action per path in byte order of the paths, the names that
// cannot be synced, and the safety stop's verdict (then without any deletion). A local
// link, or a local name that is not UTF-8, holds its path and every path beneath it
// out of the plan on both sides, so that the server's copy is neither deleted nor
// written through the link.
// Fails: never; every difficulty is a problem or no action. Thread: any.
SyncPlan build_plan(const PlanInput& input);

}  // namespace tarlume
