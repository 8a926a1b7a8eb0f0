/*
 * Builds a pass's picture of both sides. The server's pages are gathered into one list of paths
 * relative to the folder, synced rows whose path is on neither side are dropped from the database
 * and from memory, and the results are indexed by path. The order matters: the index holds
 * pointers and text views into the lists, so these must be complete and stay unmoved while the
 * tables are in use.
 */
#include "sync/pass/server_tree.h"

#include <sys/stat.h>

#include <algorithm>

#include "receive/download/ticket_download.h"
#include "sync/pass/remote_path.h"
#include "sync/remote/sync_error.h"
#include "sync/scan/cancel_flag.h"
#include "sync/store/sql_db.h"

namespace tarlume {

Result<ServerTree> list_server_tree(const SyncRemote& remote, std::string_view root_id, std::string_view remote_path,
                                    const CancelFlag& cancel, size_t max_entries) {
  if (cancel.load(std::memory_order_relaxed)) return sync_error(SyncErrorKind::Other, std::string(kCancelled));
  const std::string_view folder = trim_slashes(remote_path);
  ServerTree tree;
  std::unordered_set<std::string> cursors_sent;
  std::optional<std::string> cursor;
  bool first = true;
  for (;;) {
    TL_ASSIGN(ServerListPage page, remote.list_tree_page(root_id, folder, cursor));
    // The first page's position is kept because changes made while later pages load come after it;
    // a later page's position could pass over a change to entries already read.
    if (first) tree.head_seq = page.head_seq;
    first = false;
    if (!tree.usage && page.usage) tree.usage = page.usage;
    for (ServerFileEntry& e : page.entries) {
      std::optional<std::string_view> rel = relative_to_folder(folder, e.path);
      // The folder's own entry and paths outside it have no relative path and do not count towards
      // the limit.
      if (!rel) continue;
      // Tested before adding, so a listing of exactly max_entries passes: with a limit of 3, the
      // fourth entry fails.
      if (tree.entries.size() >= max_entries) {
        return sync_error(SyncErrorKind::Other,
                          "the server listing holds more than " + std::to_string(max_entries) + " entries");
      }
      RemoteEntry r;
      r.path = std::string(*rel);
      r.is_dir = e.kind == "folder";
      r.size = e.size;
      r.modified_unix = e.modified_unix;
      r.version = std::move(e.version);
      r.blake3 = std::move(e.blake3);
      tree.entries.push_back(std::move(r));
    }
    if (!page.next) break;
    if (cancel.load(std::memory_order_relaxed)) return sync_error(SyncErrorKind::Other, std::string(kCancelled));
    // A server that hands out a cursor again would keep the one background thread forever.
    if (!cursors_sent.insert(*page.next).second) {
      return sync_error(SyncErrorKind::Other, "the server repeated its listing cursor");
    }
    cursor = std::move(page.next);
  }
  return tree;
}

Result<std::vector<SyncedFileRow>> prune_stale_synced_rows(StateDb& db, std::string_view folder_id, bool initialized,
                                                           std::vector<SyncedFileRow> rows,
                                                           std::span<const LocalEntry> local,
                                                           std::span<const RemoteEntry> server) {
  // Before the first sync is complete, a path missing from both sides proves nothing about its
  // row.
  if (!initialized) return rows;
  // The views point into the local and server lists, not into the rows, so moving rows further
  // down cannot break them.
  std::unordered_set<std::string_view> present;
  present.reserve(local.size() + server.size());
  for (const LocalEntry& e : local) present.insert(e.rel_path);
  for (const RemoteEntry& e : server) present.insert(e.path);
  std::vector<uint8_t> stale(rows.size());
  size_t stale_count = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    stale[i] = present.contains(rows[i].rel_path) ? 0 : 1;
    stale_count += stale[i];
  }
  if (stale_count == 0) return rows;
  // All or none: a pass that fails half way prunes again next time from the same rows.
  TL_ASSIGN(SqlTransaction tx, SqlTransaction::begin(db, SqlTransaction::Kind::kImmediate));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (stale[i]) TL_TRY(delete_synced_file(db, folder_id, rows[i].rel_path));
  }
  TL_TRY(tx.commit());
  // Memory is changed after the commit, so it never runs ahead of the database. Kept rows slide
  // forward in order: with the middle one of three stale, row 2 moves to slot 1 and the size
  // becomes 2.
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (stale[i]) continue;
    // A row already in its place is left alone; moving it onto itself could empty its strings.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return rows;
}

std::optional<uint64_t> bytes_on_disk(const std::filesystem::path& path) {
  Result<PartPaths> paths = part_and_resume_paths(path);
  if (!paths.ok()) return std::nullopt;
  struct stat st {};
  // Not followed: a link planted in the part file's place would measure any file.
  if (::lstat(paths->part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // st_blocks counts units of 512 bytes. A sparse file of 1,000,000 bytes with 8 blocks gives
  // 4096, not its full length; a 100-byte file with 8 blocks gives 100.
  return std::min(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512);
}

PassTables build_pass_tables(std::span<const LocalEntry> local, std::span<const RemoteEntry> server,
                             std::span<const SyncedFileRow> synced, bool initialized,
                             std::span<const SyncAction> actions) {
  PassTables t;
  t.local.reserve(local.size());
  // For a repeated path the value changes but the key remains a view into the earlier entry, so
  // that entry must stay alive too.
  for (const LocalEntry& e : local) t.local.insert_or_assign(e.rel_path, &e);
  t.server.reserve(server.size());
  for (const RemoteEntry& e : server) {
    t.server.insert_or_assign(e.path, &e);
    if (!e.is_dir && e.blake3) t.server_hashed.insert_or_assign(e.path, &e);
  }
  // The synced table stays empty until then, so look-ups find no earlier agreement between the
  // sides.
  if (initialized) {
    t.synced.reserve(synced.size());
    for (const SyncedFileRow& r : synced) t.synced.insert_or_assign(r.rel_path, &r);
  }
  t.planned.reserve(actions.size());
  for (const SyncAction& a : actions) t.planned.insert(a.rel_path);
  return t;
}

}  // namespace tarlume
