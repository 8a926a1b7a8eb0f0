// Start at sign-in: the Desktop Entry file in the configuration base folder's
// "autostart" folder that starts the program with exactly "--background", and the rule
// that brings the registration to the wanted state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/jobs/app_state.h"

namespace tarlume {

// Asks and changes the desktop's start-at-sign-in registration.
class AutostartService {
 public:
  virtual ~AutostartService() = default;
  // Whether the registration is on. Fails: when the service cannot tell.
  virtual Result<bool> enabled() = 0;
  // Switches it on or off. Fails: the service's reason.
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// Brings the registration to `on`: nothing when it already is (a question that fails
// counts as "off"), else enable or disable. Answers none, or the sentence
// kAutostartRefused + the failure's root text. Fails: never. Thread: any.
std::optional<std::string> set_autostart(AutostartService& service, bool on);

// "<config base>/autostart/<app id>.desktop". Fails: never. Thread: any.
std::filesystem::path autostart_file_path(const std::filesystem::path& config_base, std::string_view app_id);

// The entry's text: an application named `name` whose Exec is `program` (quoted and
// escaped) and "--background". Fails: "the program's path is not UTF-8 text" (the file
// could not carry it). Thread: any.
Result<std::string> autostart_entry_text(const std::filesystem::path& program, std::string_view name);

// The registration as that file: on when it exists and its [Desktop Entry] group does
// not say Hidden=true; enable writes it whole (save_file, mode 0644) after
// making its folder; disable removes it (a missing file is no failure). Without a
// configuration base folder (`file` empty) nothing can be asked or changed.
// Fails: the system's error of the step (errno's text as its root), "the program's path
// is not UTF-8 text", "no configuration folder". Thread: any; one writer per file.
class AutostartFile final : public AutostartService {
 public:
  AutostartFile(std::filesystem::path file, std::filesystem::path program, std::string name)
      : file_(std::move(file)), program_(std::move(program)), name_(std::move(name)) {}
  Result<bool> enabled() override;
  Status enable() override;
  Status disable() override;

 private:
  std::filesystem::path file_;
  std::filesystem::path program_;
  std::string name_;
};

// set_autostart through the AutostartFile of `state`: its configuration folder's parent
// is the configuration base folder (the folder is the base joined with `app_id`), its
// executable the program (the running one, /proc/self/exe, when the state has none).
// Without a state or a configuration folder: "no configuration folder" in the sentence,
// and "off" succeeds. Fails: never. Thread: any, without the AppState lock.
std::optional<std::string> set_autostart_of(const AppState* state, std::string_view app_id, std::string_view name,
                                            bool on);

// Whether the text of a Desktop Entry file says Hidden=true in its [Desktop Entry]
// group (blanks around "=" allowed). Fails: never. Thread: any.
bool desktop_entry_hidden(std::string_view text);

}  // namespace tarlume
