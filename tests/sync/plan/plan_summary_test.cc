/*
 * Checks how a sync plan is condensed into the preview of a first sync, both as a struct and as
 * JSON text. One plan holding each kind of action, for files and folders, goes through
 * summarize_plan, and the plan's problems come out unchanged as the warnings.
 */
#include "sync/plan/plan_summary.h"

#include <gtest/gtest.h>

#include <string>

namespace tarlume {
namespace {

TEST(PlanSummary, CountsFileActionsOnly) {
  SyncPlan plan;
  plan.actions = {
      {"up1", plan_action::Send{std::nullopt, true}, 10, false},
      {"up2", plan_action::Send{"v1", false}, 5, false},
      {"updir", plan_action::Send{}, 0, true},
      {"down", plan_action::Receive{}, 7, false},
      {"downdir", plan_action::Receive{}, 0, true},
      {"both", plan_action::KeepBoth{"both (Conflict on pc 2025-01-01 00-00-00)"}, 100, false},
      {"same1", plan_action::MarkSynced{}, 0, false},
      {"same2", plan_action::MarkSynced{}, 0, false},
      {"samedir", plan_action::MarkSynced{}, 0, true},
      {"mk", plan_action::MakeRemoteFolder{}, 0, true},
      {"mkl", plan_action::MakeLocalFolder{}, 0, true},
      {"dr", plan_action::DeleteRemote{"v"}, 0, false},
      {"dl", plan_action::DeleteLocal{}, 0, false},
  };
  plan.problems = {{"l", "symlink_skipped", "Symbolic links are skipped for safety."}};
  const FirstSyncPreview preview = summarize_plan(plan);
  EXPECT_EQ(preview, (FirstSyncPreview{2, 2, 1, 1, 15, 107, plan.problems}));
  EXPECT_EQ(json::to_text(preview),
            R"({"alreadyInSync":2,"toUpload":2,"toDownload":1,"conflicts":1,"uploadBytes":15,)"
            R"("downloadBytes":107,"warnings":[{"relPath":"l","kind":"symlink_skipped",)"
            R"("message":"Symbolic links are skipped for safety."}]})");
  EXPECT_EQ(json::to_text(summarize_plan({})),
            R"({"alreadyInSync":0,"toUpload":0,"toDownload":0,"conflicts":0,"uploadBytes":0,)"
            R"("downloadBytes":0,"warnings":[]})");
}

}  // namespace
}  // namespace tarlume
