#include "desktop/window_setup.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "desktop/shell/exit_handler.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

SetupShell window_setup_shell() {
  SetupShell shell;
  shell.app_identifier = kAppIdentifier;
  shell.manage_state = [](std::shared_ptr<AppState> state) { return managed_state().manage(std::move(state)); };
  shell.sync.manage_sync = [](std::shared_ptr<SyncBridge> bridge) {
    auto flag = std::make_shared<SyncStopFlag>();
    flag->stop = bridge->stop;  // what the exit handler raises
    if (!managed_state().manage(std::move(bridge))) return false;
    (void)managed_state().manage(std::move(flag));
    return true;
  };
  shell.sync.emit = [](std::string_view name, std::string_view payload) {
    post([name = std::string(name), payload = std::string(payload)] { emit_event(name, payload); });
  };
  shell.show_main_window = [] { (void)show_window(kMainWindow.label); };
  return shell;
}

void run_window_setup(const std::vector<std::string>& args) {
  Status done = setup_app(args, window_setup_shell());
  if (done.ok()) return;
  std::fputs(("Tarlume Desktop could not start: " + done.error().text() + "\n").c_str(), stderr);
  std::fflush(stderr);
  shell_exit(101);
}

}  // namespace tarlume
