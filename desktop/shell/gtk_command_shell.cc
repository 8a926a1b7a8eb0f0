/*
 * Forwards the commands' desktop requests to the modules that carry them out. Opening, revealing
 * and picking go straight to free functions, while quitting, exiting and posted work go through
 * the window host and the main loop. The object holds no state of its own; the application state
 * is looked up at each call that needs it.
 */
#include "desktop/shell/gtk_command_shell.h"

#include <utility>

#include "desktop/app/autostart.h"
#include "desktop/app/window_handlers.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/gtk_window_host.h"
#include "desktop/shell/opener.h"
#include "desktop/shell/pickers.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

Status GtkCommandShell::open_address(std::string_view address) { return open_uri(address); }

Status GtkCommandShell::open_folder(const std::filesystem::path& folder) { return open_folder_uri(folder); }

Status GtkCommandShell::reveal_file(const std::filesystem::path& file,
                                    std::function<void(const Error&)> late_failure) {
  return reveal_in_folder(file, std::move(late_failure));
}

std::optional<std::filesystem::path> GtkCommandShell::pick_folder() { return pick_one_folder(); }

std::optional<std::filesystem::path> GtkCommandShell::pick_file(const std::optional<PickerFilter>& filter) {
  return pick_one_file(filter);
}

std::vector<std::filesystem::path> GtkCommandShell::pick_files() { return pick_several_files(); }

std::vector<std::filesystem::path> GtkCommandShell::pick_folders() { return pick_several_folders(); }

std::optional<std::string> GtkCommandShell::set_autostart(bool on) {
  // The raw pointer is good only during this call, kept alive by the temporary shared pointer; it
  // is null when no state is registered.
  return set_autostart_of(managed_state().get<AppState>().get(), kAppIdentifier, kProductName, on);
}

// Qualified because the plain name would find this member, which takes no host.
void GtkCommandShell::request_quit() { tarlume::request_quit(gtk_window_host()); }

bool GtkCommandShell::exit(int status) {
  shell_exit(status);
  return true;
}

// Not post, which would run the job inside the caller when already on the main thread.
void GtkCommandShell::post(std::function<void()> job) { post_soon(std::move(job)); }

}  // namespace tarlume
