// The two delta preparations of a single file as the worker main takes them, each in a
// unit of its own: the upload's and the download's modules cannot share one unit (they
// each define kSmallestDeltaFile, and the download's WaitClock is not the engine's).
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "desktop/worker_main.h"

namespace tarlume {

// ticket_seed_upload, its preparation as DeltaFound. Fails: as ticket_seed_upload.
// Thread: the worker's main thread.
Result<DeltaFound> seed_upload_delta(const ServerClient& client, const Ticket& ticket, const std::filesystem::path& path,
                                     const std::optional<ChunkList>& cached, StepPacer& pacer);

// ticket_plan_download_basis, its plan as DeltaFound (no known hash).
// Fails: as ticket_plan_download_basis. Thread: the worker's main thread.
Result<DeltaFound> plan_download_delta(const ServerClient& client, const Ticket& ticket,
                                       const std::filesystem::path& basis, const std::optional<ChunkList>& cached,
                                       StepPacer& pacer);

}  // namespace tarlume
