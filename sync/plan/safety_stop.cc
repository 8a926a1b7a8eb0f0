// The safety stop before mass deletions: when a plan's deletions stop it, and the
// texts of the problem that tells the user (its detail and its meta JSON).
#include "sync/plan/safety_stop.h"

#include "base/json_write.h"

namespace tarlume {

namespace {
constexpr size_t kSamplePaths = 5;
}  // namespace

// The first test settles large plans without the ratio: 100 deletions stop a pass of any size.
// Otherwise both floor and share must be met, so 20 of 40 stops (0.5), while 20 of 41 and 19 of 19
// do not. The check for zero synced files comes before the division.
bool safety_stop_fires(uint64_t deletions, uint64_t synced_files) {
  if (deletions > 99) return true;
  return deletions >= 20 && synced_files > 0 &&
         static_cast<double>(deletions) / static_cast<double>(synced_files) >= 0.5;
}

std::optional<SafetyStopPreview> safety_stop_verdict(std::span<const SyncAction> actions,
                                                     uint64_t synced_files, bool local_side_empty) {
  SafetyStopPreview preview;
  preview.total_synced_files = synced_files;
  bool remote_deletion = false;
  for (const SyncAction& action : actions) {
    const ActionTag tag = action.tag();
    if (tag != ActionTag::DeleteLocal && tag != ActionTag::DeleteRemote) continue;
    // Noted before folders are skipped below, so a plan that deletes only folders on the server
    // can still trip the emptied-side test.
    if (tag == ActionTag::DeleteRemote) remote_deletion = true;
    // Folders stay out of the counts and samples because the total they are weighed against holds
    // files only.
    if (action.is_dir) continue;
    ++(tag == ActionTag::DeleteLocal ? preview.delete_local_count : preview.delete_remote_count);
    if (preview.sample_paths.size() < kSamplePaths) preview.sample_paths.push_back(action.rel_path);
  }
  const uint64_t deletions = preview.delete_local_count + preview.delete_remote_count;
  // This needs no minimum: with 3 synced files, an empty local side and one server deletion, the
  // pass stops although safety_stop_fires(1, 3) is false.
  const bool emptied = local_side_empty && synced_files > 0 && remote_deletion;
  if (!emptied && !safety_stop_fires(deletions, synced_files)) return std::nullopt;
  return preview;
}

std::string build_safety_stop_preview(const SafetyStopPreview& preview) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("deleteLocalCount", preview.delete_local_count)
      .field("deleteRemoteCount", preview.delete_remote_count)
      .field("totalSyncedFiles", preview.total_synced_files)
      .field("samplePaths", preview.sample_paths)
      .end_object();
  // A failed write may leave partial text in out, so an empty object is returned in its place.
  if (!w.finish().ok()) return "{}";
  return out;
}

std::string safety_stop_detail(const SafetyStopPreview& preview) {
  const uint64_t deletions = preview.delete_local_count + preview.delete_remote_count;
  std::string out = "This sync would delete ";
  out += std::to_string(deletions);
  out += deletions == 1 ? " file (" : " files (";
  out += std::to_string(preview.delete_local_count);
  out += " on this computer, ";
  out += std::to_string(preview.delete_remote_count);
  out += " on the server) out of ";
  out += std::to_string(preview.total_synced_files);
  out += ". Review before continuing.";
  return out;
}

}  // namespace tarlume
