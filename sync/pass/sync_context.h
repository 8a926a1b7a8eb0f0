// The sync engine's process-wide context: where the state database is, the version
// the servers are told, the pass timings, the last status snapshot, the registry of
// cancellable operations, the free-space question, the live folder states, the head
// sequences seen per server, the folders in a full compare, the one clock and the
// carrier of large files. Made once at start-up, shared by every sync thread.
//
// Five locks, never two held at once, none across disk, database or network work:
//   live (mutex) | server_heads (mutex) | full_compare_folders (mutex)
//   operations (readers-writer) | latest_snapshot (readers-writer)
// Cancel flags are shared atomics, read by the running operation without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "engine/sys/osutil.h"
#include "sync/pass/folder_live.h"
#include "sync/pass/sync_snapshot.h"
#include "sync/remote/sync_carrier.h"
#include "sync/scan/cancel_flag.h"

namespace tarlume {

// A map behind a lock of its own.
template <class Lock, class Map>
struct Guarded {
  mutable Lock lock;
  Map map;
};

using FreeSpaceFn = std::function<std::optional<SpaceInfo>(const std::filesystem::path&)>;

// The head sequence last read from a server, and when (monotonic nanoseconds).
struct ServerHead {
  int64_t head_seq = 0;
  uint64_t seen_at_ns = 0;
  bool operator==(const ServerHead&) const = default;
};

struct SyncContext {
  std::filesystem::path state_db_path;  // empty: no sync folder could be used
  std::string client_version;           // the program's version text, sent in reports
  uint64_t full_compare_age = 604'800;  // seconds
  std::chrono::seconds settle_time{3};
  std::chrono::seconds write_settle_delay{2};
  std::chrono::seconds recheck_gap{30};
  std::chrono::seconds retry_delay{300};
  std::chrono::seconds report_gap{300};
  struct {
    mutable std::shared_mutex lock;
    SyncSnapshot value;
  } latest_snapshot;
  // Operation key ("sync:", "check:", "preview:", "move:" + id) -> its cancel flag.
  Guarded<std::shared_mutex, std::map<std::string, std::shared_ptr<CancelFlag>, std::less<>>> operations;
  FreeSpaceFn space_probe;
  Guarded<std::mutex, LiveMap> live;  // by folder id
  Guarded<std::mutex, std::map<std::string, ServerHead, std::less<>>> server_heads;  // by server id
  Guarded<std::mutex, FolderIdSet> full_compare_folders;
  std::shared_ptr<SyncCarrier> carrier;
  // Every "now" of the context: monotonic for the live state, Unix seconds for the snapshot.
  WaitClock clock = WaitClock::system();

  // The registry. Fails: never. Thread: any.
  //
  // A fresh flag (clear) for the key, replacing an earlier entry, whose flag is left as
  // it is.
  std::shared_ptr<CancelFlag> register_operation(std::string_view key);
  // Sets the key's flag; false when the key is not registered.
  bool cancel_operation(std::string_view key) const;
  // Removes the key's entry only while it still holds `flag`: a holder whose key was
  // registered again since cannot remove the newer operation's entry.
  void unregister_operation(std::string_view key, const std::shared_ptr<CancelFlag>& flag);

  // The live state. Every write makes the folder's entry first. Fails: never. Thread: any.
  //
  // A copy; defaults when the folder has none.
  FolderLive folder_live(std::string_view folder_id) const;
  // last_checked := now, then server_heads[server] := (head, now).
  void note_remote_checked(std::string_view server_id, std::string_view folder_id, int64_t head_seq);
  std::optional<ServerHead> server_head(std::string_view server_id) const;
  void raise_since_seq(std::string_view folder_id, int64_t seq);
  void schedule_next_pass(std::string_view folder_id, int64_t seq, uint64_t fingerprint, uint64_t at_ns);
  void schedule_retry(std::string_view folder_id, uint64_t fingerprint, std::chrono::nanoseconds delay);
  void set_waiting(std::string_view folder_id, uint64_t files, uint64_t receive_bytes, uint64_t send_bytes);
  void finish_pass(std::string_view folder_id, const PassFinish& finish);
  // The last posted report: when, and the server's open problems it saw.
  void note_report(std::string_view folder_id, uint64_t at_ns, std::vector<ReportedProblem> problems);
  // No next-pass instant and no unchanged fingerprint: the next pass decides afresh.
  void make_folder_due(std::string_view folder_id);
  void begin_full_compare(std::string_view folder_id);
  void end_full_compare(std::string_view folder_id);

  // The status of all servers and folders, also stored as latest_snapshot.
  // Fails: open_state_db's failure ("open sync state <path>: ..."), a row that does not
  // read. Thread: any (opens its own connection).
  Result<SyncSnapshot> snapshot();
  // A copy of latest_snapshot under its read lock. Fails: never. Thread: any.
  SyncSnapshot latest() const;
  // Keeps a running pass's progress in latest_snapshot: as its server's active progress
  // and, when that server lists the folder, as the folder's; an entry that is not there
  // is not made. Fails: never. Thread: any.
  void store_progress(std::string_view server_id, std::string_view folder_id, const SyncProgress& progress);
};

// A free-space function that asks free_space_at and keeps nothing of its own.
// Fails: never. Thread: any.
FreeSpaceFn free_space_function();

}  // namespace tarlume
