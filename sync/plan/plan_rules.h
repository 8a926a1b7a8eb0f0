// The planner's rule tables: which action one path gets from what its local item, its
// server item and its last synced state look like, under a direction and the first sync.
#pragma once

#include <optional>

#include "sync/plan/sync_plan.h"
#include "sync/store/folder_rows.h"

namespace tarlume {

// One path's three sides as the tables read them. The kinds of an absent side and the
// change flags without both of their sides are not read.
struct PathFacts {
  bool local = false;  // L present
  bool server = false;  // S present
  bool synced = false;  // R present (never on a first sync)
  bool local_dir = false;
  bool server_dir = false;
  bool synced_dir = false;
  bool local_changed = false;   // L changed since R
  bool server_changed = false;  // S changed since R
  bool same_content = false;    // L and S: same kind and size, equal non-empty hashes
};

struct RuleMode {
  SyncDirection direction = SyncDirection::Both;
  bool first_sync = false;
  bool follow_deletions = false;
};

// The action of the path, or none. Fails: never. Thread: any.
std::optional<ActionTag> decide_action(const PathFacts& facts, const RuleMode& mode);

}  // namespace tarlume
