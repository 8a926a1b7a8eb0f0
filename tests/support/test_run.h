// What every test program's main does: GoogleTest's run, and at the end the join of the
// threads that sinks and pipelines released to run on alone, so none outlives the
// program's objects and the sanitizers see every thread end.
#pragma once

#include <gtest/gtest.h>

#include "base/thread.h"

namespace tarlume::test {

class JoinReleasedThreads final : public testing::Environment {
 public:
  void TearDown() override { (void)join_released_threads(); }
};

inline int run_all_tests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own beside the program's first one: start it
  // here, so that a test counting the process's threads sees it before it starts any.
  (void)spawn_thread("tl-tsan-start", [] {});
#endif
  testing::AddGlobalTestEnvironment(new JoinReleasedThreads);
  const int rc = RUN_ALL_TESTS();
  (void)join_released_threads();
  return rc;
}

}  // namespace tarlume::test
