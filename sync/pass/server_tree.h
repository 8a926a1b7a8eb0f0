// The server side of a folder in the engine's form: the whole tree listed page by page,
// the synced rows pruned to those whose path exists on a side, the bytes a former
// download left on disk, and the pass's look-up tables by path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "sync/plan/sync_plan.h"
#include "sync/remote/sync_remote.h"
#include "sync/scan/cancel_flag.h"
#include "sync/scan/local_scan.h"
#include "sync/store/state_db.h"
#include "sync/store/synced_files.h"

namespace tarlume {

// A listing longer than this is refused before memory runs out.
inline constexpr size_t kMaxServerTreeEntries = 10'000'000;

struct ServerTree {
  std::vector<RemoteEntry> entries;  // server order; paths relative to the folder
  int64_t head_seq = 0;              // of the first page
  std::optional<ServerUsage> usage;  // of the first page that has any
  bool operator==(const ServerTree&) const = default;
};

// Every entry below `remote_path` (trimmed of "/"; empty: the whole root), following the
// pages' cursors; the cancel flag is read before the first page and between pages.
// Fails: the first failing page's error unchanged; Other "cancelled"; Other "the server
// repeated its listing cursor" for a cursor sent before in this listing; Other "the
// server listing holds more than <max_entries> entries". Nothing gathered is kept.
// Thread: any; blocks on the remote.
Result<ServerTree> list_server_tree(const SyncRemote& remote, std::string_view root_id, std::string_view remote_path,
                                    const CancelFlag& cancel, size_t max_entries = kMaxServerTreeEntries);

// The synced rows whose path the local scan or the listing holds, in their order; the
// others are deleted in one transaction. Not initialized: every row is kept and none
// deleted.
// Fails: SQLite's error (then no row is deleted). Thread: the connection's.
Result<std::vector<SyncedFileRow>> prune_stale_synced_rows(StateDb& db, std::string_view folder_id, bool initialized,
                                                           std::vector<SyncedFileRow> rows,
                                                           std::span<const LocalEntry> local,
                                                           std::span<const RemoteEntry> server);

// Bytes the hidden part file of `path` holds on disk: the smaller of its size and its
// allocated blocks; none when it is missing, unreadable or not a regular file (a link is
// not followed). Fails: never. Thread: any.
std::optional<uint64_t> bytes_on_disk(const std::filesystem::path& path);

// The pass's tables, keyed by the exact path text; a later duplicate replaces an earlier
// one. They point into the inputs, which must outlive them.
struct PassTables {
  std::unordered_map<std::string_view, const LocalEntry*> local;
  std::unordered_map<std::string_view, const RemoteEntry*> server;
  std::unordered_map<std::string_view, const RemoteEntry*> server_hashed;  // files with a blake3
  std::unordered_map<std::string_view, const SyncedFileRow*> synced;       // empty when not initialized
  std::unordered_set<std::string_view> planned;
};

// Fails: never. Thread: any.
PassTables build_pass_tables(std::span<const LocalEntry> local, std::span<const RemoteEntry> server,
                             std::span<const SyncedFileRow> synced, bool initialized,
                             std::span<const SyncAction> actions);

}  // namespace tarlume
