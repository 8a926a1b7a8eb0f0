// The main of the test programs whose tests start ssh or the askpass client: when ssh
// (or a test) runs this program as SSH_ASKPASS, it is the askpass client, as the
// product's program would be; otherwise it is test_main.cc's main.
#include <gtest/gtest.h>

#include "base/thread.h"
#include "engine/session/askpass_client.h"

namespace {

class JoinReleasedThreads final : public testing::Environment {
 public:
  void TearDown() override { (void)tarlume::join_released_threads(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (tarlume::askpass_client_requested()) return tarlume::askpass_client_main(argc, argv);
  testing::InitGoogleTest(&argc, argv);
#if defined(__SANITIZE_THREAD__)
  // As in test_main.cc: ThreadSanitizer's own thread starts before any test counts.
  (void)tarlume::spawn_thread("tl-tsan-start", [] {});
#endif
  testing::AddGlobalTestEnvironment(new JoinReleasedThreads);
  const int rc = RUN_ALL_TESTS();
  (void)tarlume::join_released_threads();
  return rc;
}
