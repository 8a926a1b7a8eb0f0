// The set-up step of the window application, run once on the main thread when the
// shell's loop is ready: the folders, the saved transfers, settings and trusted
// certificates, the application state, start at sign-in, the sync side, the tray, the
// link scheme, the links of this start, and the window unless --background.
//
// The window shell is reached through SetupShell, which the window module fills; an
// empty member is skipped, so the set-up runs the same with or without a tray, a link
// handler or a window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/app/sync_start.h"
#include "desktop/jobs/app_state.h"

namespace tarlume {

// desktop/app/command_reply.h, shell.h, task_runtime.h: left out here, so that the
// window module, whose bridge has names of its own, can include this header.
struct CommandContext;
class Shell;
class TaskRuntime;

inline constexpr std::string_view kLinkRegisterFailed = "could not register tarlume:// links: ";
inline constexpr std::string_view kBackgroundArgument = "--background";
inline constexpr std::string_view kUserDirsName = "user-dirs.dirs";

struct SetupShell {
  std::string_view app_identifier;  // names the configuration folder
  std::filesystem::path exe_link = "/proc/self/exe";
  // The state's publisher (emit_state); empty: snapshots go nowhere.
  std::function<void(AppState&)> emit_state;
  // The command-facing shell and the task runtime, both living as long as the process:
  // with both, set-up makes the commands' context for the new state, puts the job
  // commands in it and hands it to commands_ready before the state is registered.
  Shell* command_shell = nullptr;
  TaskRuntime* runtime = nullptr;
  std::function<void(std::shared_ptr<CommandContext>)> commands_ready;
  // The shell's registry; false when a state or bridge was registered already.
  std::function<bool(std::shared_ptr<AppState>)> manage_state;
  SyncStartShell sync;
  // None, or the sentence why start at sign-in could not be changed. Empty: the
  // command shell's set_autostart, when there is one.
  std::function<std::optional<std::string>(bool on)> set_autostart;
  std::function<void()> build_tray;  // its failures are silent
  // Registers the link scheme; none, or the link handler's error text.
  std::function<std::optional<std::string>()> register_links;
  std::function<void()> listen_links;
  // The links the link handler holds for this start; none when it cannot tell.
  std::function<std::optional<std::vector<std::string>>()> current_links;
  std::function<void(const std::string& link)> route_link;
  std::function<void()> show_main_window;
};

// The configuration folder: the configuration base folder joined with `app_identifier`;
// none without a base. Fails: never. Thread: any.
std::optional<std::filesystem::path> config_folder(std::string_view app_identifier);

// The DOWNLOAD entry of a user-dirs.dirs text, read as text, never by a shell:
// XDG_DOWNLOAD_DIR="$HOME/..." (joined to `home`; none without one) or "/...",
// backslash escapes taken literally; the last such line holds. None for any other
// form. Fails: never. Thread: any.
std::optional<std::filesystem::path> download_entry(std::string_view text,
                                                    const std::optional<std::filesystem::path>& home);

// The system's download folder: the DOWNLOAD entry of <config base>/user-dirs.dirs,
// else the home folder, else an empty path. Fails: never. Thread: any.
std::filesystem::path system_download_folder();

// Whether `arg`, trimmed of white space and then of double quotes at both ends, begins
// with "tarlume://" in any ASCII letter case. Fails: never. Thread: any.
bool is_start_link(std::string_view arg);

// The first argument after the program name that is_start_link, unchanged; none.
// Fails: never. Thread: any.
std::optional<std::string> start_link_argument(std::span<const std::string> args);

// Whether an argument after the program name is exactly "--background".
// Fails: never. Thread: any.
bool starts_in_background(std::span<const std::string> args);

// What set-up loads from the configuration folder, before it builds the state.
struct LoadedFiles {
  std::vector<Job> jobs;  // interrupted ones paused
  Settings settings;
  std::vector<CertificateDer> certificates;
  std::vector<CertificateSummary> trusted;
  uint64_t next_id = 1;
};

// Reads transfers.json, settings.json and trusted-certificates.pem of `config_dir`
// (nothing without one): any file missing or unreadable gives empty lists or the
// defaults, silently; no file is changed. Fails: never. Thread: the start-up's.
LoadedFiles load_app_files(const std::optional<std::filesystem::path>& config_dir);

// The set-up itself, with `args` the process arguments (the program name first).
// Fails: "reading <exe_link>: <system's text>" when the executable's path cannot be
// found; nothing was registered then. Every other failure is reported on standard
// error ("tarlume-desktop: ..." lines) or passed over. Thread: main, once.
Status setup_app(std::span<const std::string> args, const SetupShell& shell);

}  // namespace tarlume
