// tarlume-desktop: the program's entry. Started by ssh as the askpass client
// (TARLUME_SSH_ASKPASS set) it is that client; with --transfer-worker it is a transfer
// worker, which starts nothing of the window; the window itself is not built yet.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/thread.h"
#include "desktop/worker/worker_main.h"
#include "engine/net/client_name.h"
#include "engine/ssh/askpass_client.h"
#include "version/client_identity.h"

int main(int argc, char** argv) {
  if (tarlume::askpass_client_requested()) return tarlume::askpass_client_main(argc, argv);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--transfer-worker") {
    tarlume::end_with_parent(::getppid());
    // A parent that stopped reading must not end the worker at its next line.
    ::signal(SIGPIPE, SIG_IGN);
    (void)tarlume::hello_client_name_set(tarlume::user_agent_text());
    const int status = tarlume::transfer_worker_main();
    (void)tarlume::join_released_threads();
    return status;
  }
  std::fputs("tarlume-desktop: the window is not built yet; this program runs only as a transfer worker "
             "(--transfer-worker)\n",
             stderr);
  return 2;
}
