// tarlume-desktop: the program's entry. Started by ssh as the askpass client
// (TARLUME_SSH_ASKPASS set) it is that client; with --transfer-worker as its first
// argument it is a transfer worker; any other start is the window application, whose
// code (GTK, WebKit) lives in a module opened here only then: a worker, started for
// every attempt, loads none of those libraries.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/thread.h"
#include "desktop/window_main.h"
#include "desktop/worker/worker_main.h"
#include "engine/net/client_name.h"
#include "engine/ssh/askpass_client.h"
#include "version/client_identity.h"

namespace {

#ifdef TARLUME_TEST_BUILD
constexpr const char* kWindowModule = "libtarlume-window-test.so";
#else
constexpr const char* kWindowModule = "libtarlume-window.so";
#endif

int worker() {
  tarlume::end_with_parent(::getppid());
  // A parent that stopped reading must not end the worker at its next line.
  ::signal(SIGPIPE, SIG_IGN);
  const int status = tarlume::transfer_worker_main();
  (void)tarlume::join_released_threads();
  return status;
}

int could_not_start(const std::string& reason) {
  std::fputs(("Tarlume Desktop could not start: " + reason + "\n").c_str(), stderr);
  return 101;
}

// The window module sits beside the executable, wherever it was installed.
int window(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return could_not_start("cannot find the program's own folder: " + ec.message());
  const std::string module = (exe.parent_path() / kWindowModule).string();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return could_not_start(::dlerror());
  auto run = reinterpret_cast<tarlume::WindowMainFn>(::dlsym(handle, tarlume::kWindowMainSymbol));
  if (run == nullptr) return could_not_start(::dlerror());
  return run(argc, argv);
}

int run_app(int argc, char** argv) {
  if (tarlume::askpass_client_requested()) return tarlume::askpass_client_main(argc, argv);
  // Before the mode test: a worker's UDP hellos carry the same identity as the window's.
  (void)tarlume::hello_client_name_set(tarlume::user_agent_text());
  if (argc > 1 && std::string_view(argv[1]) == "--transfer-worker") return worker();
  return window(argc, argv);
}

}  // namespace

int main(int argc, char** argv) { return run_app(argc, argv); }
