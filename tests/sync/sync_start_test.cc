/*
 * Covers the pieces that sync needs at start: opening or creating the state database, the
 * constants and first snapshot of a SyncContext, and the background loop's end once its stop flag
 * is raised. Files live in scratch folders, and the loop runs on a real thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "base/thread.h"
#include "sync/state_db.h"
#include "sync/sync_bridge.h"
#include "sync/sync_context.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

TEST(StateDb, OpensOrCreatesTheFileAndItsMissingFolder) {
  ScratchDir dir;
  const fs::path path = dir / "a" / "sync" / "state.db";
  {
    Result<StateDb> db = open_state_db(path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    // Pruning a database without activity rows must succeed, which also shows that its table is
    // there.
    EXPECT_TRUE(prune_activity(*db).ok());
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  // An existing database opens again.
  Result<StateDb> again = open_state_db(path);
  EXPECT_TRUE(again.ok());
}

TEST(StateDb, FailsWhereNoDatabaseCanBe) {
  ScratchDir dir;
  // A folder at the database's path makes the opening fail, while a file in place of the parent
  // makes the creation of the folder fail; the two messages differ.
  fs::create_directories(dir / "state.db");
  Result<StateDb> folder = open_state_db(dir / "state.db");
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().text().find("opening "), std::string::npos) << folder.error().text();

  { std::FILE* f = std::fopen((dir / "file").c_str(), "w"); std::fclose(f); }
  Result<StateDb> under_file = open_state_db(dir / "file" / "state.db");
  ASSERT_FALSE(under_file.ok());
  EXPECT_NE(under_file.error().text().find("creating "), std::string::npos) << under_file.error().text();
}

TEST(SyncContext, StartsWithItsConstantsAndTheSnapshotStoresItsResult) {
  SyncContext context;
  EXPECT_EQ(context.full_compare_age, 604'800u);
  EXPECT_EQ(context.settle_time.count(), 3);
  EXPECT_EQ(context.write_settle_delay.count(), 2);
  EXPECT_EQ(context.recheck_gap.count(), 30);
  EXPECT_EQ(context.retry_delay.count(), 300);
  EXPECT_EQ(context.report_gap.count(), 300);
  // A value planted beforehand, so the checks below show that snapshot() replaces what was stored
  // and does not just return its result.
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

TEST(SyncBridge, TheBackgroundLoopEndsOnceTheStopFlagIsRaised) {
  auto bridge = std::make_shared<SyncBridge>();
  bridge->stop = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own shared_ptr, so the bridge lives as long as the loop uses it.
  auto loop = spawn_thread("tarlume-sync-bg", [bridge] { run_sync_background_loop(bridge); });
  ASSERT_TRUE(loop.ok());
  EXPECT_FALSE(loop->finished());
  bridge->stop->store(true);
  // Storing the flag does not wake a thread blocked in an atomic wait on it; the notify does, and
  // it has to come after the store.
  bridge->stop->notify_all();
  // The join returns once the loop has ended, so a loop that missed the flag would hang the test
  // here.
  EXPECT_TRUE(loop->join().ok());
}

}  // namespace
}  // namespace tarlume
