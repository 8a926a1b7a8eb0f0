#include "desktop/window_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "desktop/app/window_handlers.h"
#include "desktop/shell/exit_handler.h"
#include "desktop/shell/gtk_command_shell.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/gtk_window_host.h"
#include "desktop/shell/page_commands.h"
#include "desktop/shell/page_files.h"
#include "desktop/shell/window_config.h"
#include "desktop/window_setup.h"
#include "engine/net/client_name.h"
#include "version/client_identity.h"

#ifdef TARLUME_TEST_BUILD
#include "desktop/window_test_hooks.h"
#endif

namespace tarlume {

namespace {

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int run_window_app(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);  // set-up reads the arguments again
  // This module keeps its own copy of the engine: its in-process transfers (sync
  // files) must carry the same identity as the entry's and the workers'.
  (void)hello_client_name_set(user_agent_text());

  std::size_t stack = kContextStackBytes;
#ifdef TARLUME_TEST_BUILD
  stack = test_context_stack(stack);
#endif
  std::span<const PageFile> files = app_page_files();
#ifdef TARLUME_TEST_BUILD
  files = test_page_files();
#endif
  auto thread = spawn_thread("tarlume-context", ThreadStack{stack}, [files] { return build_context(files); });
  if (!thread.ok()) {
    const int code = thread.error().os_code();
    line("unable to create thread with 8MiB stack: " + std::string(std::strerror(code)) + " (os error " +
         std::to_string(code) + ")");
    return 101;
  }
  Result<AppContext> context = thread->join();
  if (!context.ok()) {
    line("tarlume-desktop: creating the generated application context failed: " + context.error().text());
    return 101;
  }

  ShellStart start;
  start.context = std::move(*context);
  // Both live as long as the process: tasks and released threads may use them until
  // _exit.
  auto* commands_shell = new GtkCommandShell();
  auto* commands = new PageCommands(*commands_shell, managed_state());
  start.dispatch = commands->dispatch();
  start.setup = [args = std::move(args)] { run_window_setup(args); };
  start.on_exit = [] { (void)run_exit_handler(managed_state()); };
  start.on_close = [] { handle_window_close(gtk_window_host()); };
#ifdef TARLUME_TEST_BUILD
  add_test_hooks(start);
#endif
  shell_run(std::move(start));
}

}  // namespace tarlume

// The module's one exported name; everything else stays inside it.
extern "C" __attribute__((visibility("default"))) int tarlume_window_main(int argc, char** argv) {
  return tarlume::run_window_app(argc, argv);
}
