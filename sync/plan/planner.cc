// The planner: a pure three-way comparison of the local scan, the server listing and the
// last synced state that decides what one folder pass does, path by path.
#include "sync/plan/planner.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unicode_case.h"
#include "sync/plan/plan_rules.h"
#include "sync/plan/safety_stop.h"
#include "sync/scan/path_rules.h"

namespace tarlume {

namespace {

constexpr std::string_view kSymlinkMessage = "Symbolic links are skipped for safety.";
// The scan's stand-in for bytes that are not UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Paths that differ only in ASCII letter case hash and compare alike, so the case
// check keeps no folded copies.
struct FoldedHash {
  size_t operator()(std::string_view s) const {
    uint64_t h = 1469598103934665603u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(fold(c))) * 1099511628211u;
    return static_cast<size_t>(h);
  }
};
struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const { return equals_ascii_nocase(a, b); }
};

using PathSet = std::unordered_set<std::string_view>;

bool hashes_equal(const std::string& a, const std::string& b) { return equals_ascii_nocase(a, b); }

bool local_changed(const LocalEntry& l, const SyncedFileRow& r) {
  if (l.is_dir != r.is_dir) return true;
  if (l.is_dir) return false;
  if (l.blake3 && r.blake3) return !hashes_equal(*l.blake3, *r.blake3);
  return !(static_cast<uint64_t>(l.size) == static_cast<uint64_t>(r.size) &&
           static_cast<int64_t>(l.mtime) == static_cast<int64_t>(r.local_mtime));
}

bool server_changed(const RemoteEntry& s, const SyncedFileRow& r) {
  if (s.is_dir != r.is_dir) return true;
  if (s.is_dir) return false;
  if (s.blake3 && r.blake3) return !hashes_equal(*s.blake3, *r.blake3);
  if (s.version && r.remote_version) return *s.version != *r.remote_version;
  return s.size != static_cast<uint64_t>(r.size);
}

bool same_content(const LocalEntry& l, const RemoteEntry& s) {
  return l.is_dir == s.is_dir && static_cast<uint64_t>(l.size) == s.size && l.blake3 && s.blake3 &&
         !l.blake3->empty() && !s.blake3->empty() && hashes_equal(*l.blake3, *s.blake3);
}

// The component of a name the scan could not read as UTF-8: the first one holding the
// stand-in character, else the last.
std::string_view unreadable_component(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.find(kReplacement) != std::string_view::npos || end == path.size()) return component;
    start = end + 1;
  }
}

// Whether `path` or a folder above it is in `set`.
bool at_or_below(const PathSet& set, std::string_view path) {
  if (set.empty()) return false;
  if (set.contains(path)) return true;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (set.contains(path.substr(0, slash))) return true;
  }
  return false;
}

// Sorts by path, keeping the later of two entries with the same path.
void index_by_path(std::vector<const LocalEntry*>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const LocalEntry* a, const LocalEntry* b) { return a->rel_path < b->rel_path; });
  size_t out = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1]->rel_path == items[i]->rel_path) continue;
    items[out++] = items[i];
  }
  items.resize(out);
}

SyncAction make_action(ActionTag tag, std::string_view path, const LocalEntry* l, const RemoteEntry* s,
                       const PlanInput& input) {
  SyncAction action;
  action.rel_path = std::string(path);
  const bool local_dir = l != nullptr && l->is_dir;
  const bool server_dir = s != nullptr && s->is_dir;
  const uint64_t server_size = s != nullptr && !s->is_dir ? s->size : 0;
  switch (tag) {
    case ActionTag::Send:
      action.kind = plan_action::Send{s != nullptr ? s->version : std::nullopt, s == nullptr};
      action.is_dir = local_dir;
      action.size = local_dir ? 0 : static_cast<uint64_t>(l->size);
      break;
    case ActionTag::Receive:
      action.kind = plan_action::Receive{};
      action.is_dir = server_dir;
      action.size = server_size;
      break;
    case ActionTag::MakeRemoteFolder:
      action.kind = plan_action::MakeRemoteFolder{};
      action.is_dir = local_dir;
      break;
    case ActionTag::MakeLocalFolder:
      action.kind = plan_action::MakeLocalFolder{};
      action.is_dir = server_dir;
      break;
    case ActionTag::DeleteRemote:
      action.kind = plan_action::DeleteRemote{s->version};
      action.is_dir = server_dir;
      break;
    case ActionTag::DeleteLocal:
      action.kind = plan_action::DeleteLocal{};
      action.is_dir = local_dir;
      break;
    case ActionTag::KeepBoth:
      action.kind = plan_action::KeepBoth{conflict_copy_name(path, input.device_name, input.conflict_stamp)};
      action.is_dir = server_dir;
      action.size = server_size;
      break;
    case ActionTag::MarkSynced:
      action.kind = plan_action::MarkSynced{};
      action.is_dir = local_dir;
      break;
  }
  return action;
}

// The proper ancestors of `path` (a and a/b for a/b/c) that are in `candidates` go
// into `kept`.
void keep_ancestors(std::string_view path, const PathSet& candidates, PathSet& kept) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string_view folder = path.substr(0, slash);
    if (candidates.contains(folder)) kept.insert(folder);
  }
}

// Folders that still hold something are not deleted: with both directions the side that
// deleted them gets them back, otherwise the deletion is dropped.
void keep_folders_in_use(std::vector<SyncAction>& actions, const PlanInput& input) {
  PathSet delete_local, delete_remote, local_folders, remote_folders;
  for (const SyncAction& a : actions) {
    if (a.tag() == ActionTag::DeleteLocal) {
      delete_local.insert(a.rel_path);
      if (a.is_dir) local_folders.insert(a.rel_path);
    } else if (a.tag() == ActionTag::DeleteRemote) {
      delete_remote.insert(a.rel_path);
      if (a.is_dir) remote_folders.insert(a.rel_path);
    }
  }
  if (local_folders.empty() && remote_folders.empty()) return;
  PathSet local_kept, remote_kept;
  if (!local_folders.empty()) {
    for (const LocalEntry& e : input.local_entries) {
      if (delete_local.contains(e.rel_path) || is_disposable_name(e.rel_path)) continue;
      keep_ancestors(e.rel_path, local_folders, local_kept);
    }
  }
  if (!remote_folders.empty()) {
    for (const RemoteEntry& e : input.remote_entries) {
      if (delete_remote.contains(e.path) || is_disposable_name(e.path)) continue;
      keep_ancestors(e.path, remote_folders, remote_kept);
    }
  }
  const bool both = input.direction == SyncDirection::Both;
  size_t out = 0;
  for (size_t i = 0; i < actions.size(); ++i) {
    SyncAction& a = actions[i];
    if (a.is_dir && a.tag() == ActionTag::DeleteLocal && local_kept.contains(a.rel_path)) {
      if (!both) continue;
      a.kind = plan_action::MakeRemoteFolder{};
    } else if (a.is_dir && a.tag() == ActionTag::DeleteRemote && remote_kept.contains(a.rel_path)) {
      if (!both) continue;
      a.kind = plan_action::MakeLocalFolder{};
    }
    if (out != i) actions[out] = std::move(a);
    ++out;
  }
  actions.resize(out);
}

bool is_deletion(const SyncAction& a) {
  return a.tag() == ActionTag::DeleteLocal || a.tag() == ActionTag::DeleteRemote;
}

}  // namespace

SyncPlan build_plan(const PlanInput& input) {
  SyncPlan plan;

  // Local side. Links and unreadable names hold their paths, and all beneath, out of
  // the plan: leaving them out alone would read as a deletion here.
  std::vector<const LocalEntry*> locals;
  locals.reserve(input.local_entries.size());
  PathSet held, ignored_here;
  const IgnoreRules ignore(input.ignore_patterns);
  for (const LocalEntry& e : input.local_entries) {
    if (ignore.matches(e.rel_path)) {
      ignored_here.insert(e.rel_path);
      continue;
    }
    if (e.is_symlink) {
      plan.problems.push_back({e.rel_path, std::string(kSymlinkSkipped), std::string(kSymlinkMessage)});
      held.insert(e.rel_path);
      continue;
    }
    if (e.name_not_utf8) {
      plan.problems.push_back({e.rel_path, std::string(kInvalidFilename),
                               "'" + std::string(unreadable_component(e.rel_path)) +
                                   "' contains a character not allowed on Windows"});
      held.insert(e.rel_path);
      continue;
    }
    if (Status named = check_path_name(e.rel_path); !named.ok()) {
      plan.problems.push_back({e.rel_path, std::string(kInvalidFilename), named.error().text()});
      continue;
    }
    locals.push_back(&e);
  }
  index_by_path(locals);

  // Server side, with the names that differ only by letter case.
  std::unordered_map<std::string_view, std::string_view, FoldedHash, FoldedEqual> by_folded;
  by_folded.reserve(input.remote_entries.size());
  PathSet clashing;
  // The ignore test is the dearest step: the server entries, in path order beside the
  // local ones, take this side's answers (not ignored, a good name) for a path both
  // sides hold.
  const std::span<const RemoteEntry> remote = input.remote_entries;
  std::vector<const RemoteEntry*> by_path(remote.size());
  for (size_t i = 0; i < remote.size(); ++i) by_path[i] = &remote[i];
  std::stable_sort(by_path.begin(), by_path.end(),
                   [](const RemoteEntry* a, const RemoteEntry* b) { return a->path < b->path; });
  enum : uint8_t { kUnknown, kNamedHere, kLeftOut };
  std::vector<uint8_t> seen(remote.size(), kUnknown);
  size_t next_local = 0;
  for (const RemoteEntry* e : by_path) {
    uint8_t& state = seen[static_cast<size_t>(e - remote.data())];
    while (next_local < locals.size() && locals[next_local]->rel_path < e->path) ++next_local;
    if (next_local < locals.size() && locals[next_local]->rel_path == e->path) {
      state = kNamedHere;
    } else if (ignored_here.contains(e->path) || ignore.matches(e->path)) {
      state = kLeftOut;
    }
  }
  for (size_t i = 0; i < remote.size(); ++i) {
    if (seen[i] == kLeftOut) continue;
    const RemoteEntry& e = remote[i];
    if (Status named = seen[i] == kNamedHere ? Status{} : check_path_name(e.path); !named.ok()) {
      plan.problems.push_back({e.path, std::string(kInvalidFilename), named.error().text()});
      seen[i] = kLeftOut;
      continue;
    }
    auto [it, fresh] = by_folded.try_emplace(e.path, e.path);
    if (!fresh) {
      if (it->second != e.path) {
        clashing.insert(it->second);
        clashing.insert(e.path);
        plan.problems.push_back({e.path, std::string(kCaseClash),
                                 "Two files differ only by letter case ('" + std::string(it->second) + "' and '" +
                                     e.path + "'). Rename one on the server."});
      }
      it->second = e.path;
    }
  }
  // In path order already; of two entries with one path the later stands.
  std::vector<const RemoteEntry*> servers;
  servers.reserve(remote.size());
  for (const RemoteEntry* e : by_path) {
    if (seen[static_cast<size_t>(e - remote.data())] == kLeftOut) continue;
    if (!servers.empty() && servers.back()->path == e->path) servers.pop_back();
    servers.push_back(e);
  }

  std::unordered_map<std::string_view, const SyncedFileRow*> synced;
  if (!input.first_sync) {
    synced.reserve(input.synced_rows.size());
    for (const SyncedFileRow& row : input.synced_rows) synced.insert_or_assign(row.rel_path, &row);
  }

  // A path absent on both sides gets nothing under every rule, so the walk over the
  // local and server paths meets every path that can get an action.
  const RuleMode mode{input.direction, input.first_sync, input.follow_deletions};
  size_t li = 0, si = 0;
  while (li < locals.size() || si < servers.size()) {
    const LocalEntry* l = nullptr;
    const RemoteEntry* s = nullptr;
    std::string_view path;
    if (li < locals.size()) {
      l = locals[li];
      path = l->rel_path;
    }
    if (si < servers.size() && (l == nullptr || std::string_view(servers[si]->path) <= path)) {
      s = servers[si];
      if (l != nullptr && std::string_view(s->path) != path) l = nullptr;
      path = s->path;
    }
    if (l != nullptr) ++li;
    if (s != nullptr) ++si;
    if (clashing.contains(path) || at_or_below(held, path)) continue;

    const SyncedFileRow* r = nullptr;
    if (!synced.empty()) {
      const auto it = synced.find(path);
      if (it != synced.end()) r = it->second;
    }
    PathFacts facts;
    facts.local = l != nullptr;
    facts.server = s != nullptr;
    facts.synced = r != nullptr;
    facts.local_dir = l != nullptr && l->is_dir;
    facts.server_dir = s != nullptr && s->is_dir;
    facts.synced_dir = r != nullptr && r->is_dir;
    facts.local_changed = l != nullptr && r != nullptr && local_changed(*l, *r);
    facts.server_changed = s != nullptr && r != nullptr && server_changed(*s, *r);
    facts.same_content = l != nullptr && s != nullptr && same_content(*l, *s);
    if (const auto tag = decide_action(facts, mode)) plan.actions.push_back(make_action(*tag, path, l, s, input));
  }

  if (std::any_of(plan.actions.begin(), plan.actions.end(), is_deletion)) keep_folders_in_use(plan.actions, input);

  if (!input.first_sync && !input.allow_deletions) {
    const auto synced_files = static_cast<uint64_t>(std::count_if(
        input.synced_rows.begin(), input.synced_rows.end(), [](const SyncedFileRow& row) { return !row.is_dir; }));
    plan.safety_stop = safety_stop_verdict(plan.actions, synced_files, input.local_entries.empty());
    if (plan.safety_stop) std::erase_if(plan.actions, is_deletion);
  }
  return plan;
}

}  // namespace tarlume
