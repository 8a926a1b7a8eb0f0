/*
 * Runs the sync background loop on its own thread and checks that it goes on while the stop flag
 * is false and returns once it is raised.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/thread.h"
#include "desktop/sync/sync_bridge.h"

namespace tarlume {
namespace {

TEST(SyncBridge, TheBackgroundLoopEndsOnceTheStopFlagIsRaised) {
  auto bridge = std::make_shared<SyncBridge>();
  bridge->stop = std::make_shared<std::atomic<bool>>(false);
  auto loop = spawn_thread("tarlume-sync-bg", [bridge] { run_sync_background_loop(bridge); });
  ASSERT_TRUE(loop.ok());
  EXPECT_FALSE(loop->finished());
  // The store must come before the notify: a thread woken from an atomic wait looks at the value
  // again and sleeps on if it is unchanged.
  bridge->stop->store(true);
  bridge->stop->notify_all();
  EXPECT_TRUE(loop->join().ok());
}

}  // namespace
}  // namespace tarlume
