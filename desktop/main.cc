// tarlume-desktop: the program's entry. Started by ssh as the askpass client
// (TARLUME_SSH_ASKPASS set) it is that client; with --transfer-worker as its first
// argument it is a transfer worker; any other start is the window application. Each
// mode's code lives in a module opened here only for it: a worker, started for every
// attempt, loads no GTK or WebKit library, and the window's libraries look up their
// symbols past none of the worker's (TLS, HTTP, crypto).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "desktop/link/single_instance.h"
#include "desktop/shell/window_config.h"
#include "desktop/window_main.h"
#include "desktop/worker_module.h"
#include "engine/net/client_name.h"
#include "engine/ssh/askpass_client.h"
#include "version/client_identity.h"

namespace {

#ifdef TARLUME_TEST_BUILD
constexpr const char* kWindowModule = "libtarlume-window-test.so";
#else
constexpr const char* kWindowModule = "libtarlume-window.so";
#endif
constexpr const char* kWorkerModule = "libtarlume-worker.so";

int could_not_start(const std::string& reason) {
  std::fputs(("Tarlume Desktop could not start: " + reason + "\n").c_str(), stderr);
  return 101;
}

// The module `name` beside the executable, wherever it was installed, opened; its
// `symbol`, or null with the line written. Lazily bound, as a program's own calls are:
// binding all at once would also bind every call of the window's libraries that their
// own links leave lazy, some thousands, before the window could map.
void* module_symbol(const char* name, const char* symbol) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    (void)could_not_start("cannot find the program's own folder: " + ec.message());
    return nullptr;
  }
  const std::string module = (exe.parent_path() / name).string();
  void* handle = ::dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  void* found = handle != nullptr ? ::dlsym(handle, symbol) : nullptr;
  if (found == nullptr) (void)could_not_start(::dlerror());
  return found;
}

int worker() {
  auto run = reinterpret_cast<tarlume::WorkerMainFn>(module_symbol(kWorkerModule, tarlume::kWorkerMainSymbol));
  return run != nullptr ? run() : 101;
}

// Hands this launch to the running instance and answers the status to end with, or,
// as the primary, passes the listening socket on to the window module and answers none.
// Test builds may point the guard at a folder of their own (open to all) and shorten
// the answer limit.
std::optional<int> single_instance(int argc, char** argv) {
  tarlume::InstanceOptions options;
  options.folder = tarlume::instance_folder(tarlume::kAppIdentifier);
#ifdef TARLUME_TEST_BUILD
  if (const char* dir = std::getenv("TARLUME_TEST_INSTANCE_DIR")) {
    options.folder = dir;
    options.private_folder = false;
  }
  const char* limit = std::getenv("TARLUME_TEST_ANSWER_MS");
  options.answer_limit = std::chrono::milliseconds(limit != nullptr ? std::strtoul(limit, nullptr, 10) : 3000);
#endif
  auto taken = tarlume::take_single_instance(options, tarlume::this_launch(argc, argv));
  if (!taken.ok()) return could_not_start(taken.error().text());
  if (const auto* handed = std::get_if<tarlume::HandOver>(&*taken)) {
    if (*handed == tarlume::HandOver::Answered) {
      std::fputs((std::string(tarlume::kHandedOverLine) + "\n").c_str(), stdout);
      return 0;
    }
    const std::string line = *handed == tarlume::HandOver::TooLong
                                 ? "tarlume-desktop: the arguments are too long to hand to the running Tarlume Desktop"
                                 : std::string(tarlume::kNoAnswerLine);
    std::fputs((line + "\n").c_str(), stderr);
    return 1;
  }
  auto& primary = std::get<tarlume::PrimaryInstance>(*taken);
  (void)primary.lock.release();  // held, and so the instance, until the process ends
  if (auto passed = tarlume::pass_instance_listener(std::move(primary.listener)); !passed.ok()) {
    return could_not_start(passed.error().text());
  }
  return std::nullopt;
}

int window(int argc, char** argv) {
  // Before the module opens, so that a second launch loads no window library.
  if (const std::optional<int> status = single_instance(argc, argv)) return *status;
  auto run = reinterpret_cast<tarlume::WindowMainFn>(module_symbol(kWindowModule, tarlume::kWindowMainSymbol));
  return run != nullptr ? run(argc, argv) : 101;
}

int run_app(int argc, char** argv) {
  if (tarlume::askpass_client_requested()) return tarlume::askpass_client_main(argc, argv);
  // Before the mode test: a worker's UDP hellos carry the same identity as the window's.
  (void)tarlume::hello_client_name_set(tarlume::user_agent_text());
  if (argc > 1 && std::string_view(argv[1]) == "--transfer-worker") return worker();
  return window(argc, argv);
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The libraries the modules bring in (GnuTLS for the worker, which reads its
// thread-locals on the way out; those of the window) get their thread-locals in blocks
// of dynamic TLS, from malloc. ThreadSanitizer's look at each such block reads a size
// from the 16 bytes before it when it starts 16 bytes into a page, and then fails to
// allocate a shadow of terabytes. Its malloc has already cleared the block's shadow,
// so the look is left out.
extern "C" const char* __tsan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) { return run_app(argc, argv); }
