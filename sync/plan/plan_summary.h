// Counts a first-sync plan into the preview the user sees before a folder is first
// synced, and writes that preview as JSON for the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "sync/plan/sync_plan.h"

namespace tarlume {

struct FirstSyncPreview {
  uint64_t already_in_sync = 0;
  uint64_t to_upload = 0;
  uint64_t to_download = 0;
  uint64_t conflicts = 0;
  uint64_t upload_bytes = 0;
  uint64_t download_bytes = 0;  // received files and the server copies of conflicts
  std::vector<PlanProblem> warnings;
  bool operator==(const FirstSyncPreview&) const = default;
};

// The counts of `plan`'s actions on files (folder actions and deletions count nowhere)
// and a copy of its problems. Fails: never. Thread: any.
FirstSyncPreview summarize_plan(const SyncPlan& plan);

// One object with the keys "alreadyInSync", "toUpload", "toDownload", "conflicts",
// "uploadBytes", "downloadBytes" and "warnings" (objects of "relPath", "kind" and
// "message"), in that order. Fails: never. Thread: any.
void json_write(json::Writer& w, const FirstSyncPreview& preview);

}  // namespace tarlume
