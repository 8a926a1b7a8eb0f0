// The commands' shell (desktop/app/shell.h) on the GTK main loop: the desktop's opener
// through GIO (opener.h), the pickers (pickers.h), start at sign-in (autostart.h),
// the quit question (request_quit) and the exit through the loop's own exit path, and
// work handed to the main thread. Each member is one call into the module that does the
// work.
#pragma once

#include "desktop/app/shell.h"

namespace tarlume {

class GtkCommandShell final : public Shell {
 public:
  // Through the desktop's default handler of the address (g_app_info_launch_default_
  // for_uri), never a command line. Fails: GIO's message.
  Status open_address(std::string_view address) override;
  Status open_folder(const std::filesystem::path& folder) override;
  // The file manager's ShowItems on the session bus, selecting the file, not waited
  // for; where no file manager answers it, the file's folder is opened. Fails: the
  // folder opener's message when there is no session bus.
  Status reveal_file(const std::filesystem::path& file, std::function<void(const Error&)> late_failure) override;

  // GtkFileChooserNative on the main thread; none at once when called there.
  std::optional<std::filesystem::path> pick_folder() override;
  std::optional<std::filesystem::path> pick_file(const std::optional<PickerFilter>& filter) override;
  std::vector<std::filesystem::path> pick_files() override;
  std::vector<std::filesystem::path> pick_folders() override;

  // The autostart file of the registered application state's configuration base.
  std::optional<std::string> set_autostart(bool on) override;

  // Quits, or asks the page while transfers run or wait (window_handlers.h).
  void request_quit() override;
  // Stores `status` (the first one stays) and ends the loop; always true.
  bool exit(int status) override;
  // At the loop's next turn, also when called on the main thread.
  void post(std::function<void()> job) override;
};

}  // namespace tarlume
