#include "desktop/worker_module.h"

#include <signal.h>
#include <unistd.h>

#include "base/thread.h"
#include "desktop/worker/worker_main.h"
#include "engine/net/client_name.h"
#include "version/client_identity.h"

namespace tarlume {

int run_worker() {
  // This module keeps its own copy of the engine, whose hellos carry the identity.
  (void)hello_client_name_set(user_agent_text());
  end_with_parent(::getppid());
  // A parent that stopped reading must not end the worker at its next line.
  ::signal(SIGPIPE, SIG_IGN);
  const int status = transfer_worker_main();
  (void)join_released_threads();
  return status;
}

}  // namespace tarlume

// The module's one exported name; everything else stays inside it.
extern "C" __attribute__((visibility("default"))) int tarlume_worker_main() { return tarlume::run_worker(); }
