// The window shell as the commands see it: the desktop's opener, its pickers, start at
// sign-in, the quit question, the exit, and the one way back onto the main thread. The
// window toolkit implements it; the tests give a fake.
//
// Pickers block the calling thread until the user answers, so only tasks call them,
// never the main thread; every other member may be called from the main thread or a
// task alike. No member is called with the AppState lock held.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarlume {

// What set_autostart's failure sentence begins with; the service's own text follows.
inline constexpr std::string_view kAutostartRefused =
    "Could not change whether Tarlume Desktop starts when you sign in: ";

// A file picker's one filter: its name and the extensions it shows (no dots).
struct PickerFilter {
  std::string name;
  std::vector<std::string> extensions;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Opens a web address with the desktop's default browser, a folder in the file
  // manager, or a folder with one file selected in it. Fails: the desktop's reason.
  // Showing a file is not waited for: a failure found later (no file manager, and its
  // folder would not open either) goes to `late_failure` on the main thread.
  virtual Status open_address(std::string_view address) = 0;
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
  virtual Status reveal_file(const std::filesystem::path& file, std::function<void(const Error&)> late_failure) = 0;

  // The pickers: one folder, one file (shown through `filter` when given), several
  // files, several folders. None or an empty list when the user cancels; answers that
  // are not local paths are left out. Fails: never. Thread: a task's, never the main.
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  virtual std::optional<std::filesystem::path> pick_file(const std::optional<PickerFilter>& filter) = 0;
  virtual std::vector<std::filesystem::path> pick_files() = 0;
  virtual std::vector<std::filesystem::path> pick_folders() = 0;

  // Turns the start-at-sign-in registration on or off when it differs from `on`.
  // Answers none, or the sentence kAutostartRefused + the service's text.
  virtual std::optional<std::string> set_autostart(bool on) = 0;

  // Quits when no job runs or waits, else shows the window and asks the page
  // ("confirm-quit"). Fails: never.
  virtual void request_quit() = 0;

  // Ends the application's main loop with `status`; false when the shell cannot take
  // the request (the caller then ends the process itself).
  virtual bool exit(int status) = 0;

  // Runs `job` on the main thread soon, after what it runs now. Fails: never. Thread:
  // any.
  virtual void post(std::function<void()> job) = 0;
};

}  // namespace tarlume
