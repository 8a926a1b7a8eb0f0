// Compares every file of a synced folder with the server's copy by content: it lists,
// scans, plans as a pass would (to know what a pass moves anyway), hashes the local
// files whose comparison can decide something, and turns copies that changed without
// being edited into findings (problem rows). It changes no file and writes no synced
// state.
//
//   list_server_tree ─┐
//   scan_local_folder ┼─> build_plan (pending / named paths) ─> per candidate:
//   load_synced_files ┘       classify ─> hash_local_file (4 MiB pieces, one thread)
//                             ─> finding recorded, or the path's old findings deleted
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "sync/pass/check_result.h"
#include "sync/pass/pass_records.h"
#include "sync/remote/sync_remote.h"
#include "sync/scan/cancel_flag.h"
#include "sync/scan/local_scan.h"
#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"

namespace tarlume {

// Bytes read from a file at a time, and between two progress events.
inline constexpr uint64_t kCheckPieceBytes = uint64_t{4} << 20;
// The least time a speed is computed over.
inline constexpr uint64_t kCheckSpeedFloorNs = 50'000'000;

inline constexpr std::string_view kCheckPhase = "Checking the files on this computer";
inline constexpr std::string_view kFolderNotHere = "This folder is not on this computer.";

// What the hashing of one check shares between its files.
struct CheckCounters {
  uint64_t files_total = 0;  // candidates
  uint64_t files_done = 0;   // candidates before the one being hashed
  uint64_t bytes_total = 0;  // sizes of the candidates
  uint64_t bytes_done = 0;   // read so far, each finished candidate counted whole
  uint64_t start_ns = 0;     // monotonic; when the candidates were counted
  bool cancelled = false;    // the cancelled mark: a hash stopped for the cancel flag
};

struct CheckEnv {
  WaitClock clock = WaitClock::system();  // the speed's time, the findings' time
  // Called just before a file is opened for hashing (a test swaps it for a link there).
  std::function<void(const std::string& rel_path)> before_open;
};

// The lower-case hexadecimal BLAKE3 of the file `entry.rel_path` under `root`, opened
// without following a link at any component below the root, read on this thread in
// kCheckPieceBytes pieces; after each piece `counters.bytes_done` grows and `sink` gets
// one event (kCheckPhase, the path, the counters, speed over at least 0.05 s, the
// remaining seconds when the speed is above 0, cancellable).
// None: the file cannot be opened (a link or something other than a file in its place
// included) or read, or `cancel` was set before the first piece or after one; then
// the cancelled mark is raised. Fails: never. Thread: the caller's; `cancel` from any.
std::optional<std::string> hash_local_file(const std::filesystem::path& root, const LocalEntry& entry,
                                           const CancelFlag& cancel, CheckCounters& counters,
                                           const ProgressSink& sink, const CheckEnv& env = {});

// The check of `folder`, with its own connection to the state.db at `db_path`.
// Fails: kFolderNotHere (before any request) when the local folder is missing;
// "cancelled" (from the listing, the scan or a hash); the listing's SyncError; the
// scan's and the database's errors. Findings recorded before a failure stay.
// Thread: the caller's, blocking; `cancel` may be set from any.
Result<CheckResult> verify_folder_checksums(const std::filesystem::path& db_path, const SyncRemote& remote,
                                            const ServerRow& server, const FolderRow& folder,
                                            const CancelFlag& cancel, const ProgressSink& sink,
                                            const CheckEnv& env = {});

}  // namespace tarlume
