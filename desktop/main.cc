// tarlume-desktop: the program's entry. Started by ssh as the askpass client
// (TARLUME_SSH_ASKPASS set) it is that client; with --transfer-worker it is a transfer
// worker, which starts nothing of the window; --help and --version say what it is; the
// window itself is not built yet.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/path_text.h"
#include "base/release.h"
#include "base/thread.h"
#include "desktop/worker/worker_main.h"
#include "engine/net/client_name.h"
#include "engine/ssh/askpass_client.h"
#include "version/client_identity.h"
#include "version/version.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tarlume-desktop --transfer-worker\n"
    "         runs one transfer: a job as JSON on standard input, progress lines on\n"
    "         standard error, one outcome line on standard output\n"
    "       tarlume-desktop --help       this text\n"
    "       tarlume-desktop --version    the version and the commit it was built from\n"
    "The window is not built yet.\n";

int worker() {
  tarlume::end_with_parent(::getppid());
  // A parent that stopped reading must not end the worker at its next line.
  ::signal(SIGPIPE, SIG_IGN);
  (void)tarlume::hello_client_name_set(tarlume::user_agent_text());
  const int status = tarlume::transfer_worker_main();
  (void)tarlume::join_released_threads();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (tarlume::askpass_client_requested()) return tarlume::askpass_client_main(argc, argv);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--transfer-worker" && argc == 2) return worker();
  if (mode == "--help" && argc == 2) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (mode == "--version" && argc == 2) {
    const std::string text = "tarlume-desktop " + std::string(tarlume::kRelease) +
                             std::string(tarlume::kBuildSuffix) + " (" + std::string(tarlume::build_id()) + ")\n";
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  if (argc > 1) {
    // A known switch with more after it: the first word too many is the one named.
    const bool known = mode == "--transfer-worker" || mode == "--help" || mode == "--version";
    std::string named = tarlume::lossy_utf8(known ? argv[2] : argv[1]);
    for (char& c : named) {
      if (c == '\n' || c == '\r') c = ' ';  // one line, whatever the user typed
    }
    std::fputs(("tarlume-desktop: unknown switch '" + named + "'\n").c_str(), stderr);
  }
  std::fputs(kUsage.data(), stderr);
  return 2;
}
