// Counts a first-sync plan into the preview the user sees before a folder is first
// synced, and writes that preview as JSON for the page.
#include "sync/plan/plan_summary.h"

namespace tarlume {

// Tallies a plan's file actions by kind and turns the result into one JSON object. Sizes count
// towards the direction the bytes will travel, so a Send of 10 bytes and a KeepBoth of 40 give 10
// to upload, 40 to download and one conflict.
FirstSyncPreview summarize_plan(const SyncPlan& plan) {
  FirstSyncPreview preview;
  preview.warnings = plan.problems;
  for (const SyncAction& action : plan.actions) {
    // Skipped before the switch, so that matching folders do not raise the count of files already
    // in sync.
    if (action.is_dir) continue;
    switch (action.tag()) {
      case ActionTag::Send:
        ++preview.to_upload;
        preview.upload_bytes += action.size;
        break;
      case ActionTag::Receive:
        ++preview.to_download;
        preview.download_bytes += action.size;
        break;
      case ActionTag::KeepBoth:
        ++preview.conflicts;
        preview.download_bytes += action.size;
        break;
      case ActionTag::MarkSynced:
        ++preview.already_in_sync;
        break;
      // File deletions end here and stay uncounted.
      default:
        break;
    }
  }
  return preview;
}

void json_write(json::Writer& w, const FirstSyncPreview& preview) {
  // The chain stops inside the open warnings array, which the last line closes before the object.
  // Without warnings the array is still written, empty.
  w.begin_object()
      .field("alreadyInSync", preview.already_in_sync)
      .field("toUpload", preview.to_upload)
      .field("toDownload", preview.to_download)
      .field("conflicts", preview.conflicts)
      .field("uploadBytes", preview.upload_bytes)
      .field("downloadBytes", preview.download_bytes)
      .key("warnings")
      .begin_array();
  for (const PlanProblem& problem : preview.warnings) {
    w.begin_object()
        .field("relPath", problem.rel_path)
        .field("kind", problem.kind)
        .field("message", problem.message)
        .end_object();
  }
  w.end_array().end_object();
}

}  // namespace tarlume
