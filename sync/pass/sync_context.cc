/*
 * Keeps the state that passes and their observers share: cancel flags by operation, a live record
 * per folder, the last known head per server, the folders under full comparison and the latest
 * snapshot. Each group has its own lock, and no method here holds two at once, so there is no lock
 * order to keep. Readers get copies. A snapshot joins the live values with rows from the database,
 * and progress records are then written into that stored snapshot between rebuilds.
 */
#include "sync/pass/sync_context.h"

#include <algorithm>

#include "sync/store/state_db.h"

namespace tarlume {

namespace {

// Creates the folder's record on first use, so writers need no set-up call. fn runs with the live
// lock held: it should stay short, and the reference it gets must not be kept after it returns.
template <class Fn>
void with_live(SyncContext& c, std::string_view folder_id, Fn&& fn) {
  std::lock_guard lock(c.live.lock);
  auto it = c.live.map.find(folder_id);
  if (it == c.live.map.end()) it = c.live.map.emplace(std::string(folder_id), FolderLive{}).first;
  fn(it->second);
}

}  // namespace

std::shared_ptr<CancelFlag> SyncContext::register_operation(std::string_view key) {
  auto flag = std::make_shared<CancelFlag>(false);
  std::unique_lock lock(operations.lock);
  auto it = operations.map.find(key);
  if (it == operations.map.end()) {
    operations.map.emplace(std::string(key), flag);
  } else {
    // A second registration under the same key takes the place of the first. The earlier holder
    // keeps its flag, but cancelling by key no longer reaches it.
    it->second = flag;
  }
  return flag;
}

bool SyncContext::cancel_operation(std::string_view key) const {
  // A shared lock is enough: the map is not changed, and the flag itself is atomic. The result
  // tells that the key was registered, not that the operation has stopped.
  std::shared_lock lock(operations.lock);
  auto it = operations.map.find(key);
  if (it == operations.map.end()) return false;
  it->second->store(true);
  return true;
}

void SyncContext::unregister_operation(std::string_view key, const std::shared_ptr<CancelFlag>& flag) {
  std::unique_lock lock(operations.lock);
  auto it = operations.map.find(key);
  // The flag is compared so that an operation ending late does not remove the registration of a
  // newer one that took over its key.
  if (it != operations.map.end() && it->second == flag) operations.map.erase(it);
}

FolderLive SyncContext::folder_live(std::string_view folder_id) const {
  std::lock_guard lock(live.lock);
  auto it = live.map.find(folder_id);
  // An unknown folder reads as an empty record and, unlike in the writers, is not added.
  return it == live.map.end() ? FolderLive{} : it->second;
}

void SyncContext::note_remote_checked(std::string_view server_id, std::string_view folder_id, int64_t head_seq) {
  // One clock reading serves both records, so the folder's check time and the server head's time
  // agree. The live lock is released before the other is taken; a reader in between sees the
  // folder updated first.
  const uint64_t now = clock.now_ns();
  with_live(*this, folder_id, [&](FolderLive& l) { l.last_checked_ns = now; });
  std::lock_guard lock(server_heads.lock);
  auto it = server_heads.map.find(server_id);
  if (it == server_heads.map.end()) it = server_heads.map.emplace(std::string(server_id), ServerHead{}).first;
  it->second = ServerHead{head_seq, now};
}

std::optional<ServerHead> SyncContext::server_head(std::string_view server_id) const {
  std::lock_guard lock(server_heads.lock);
  auto it = server_heads.map.find(server_id);
  if (it == server_heads.map.end()) return std::nullopt;
  return it->second;
}

void SyncContext::raise_since_seq(std::string_view folder_id, int64_t seq) {
  with_live(*this, folder_id, [&](FolderLive& l) { l.since_seq = std::max(l.since_seq, seq); });
}

void SyncContext::schedule_next_pass(std::string_view folder_id, int64_t seq, uint64_t fingerprint, uint64_t at_ns) {
  with_live(*this, folder_id, [&](FolderLive& l) {
    // The position only rises, so a call with an older one cannot make the feed repeat changes
    // already passed.
    l.since_seq = std::max(l.since_seq, seq);
    l.waiting_files = 0;
    l.quiet_fingerprint = fingerprint;
    l.next_pass_at_ns = at_ns;
    l.unchanged_fingerprint.reset();
  });
}

void SyncContext::schedule_retry(std::string_view folder_id, uint64_t fingerprint, std::chrono::nanoseconds delay) {
  // A negative delay counts as zero; cast unsigned, it would wrap the sum to a wrong instant. The
  // clock is read before the live lock is taken.
  const uint64_t at = clock.now_ns() + static_cast<uint64_t>(std::max<int64_t>(0, delay.count()));
  with_live(*this, folder_id, [&](FolderLive& l) {
    l.quiet_fingerprint = fingerprint;
    l.next_pass_at_ns = at;
  });
}

void SyncContext::set_waiting(std::string_view folder_id, uint64_t files, uint64_t receive_bytes,
                              uint64_t send_bytes) {
  with_live(*this, folder_id, [&](FolderLive& l) {
    l.waiting_files = files;
    l.waiting_receive_bytes = receive_bytes;
    l.waiting_send_bytes = send_bytes;
  });
}

void SyncContext::finish_pass(std::string_view folder_id, const PassFinish& finish) {
  with_live(*this, folder_id, [&](FolderLive& l) { apply_pass_finish(l, finish); });
}

void SyncContext::note_report(std::string_view folder_id, uint64_t at_ns, std::vector<ReportedProblem> problems) {
  with_live(*this, folder_id, [&](FolderLive& l) {
    l.last_report_ns = at_ns;
    l.reported_problems = std::move(problems);
  });
}

void SyncContext::make_folder_due(std::string_view folder_id) {
  with_live(*this, folder_id, [&](FolderLive& l) {
    // Without an instant there is nothing left to wait for, and without the fingerprint an earlier
    // in-sync result cannot vouch for the folder.
    l.next_pass_at_ns.reset();
    l.unchanged_fingerprint.reset();
  });
}

void SyncContext::begin_full_compare(std::string_view folder_id) {
  std::lock_guard lock(full_compare_folders.lock);
  full_compare_folders.map.emplace(folder_id);
}

void SyncContext::end_full_compare(std::string_view folder_id) {
  std::lock_guard lock(full_compare_folders.lock);
  auto it = full_compare_folders.map.find(folder_id);
  if (it != full_compare_folders.map.end()) full_compare_folders.map.erase(it);
}

// Opens its own connection, so it does not depend on the one a pass is using. A failure on the way
// returns early and leaves the stored snapshot as it was.
Result<SyncSnapshot> SyncContext::snapshot() {
  TL_ASSIGN(StateDb db, open_state_db(state_db_path));
  // Both live groups are copied under their locks and released before the rows are read, so slow
  // database work does not hold up a pass. The copies are therefore slightly older than the rows
  // and may differ from them in what just changed.
  LiveMap live_copy;
  {
    std::lock_guard lock(live.lock);
    live_copy = live.map;
  }
  FolderIdSet compare_copy;
  {
    std::lock_guard lock(full_compare_folders.lock);
    compare_copy = full_compare_folders.map;
  }
  TL_ASSIGN(std::vector<ServerRow> servers, list_servers(db));
  std::vector<ServerRows> rows;
  rows.reserve(servers.size());
  for (ServerRow& server : servers) {
    TL_ASSIGN(std::vector<FolderRow> folders, list_folders(db, server.id));
    TL_ASSIGN(std::vector<ProblemRow> problems, list_problems(db, server.id));
    // The server row is moved last, because both lists above are looked up by its id.
    rows.push_back(ServerRows{std::move(server), std::move(folders), std::move(problems)});
  }
  const SnapshotNow now{clock.now_ns(), static_cast<int64_t>(clock.unix_secs())};
  SyncSnapshot made = build_sync_snapshot(rows, live_copy, compare_copy, now);
  {
    // Building happens outside this lock; readers wait just for the copy. When two calls overlap,
    // the one that stores last wins.
    std::unique_lock lock(latest_snapshot.lock);
    latest_snapshot.value = made;
  }
  return made;
}

SyncSnapshot SyncContext::latest() const {
  std::shared_lock lock(latest_snapshot.lock);
  return latest_snapshot.value;
}

void SyncContext::store_progress(std::string_view server_id, std::string_view folder_id,
                                 const SyncProgress& progress) {
  // Exclusive although it is a small update, since the stored snapshot is changed in place while
  // others may be copying it.
  std::unique_lock lock(latest_snapshot.lock);
  for (ServerStatus& s : latest_snapshot.value.servers) {
    if (s.server_id != server_id) continue;
    // Set before the folder is looked for: a folder not yet in the snapshot still shows as its
    // server's activity. A server not in it leaves everything unchanged.
    s.active_progress = progress;
    for (FolderStatus& f : s.folders) {
      if (f.folder_id == folder_id) f.progress = progress;
    }
    return;
  }
}

FreeSpaceFn free_space_function() {
  // Captures nothing, so the returned function can outlive whoever asked for it.
  return [](const std::filesystem::path& path) { return free_space_at(path); };
}

}  // namespace tarlume
