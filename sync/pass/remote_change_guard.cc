/*
 * Turns pages of the server's change feed into a yes-or-no answer for one path. The guard starts
 * at the feed position the plan rests on; each question that is due asks for what follows the
 * cursor, folds the page into the touched paths and the stale flag, and then answers from those.
 * Neither is ever cleared here, so a path once touched stays touched.
 */
#include "sync/pass/remote_change_guard.h"

#include <algorithm>

#include "sync/pass/remote_path.h"

namespace tarlume {

RemoteChangeGuard RemoteChangeGuard::start(uint64_t now_ns, int64_t listing_seq) {
  RemoteChangeGuard g;
  g.last_check_ns = now_ns;
  g.cursor = listing_seq;
  return g;
}

void RemoteChangeGuard::learn(const ChangesPage& page, std::string_view trimmed_folder,
                              std::string_view own_device_id) {
  if (page.changes.size() >= kGuardPageLimit || page.reset_required) stale = true;
  for (const ServerChange& c : page.changes) {
    cursor = std::max(cursor, c.seq);
    // This device's own changes come back in the feed and must not count against its plan; the
    // cursor has already moved past them.
    if (c.actor_device_id && *c.actor_device_id == own_device_id) continue;
    auto take = [&](std::string_view path) {
      std::optional<std::string_view> rel = relative_to_folder(trimmed_folder, path);
      if (!rel || *rel == ".") {
        stale = true;
      } else {
        touched_paths.emplace_back(*rel);
      }
    };
    take(c.path);
    if (c.old_path) take(*c.old_path);
  }
  // A full page may have more behind it, and jumping to the head would skip that rest.
  if (page.changes.size() < kGuardPageLimit) cursor = std::max(cursor, page.head_seq);
}

bool RemoteChangeGuard::covers(std::string_view rel_path) const {
  if (stale) return true;
  for (const std::string& t : touched_paths) {
    if (t == rel_path) return true;
    // The slash test keeps siblings apart: a touched "a/b" covers "a/b/c" and "a", but not "a/bc".
    if (rel_path.size() > t.size() && rel_path.starts_with(t) && rel_path[t.size()] == '/') return true;
    if (t.size() > rel_path.size() && std::string_view(t).starts_with(rel_path) && t[rel_path.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool RemoteChangeGuard::touched(const SyncRemote& remote, const FolderRow& folder, std::string_view own_device_id,
                                std::string_view rel_path, std::chrono::nanoseconds min_interval, uint64_t now_ns) {
  const uint64_t interval = static_cast<uint64_t>(std::max<int64_t>(0, min_interval.count()));
  if (interval == 0 || (now_ns >= last_check_ns && now_ns - last_check_ns >= interval)) {
    // Set before asking, so a failing feed also waits out the interval; the cursor stays, and the
    // next question covers the same stretch.
    last_check_ns = now_ns;
    Result<ChangesPage> page = remote.get_changes(folder.root_id, trim_slashes(folder.remote_path), cursor);
    if (page.ok()) learn(*page, trim_slashes(folder.remote_path), own_device_id);
  }
  return covers(rel_path);
}

}  // namespace tarlume
