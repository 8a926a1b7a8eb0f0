/*
 * Keeps the start-at-sign-in registration as a Desktop Entry file and changes it only when its
 * present state differs from the wanted one. set_autostart_of works out the file and program paths
 * from the AppState, builds an AutostartFile and passes it to set_autostart, which asks first and
 * then enables or disables. An empty file path stands for a missing configuration folder, and each
 * method of AutostartFile tests for it before touching the disk.
 */
#include "desktop/app/autostart.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/unicode_space.h"
#include "desktop/app/shell.h"
#include "desktop/store/desktop_entry.h"

namespace tarlume {

namespace fs = std::filesystem;

std::optional<std::string> set_autostart(AutostartService& service, bool on) {
  const Result<bool> now = service.enabled();
  // A failed question counts as off, so switching on is still tried and reports its own failure,
  // while switching off ends here without a sentence.
  const bool current = now.ok() && *now;
  if (current == on) return std::nullopt;
  const Status changed = on ? service.enable() : service.disable();
  if (changed.ok()) return std::nullopt;
  return std::string(kAutostartRefused) + changed.error().root_text();
}

fs::path autostart_file_path(const fs::path& config_base, std::string_view app_id) {
  // Joined as text, so dots inside the app id stay part of the name.
  return config_base / "autostart" / (std::string(app_id) + ".desktop");
}

Result<std::string> autostart_entry_text(const fs::path& program, std::string_view name) {
  if (!json::valid_utf8(program.native())) return Error::msg("the program's path is not UTF-8 text");
  // Two separate words, so a space in the path does not split the command. The second must equal
  // kBackgroundArgument, which starts_in_background compares exactly.
  const std::vector<std::string> words{program.native(), "--background"};
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += desktop_entry_value_escape(name);
  text += "\nExec=";
  text += desktop_entry_exec(words);
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

namespace {


}  // namespace

bool desktop_entry_hidden(std::string_view text) {
  bool in_entry = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim_ascii_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with('[')) {
      // Any other group header switches this off again, so a Hidden key in an action group does
      // not count.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_ascii_space(line.substr(0, eq)) != "Hidden") continue;
    // "Hidden = true" counts, "True" does not. A false value does not end the search, so a later
    // true in the group still hides the entry.
    if (trim_ascii_space(line.substr(eq + 1)) == "true") return true;
  }
  return false;
}

Result<bool> AutostartFile::enabled() {
  if (file_.empty()) return Error::msg("no configuration folder");
  Result<std::string> text = read_whole_file(file_.c_str());
  if (!text.ok()) {
    // A missing file is a plain "off"; other read errors go back to the caller as "cannot tell".
    if (text.error().os_code() == ENOENT) return false;
    return text.error();
  }
  return !desktop_entry_hidden(*text);
}

Status AutostartFile::enable() {
  if (file_.empty()) return Error::msg("no configuration folder");
  // Built before the folder is made, so an unusable program path leaves nothing behind on disk.
  TL_ASSIGN(std::string text, autostart_entry_text(program_, name_));
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return Error::os(ec.value()).context("creating " + file_.parent_path().string());
  return save_file(file_, text, {.mode = 0644, .concurrent = true});
}

Status AutostartFile::disable() {
  if (file_.empty()) return Error::msg("no configuration folder");
  std::error_code ec;
  fs::remove(file_, ec);
  if (ec && ec.value() != ENOENT) return Error::os(ec.value()).context("removing " + file_.string());
  return {};
}

std::optional<std::string> set_autostart_of(const AppState* state, std::string_view app_id, std::string_view name,
                                            bool on) {
  fs::path file;
  // Taking the parent undoes the join made by config_folder: base/app becomes base, and the file
  // is base/autostart/app.desktop.
  if (state != nullptr && state->config_dir) file = autostart_file_path(state->config_dir->parent_path(), app_id);
  fs::path program = state != nullptr ? state->exe_path : fs::path();
  if (program.empty()) {
    std::error_code ec;
    program = fs::read_symlink("/proc/self/exe", ec);
  }
  AutostartFile service(std::move(file), std::move(program), std::string(name));
  return set_autostart(service, on);
}

}  // namespace tarlume
