// The order in which a pass applies its plan's actions (small first, folders made before
// their contents, folders here deleted last and deepest first), the filter that leaves
// out paths the user set aside, and the byte totals of the ordered positions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/plan/sync_plan.h"
#include "sync/scan/local_scan.h"
#include "sync/store/folder_rows.h"
#include "base/result.h"
#include "sync/store/problem_rows.h"
#include "sync/store/state_db.h"

namespace tarlume {

struct ActionSortRecord {
  std::string_view folder_id;
  std::string_view rel_path;
  uint64_t size = 0;
  uint64_t index = 0;  // position in the plan
  bool is_send = false;
  FolderPriority priority = FolderPriority::Normal;
};

// Positions into `actions` in the order they run (before filtering).
// Fails: never. Thread: any.
std::vector<size_t> order_actions(std::span<const SyncAction> actions, const FolderRow& folder);

// What hold_back reads. The maps point into the pass's inputs, which outlive it.
struct HoldBackContext {
  std::span<const SyncAction> actions;
  // Path -> the set-aside problem kept for it (set_aside_problems).
  std::unordered_map<std::string_view, const ProblemRow*> set_aside;
  std::unordered_map<std::string_view, const LocalEntry*> local;
  std::unordered_map<std::string_view, const RemoteEntry*> server;
  std::vector<int64_t> obsolete;  // problem ids to delete after filtering
};

// The set-aside problems of `folder_id` among `problems` (newest first): those with a path
// that are dismissed or of kind damaged_here, damaged_on_server or different; for a path
// held by several, the last in the list (the oldest). Fails: never. Thread: any.
std::unordered_map<std::string_view, const ProblemRow*> set_aside_problems(std::span<const ProblemRow> problems,
                                                                           std::string_view folder_id);

// True when the action at `position` stays in this pass; a dismissed problem whose file
// has changed since goes on the obsolete list and its action stays.
// Fails: never. Thread: the pass's.
bool hold_back(HoldBackContext& context, size_t position);

// Deletes the obsolete problems one by one, after filtering.
// Fails: the first failing delete's error. Thread: the connection's.
Status delete_obsolete_problems(StateDb& db, std::span<const int64_t> ids);

// (receive bytes, send bytes): Receive and KeepBoth, and Send. Fails: never. Thread: any.
std::pair<uint64_t, uint64_t> waiting_bytes(std::span<const size_t> positions, std::span<const SyncAction> actions);
// The sum of every position's size. Fails: never. Thread: any.
uint64_t total_bytes(std::span<const size_t> positions, std::span<const SyncAction> actions);

}  // namespace tarlume
