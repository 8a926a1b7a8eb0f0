// tarlume-desktop: the program's entry. Started by ssh as the askpass client
// (TARLUME_SSH_ASKPASS set) it is that client; with --transfer-worker as its first
// argument it is a transfer worker; --help and --version say what it is and an unknown
// switch is named with the usage, before any guard or display; any other start is the
// window application. Each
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

#include "base/release.h"
#include "desktop/link/single_instance.h"
#include "desktop/shell/window_config.h"
#include "desktop/window_main.h"
#include "desktop/worker_module.h"
#include "engine/net/client_name.h"
#include "engine/ssh/askpass_client.h"
#include "version/client_identity.h"
#include "version/version.h"

namespace {

#ifdef TARLUME_TEST_BUILD
constexpr const char* kWindowModule = "libtarlume-window-test.so";
#else
constexpr const char* kWindowModule = "libtarlume-window.so";
#endif
constexpr const char* kWorkerModule = "libtarlume-worker.so";

constexpr std::string_view kUsage =
    "usage: tarlume-desktop [--background] [tarlume://...]\n"
    "         opens the window (hidden with --background, as at sign-in) and the link\n"
    "       tarlume-desktop --transfer-worker\n"
    "         runs one transfer: a job as JSON on standard input, progress lines on\n"
    "         standard error, one outcome line on standard output\n"
    "       tarlume-desktop --help       this text\n"
    "       tarlume-desktop --version    the version and the commit it was built from\n";

// --help, --version and unknown switches: the status to end with, or none for a start
// of the window. Only "--background" and links go on to the window.
std::optional<int> switches(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--help") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    const std::string text = "tarlume-desktop " + std::string(tarlume::kRelease) + std::string(tarlume::kBuildSuffix) +
                             " (" + std::string(tarlume::build_id()) + ")\n";
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  const char* unknown = nullptr;
  // Either switch with more after it: the first word too many is the one named.
  if (first == "--help" || first == "--version") unknown = argv[2];
  for (int i = 1; unknown == nullptr && i < argc; ++i) {
    const std::string_view arg = argv[i];
#ifdef TARLUME_TEST_BUILD
    // The test build's window is also started by a WebDriver, which adds this.
    if (arg == "--automation") continue;
#endif
    if (arg.starts_with("-") && arg != "--background") unknown = argv[i];
  }
  if (unknown == nullptr) return std::nullopt;
  // One line, whatever the user typed. Nothing else of the base library is linked in:
  // the entry needs none of the libraries its units bring.
  std::string named = unknown;
  for (char& c : named) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fputs(("tarlume-desktop: unknown switch '" + named + "'\n").c_str(), stderr);
  std::fputs(kUsage.data(), stderr);
  return 2;
}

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
  if (const std::optional<int> status = switches(argc, argv)) return *status;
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
