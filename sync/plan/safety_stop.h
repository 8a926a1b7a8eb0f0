// The safety stop before mass deletions: when a plan's deletions stop it, and the
// texts of the problem that tells the user (its detail and its meta JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync/plan/sync_plan.h"

namespace tarlume {

inline constexpr std::string_view kSafetyStopTitle = "Paused before deleting many files";

// Whether `deletions` file deletions out of `synced_files` synced files stop a pass:
// above 99 always; from 20 on when they are at least half of the synced files.
// Fails: never. Thread: any.
bool safety_stop_fires(uint64_t deletions, uint64_t synced_files);

// The verdict on a later pass's `actions` without the user's leave: counts and samples
// of the file deletions, or none when they do not stop the pass. When this computer's
// side is empty (`local_side_empty`) while synced files exist, any deletion on the
// server stops it, since an unmounted drive leaves such a folder behind.
// Fails: never. Thread: any.
std::optional<SafetyStopPreview> safety_stop_verdict(std::span<const SyncAction> actions,
                                                     uint64_t synced_files, bool local_side_empty);

// The preview as one compact object: "deleteLocalCount", "deleteRemoteCount",
// "totalSyncedFiles", "samplePaths", in that order. Fails: never ("{}" when it cannot
// be written). Thread: any.
std::string build_safety_stop_preview(const SafetyStopPreview& preview);

// "This sync would delete 27 files (2 on this computer, 25 on the server) out of 40.
// Review before continuing." Fails: never. Thread: any.
std::string safety_stop_detail(const SafetyStopPreview& preview);

}  // namespace tarlume
