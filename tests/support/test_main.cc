// The main of every test program: GoogleTest's, and at the end the join of the threads
// that sinks and pipelines released to run on alone, so none outlives the program's
// objects and the sanitizers see every thread end.
#include <gtest/gtest.h>

#include "base/thread.h"

namespace {

class JoinReleasedThreads final : public testing::Environment {
 public:
  void TearDown() override { (void)tarlume::join_released_threads(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own beside the program's first one: start it
  // here, so that a test counting the process's threads sees it before it starts any.
  (void)tarlume::spawn_thread("tl-tsan-start", [] {});
#endif
  testing::AddGlobalTestEnvironment(new JoinReleasedThreads);
  const int rc = RUN_ALL_TESTS();
  (void)tarlume::join_released_threads();
  return rc;
}
