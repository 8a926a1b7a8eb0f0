#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "sync/pass/sync_context.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using test::ScratchDir;

TEST(SyncContext, StartsWithItsConstantsAndTheSnapshotStoresItsResult) {
  SyncContext context;
  EXPECT_EQ(context.full_compare_age, 604'800u);
  EXPECT_EQ(context.settle_time.count(), 3);
  EXPECT_EQ(context.write_settle_delay.count(), 2);
  EXPECT_EQ(context.recheck_gap.count(), 30);
  EXPECT_EQ(context.retry_delay.count(), 300);
  EXPECT_EQ(context.report_gap.count(), 300);
  context.latest_snapshot.value.overall = "stale";
  Result<SyncStatusSnapshot> made = context.snapshot();
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->overall, kSyncUpToDate);
  EXPECT_EQ(context.latest_snapshot.value, *made);

  ScratchDir dir;
  std::optional<SpaceInfo> space = free_space_function()(dir.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0u);
}

}  // namespace
}  // namespace tarlume
