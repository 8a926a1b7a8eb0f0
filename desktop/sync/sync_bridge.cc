#include "desktop/sync/sync_bridge.h"

namespace tarlume {

void run_sync_background_loop(const std::shared_ptr<SyncBridge>& bridge) {
  std::atomic<bool>& stop = *bridge->stop;
  // No rounds yet: the folder engine brings them. A spurious wake sees false again.
  while (!stop.load()) stop.wait(false);
}

}  // namespace tarlume
