/*
 * Turns a folder's planned actions into a run order, decides which of them a pass leaves out, and
 * adds up their bytes. Everything works on positions into one unchanged action list, so that list
 * must stay as it was when the positions were made. The set-aside map feeds the hold-back test,
 * which collects outdated problem ids in its context, and those are deleted from the database in a
 * separate step afterwards.
 */
#include "sync/pass/action_order.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include "base/json.h"

namespace tarlume {

namespace {

size_t component_count(std::string_view path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1; }

bool is_set_aside_kind(ProblemKind kind) {
  return kind == ProblemKind::DamagedHere || kind == ProblemKind::DamagedOnServer || kind == ProblemKind::Different;
}

// A non-negative integer of the JSON value; a fraction or a negative is none.
std::optional<uint64_t> whole_u64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Value::Kind::Unsigned) return v->as_u64();
  // A failed conversion becomes -1 and fails the test, so the dereference below has a value.
  if (v->kind() == json::Value::Kind::Signed && v->as_i64().value_or(-1) >= 0) {
    return static_cast<uint64_t>(*v->as_i64());
  }
  return std::nullopt;
}

// An integer of the signed 64-bit range; a fraction is none.
std::optional<int64_t> whole_i64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Value::Kind::Unsigned || v->kind() == json::Value::Kind::Signed) return v->as_i64();
  return std::nullopt;
}

}  // namespace

std::vector<size_t> order_actions(std::span<const SyncAction> actions, const FolderRow& folder) {
  std::vector<ActionSortRecord> records;
  records.reserve(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    const SyncAction& a = actions[i];
    records.push_back(ActionSortRecord{folder.id, a.rel_path, a.size, i, a.tag() == ActionTag::Send, folder.priority});
  }
  // All records carry the same folder's priority, so size decides, then plan position: sizes 5, 0,
  // 5 run as positions 1, 0, 2.
  std::stable_sort(records.begin(), records.end(), [](const ActionSortRecord& x, const ActionSortRecord& y) {
    if (x.priority != y.priority) return x.priority < y.priority;
    if (x.size != y.size) return x.size < y.size;
    return x.index < y.index;
  });
  std::vector<size_t> out;
  std::vector<size_t> folder_deletions;
  out.reserve(actions.size());
  for (const ActionSortRecord& r : records) {
    const SyncAction& a = actions[r.index];
    if (a.tag() == ActionTag::DeleteLocal && a.is_dir) {
      folder_deletions.push_back(r.index);
    } else {
      out.push_back(r.index);
    }
  }
  // A folder must go after the folders inside it: "a/b/c" (3 components) comes before "a/b" (2)
  // and "a" (1). Equal depths keep the order of the first sort.
  std::stable_sort(folder_deletions.begin(), folder_deletions.end(), [&](size_t x, size_t y) {
    return component_count(actions[x].rel_path) > component_count(actions[y].rel_path);
  });
  out.insert(out.end(), folder_deletions.begin(), folder_deletions.end());
  return out;
}

std::unordered_map<std::string_view, const ProblemRow*> set_aside_problems(std::span<const ProblemRow> problems,
                                                                           std::string_view folder_id) {
  // Keys and values point into `problems`, which must outlive the map.
  std::unordered_map<std::string_view, const ProblemRow*> out;
  for (const ProblemRow& p : problems) {
    if (!p.rel_path || p.folder_id != folder_id) continue;
    if (!p.dismissed_unix && !is_set_aside_kind(p.kind)) continue;
    // Overwriting lets the last row for a path win.
    out.insert_or_assign(*p.rel_path, &p);
  }
  return out;
}

bool hold_back(HoldBackContext& context, size_t position) {
  assert(position < context.actions.size());
  const SyncAction& action = context.actions[position];
  const auto found = context.set_aside.find(action.rel_path);
  if (found == context.set_aside.end()) return true;
  const ProblemRow& problem = *found->second;
  // An undismissed problem holds its action back unless a retry time is set, whatever that time
  // is.
  if (!problem.dismissed_unix) return problem.retry_unix.has_value();

  Result<json::Value> parsed = json::parse(problem.meta_json);
  // Unreadable or non-object metadata acts as an empty record, which matches only a path with no
  // local file and no server version.
  const json::Value meta = parsed.ok() && parsed->as_object() != nullptr ? std::move(*parsed) : json::Value(json::Value::Object{});
  const LocalEntry* local = nullptr;
  if (auto it = context.local.find(action.rel_path); it != context.local.end()) {
    // A folder or symlink counts as no local file.
    if (!it->second->is_dir && !it->second->is_symlink) local = it->second;
  }
  const std::optional<std::string>* version = nullptr;
  if (auto it = context.server.find(action.rel_path); it != context.server.end()) version = &it->second->version;

  const std::optional<uint64_t> size = whole_u64(meta.find("size"));
  const std::optional<int64_t> mtime = whole_i64(meta.find("mtime"));
  const json::Value* v = meta.find("version");
  const std::string* meta_version = v == nullptr ? nullptr : v->as_string();

  // Absence must match too: without a local file, the record must hold no size. The time and
  // version tests follow the same rule.
  const bool size_same = local != nullptr ? size == local->size : !size.has_value();
  const bool mtime_same = local != nullptr ? mtime == local->mtime : !mtime.has_value();
  const bool version_same =
      version != nullptr && version->has_value() ? meta_version != nullptr && *meta_version == **version : meta_version == nullptr;
  // The dismissal holds only while all three match; one difference, such as size 10 recorded and
  // 12 now, lets the action run.
  if (size_same && mtime_same && version_same) return false;
  context.obsolete.push_back(problem.id);
  return true;
}

Status delete_obsolete_problems(StateDb& db, std::span<const int64_t> ids) {
  // The first failure ends the loop, leaving later ids untried.
  for (int64_t id : ids) TL_TRY(delete_problem(db, id));
  return {};
}

std::pair<uint64_t, uint64_t> waiting_bytes(std::span<const size_t> positions, std::span<const SyncAction> actions) {
  uint64_t receive = 0;
  uint64_t send = 0;
  for (size_t p : positions) {
    const SyncAction& a = actions[p];
    switch (a.tag()) {
      case ActionTag::Receive:
      case ActionTag::KeepBoth:
        receive += a.size;
        break;
      case ActionTag::Send:
        send += a.size;
        break;
      default:
        break;
    }
  }
  return {receive, send};
}

// Counts deletions too, unlike waiting_bytes: Receive 10, Send 5 and DeleteLocal 7 give 22 here,
// but (10, 5) there.
uint64_t total_bytes(std::span<const size_t> positions, std::span<const SyncAction> actions) {
  uint64_t total = 0;
  for (size_t p : positions) total += actions[p].size;
  return total;
}

}  // namespace tarlume
