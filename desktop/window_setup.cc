/*
 * Connects the start-up steps of setup_app to the real window, tray, links and registered state.
 * window_setup_shell fills a SetupShell with callbacks, and run_window_setup hands it to setup_app
 * with the arguments. The callbacks share state through managed_state, where the state and the
 * sync bridge are registered during set-up. Only after set-up succeeds are second launches served,
 * since handling them needs the registered state; a failure ends the shell with status 101.
 */
#include "desktop/window_setup.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "desktop/app/autostart.h"
#include "desktop/app/window_handlers.h"
#include "desktop/link/link_router.h"
#include "desktop/shell/exit_handler.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/gtk_window_host.h"
#include "desktop/shell/link_handler.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/tray_icon.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

namespace {

// The links' view of the registered state; none before set-up registers it.
std::optional<LinkApp> link_app() {
  std::shared_ptr<AppState> state = managed_state().get<AppState>();
  if (!state) return std::nullopt;
  return LinkApp{std::move(state), window_link_seams()};
}

}  // namespace

// The callbacks stored here capture no locals, so they stay valid after this function returns.
// They look up the state when they run, which lets them be built before it is registered.
SetupShell window_setup_shell() {
  SetupShell shell;
  shell.app_identifier = kAppIdentifier;
  shell.manage_state = [](std::shared_ptr<AppState> state) { return managed_state().manage(std::move(state)); };
  shell.sync.manage_sync = [](std::shared_ptr<SyncBridge> bridge) {
    auto flag = std::make_shared<SyncStopFlag>();
    // The stop pointer is copied before the bridge is moved away below; both records then share
    // one atomic flag, so raising it through either is seen by the sync thread.
    flag->stop = bridge->stop;  // what the exit handler raises
    // A refused bridge returns before the flag is registered, so no stop flag stands without its
    // bridge.
    if (!managed_state().manage(std::move(bridge))) return false;
    (void)managed_state().manage(std::move(flag));
    return true;
  };
  shell.sync.emit = [](std::string_view name, std::string_view payload) {
    // The views may not outlive this call, while the posted task runs later, so it owns copies of
    // the name and payload.
    post([name = std::string(name), payload = std::string(payload)] { emit_event(name, payload); });
  };
  shell.emit_state = [](AppState& state) { emit_state(gtk_window_host(), state); };
  shell.set_autostart = [](bool on) {
    // The temporary shared_ptr lives until the call ends, which keeps the raw pointer valid
    // throughout; without a registered state the pointer is null.
    return set_autostart_of(managed_state().get<AppState>().get(), kAppIdentifier, kProductName, on);
  };
  shell.build_tray = [] { (void)build_tray(gtk_window_host(), &window_icon()); };
  // Here an empty optional means success and a string is the reason for failure.
  shell.register_links = []() -> std::optional<std::string> {
    std::error_code ec;
    // On Linux this link names the running executable itself, whatever argv[0] or the working
    // directory says.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ec.message();
    Status done = register_link_scheme(exe);
    if (!done.ok()) return done.error().text();
    return std::nullopt;
  };
  shell.listen_links = [] {
    listen_for_new_links([](const std::string& payload) {
      // The state is fetched anew for each link, and a link that arrives before it is registered
      // is dropped.
      if (std::optional<LinkApp> app = link_app()) deep_link_listener(*app, payload);
    });
  };
  shell.current_links = []() -> std::optional<std::vector<std::string>> { return current_links(); };
  shell.route_link = [](const std::string& link) {
    if (std::optional<LinkApp> app = link_app()) (void)route_open_link(*app, link);
  };
  shell.show_main_window = [] { show_main_window(); };
  return shell;
}

void run_window_setup(const std::vector<std::string>& args) {
  Status done = setup_app(args, window_setup_shell());
  if (done.ok()) {
    // Second launches wait in the guard's socket until now, then are handled in order.
    if (std::optional<LinkApp> app = link_app()) {
      Status serving = serve_second_launches(*app);
      // This failure is only reported: the window is already set up and keeps running without
      // second launches.
      if (!serving.ok()) {
        std::fputs(("tarlume-desktop: second launches cannot be handled: " + serving.error().text() + "\n").c_str(),
                   stderr);
      }
    }
    return;
  }
  std::fputs(("Tarlume Desktop could not start: " + done.error().text() + "\n").c_str(), stderr);
  std::fflush(stderr);
  shell_exit(101);
}

}  // namespace tarlume
