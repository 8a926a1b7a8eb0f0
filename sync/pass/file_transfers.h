// Moves one file of a pass to or from the server: the transfer on a watched thread of
// its own, a received file verified before it is moved into place through folder
// handles that never follow a link, and the pass's progress records.
//
//   pass thread ──spawn──> "tarlume-sync-tx": upload_file / download_file
//        │  every 10 ms: finished? join
//        │  every 100 ms: progress (phase line, bytes done)
//        │  every write_settle_delay: local file as planned? feed (30 s) shows no change?
//        └─ cancel or change: transfer.stop set once; the loop waits for the worker
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/pass/pass_records.h"
#include "sync/pass/sync_context.h"
#include "sync/plan/sync_plan.h"

namespace tarlume {

// The verification's read size.
inline constexpr size_t kVerifyChunk = 4 * 1024 * 1024;

// "<folder>/.<name>.tarlume-new". Fails: never. Thread: any.
std::filesystem::path download_temp_path(const std::filesystem::path& destination);

// Deletes the temporary file with its part file and resume record; errors are ignored.
// Fails: never. Thread: any.
void remove_download_leftovers(const std::filesystem::path& temp);

// Equal ignoring ASCII letter case. Fails: never. Thread: any.
bool is_same_hash(std::string_view a, std::string_view b);

// Recomputes speed (at most once a second) and estimate, stores the record as the
// folder's progress in the context and hands it to the sink. Fails: never.
// Thread: the pass's.
void emit_progress(ProgressState& state, std::string_view phase, std::string_view path, uint64_t bytes_done,
                   uint64_t now_ns);

// Receives the server's file at `rel_path`; with `copy_name` (relative to the root)
// whatever stands at the destination is kept there first. A link or a file in place of
// a folder on the way, or a taken copy name, gives Stale with nothing written.
// Fails: the errors that end the pass (handle_transfer_error's, a worker that cannot
// start, a failed read of the temporary file, SQLite's). Thread: the pass's.
Result<ActionOutcome> run_download(PassState& pass, SyncContext& context, std::string_view rel_path,
                                   const std::optional<LocalStat>& planned, const RemoteEntry& server,
                                   const std::optional<std::string>& copy_name);

// Sends the file at `rel_path`, opened below the root without following a link and
// checked against `planned` (else Stale); the upload reads only that descriptor.
// Fails: as run_download. Thread: the pass's.
Result<ActionOutcome> run_upload(PassState& pass, SyncContext& context, std::string_view rel_path,
                                 const UploadCondition& condition, const LocalStat& planned);

}  // namespace tarlume
