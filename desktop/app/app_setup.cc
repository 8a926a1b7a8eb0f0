/*
 * Brings the application from process arguments to a running state, in a fixed order. Folders and
 * saved files are read first, then the AppState is filled and handed to the shell, then sign-in
 * start, sync, tray and links follow, and the window comes last. The parsing helpers above
 * setup_app take plain text or arguments and answer none for what they cannot use, so a damaged
 * user-dirs file only leads to the next fallback. Once the executable's path is known, later
 * failures do not stop the set-up.
 */
#include "desktop/app/app_setup.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "base/file_io.h"
#include "base/stderr_write.h"
#include "base/trace.h"
#include "base/unicode_space.h"
#include "desktop/app/command_reply.h"
#include "desktop/app/job_commands.h"
#include "desktop/jobs/folder_upload.h"
#include "desktop/jobs/job_stop.h"
#include "desktop/jobs/partial_files.h"
#include "desktop/jobs/server_copy.h"
#include "desktop/jobs/ticket_notices.h"
#include "desktop/link/link_hooks.h"
#include "desktop/link/server_version_check.h"
#include "desktop/store/config_base.h"
#include "tls/trust_config.h"
#include "tls/trusted_file.h"

namespace tarlume {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR";
// Must stay lower case: is_start_link lowers only the argument's letters before comparing.
constexpr std::string_view kStartLinkPrefix = "tarlume://";

// One trace line per step (TARLUME_DEBUG), which the start-up benchmark times.
void trace_step(std::string_view step) { debug_line("set-up: " + std::string(step)); }

void error_line(std::string_view text) {
  std::string line = "tarlume-desktop: ";
  line.append(text);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}


// The quoted value of one `KEY="..."` line, its backslash escapes taken literally.
std::optional<std::string> quoted_value(std::string_view rest) {
  rest = trim_ascii_space(rest);
  if (rest.size() < 2 || rest.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    // The escaped character is added as it stands, so \" does not end the value: "a\"b" gives a"b.
    // A backslash as the very last character is kept as text, and the line then fails for want of
    // a closing quote.
    if (c == '\\' && i + 1 < rest.size()) {
      out += rest[++i];
    } else if (c == '"') {
      // Only blanks may follow the closing quote; anything else there refuses the whole line.
      if (!trim_ascii_space(rest.substr(i + 1)).empty()) return std::nullopt;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<fs::path> config_folder(std::string_view app_identifier) {
  std::optional<fs::path> base = config_base_folder();
  if (!base) return std::nullopt;
  return *base / std::string(app_identifier);
}

std::optional<fs::path> download_entry(std::string_view text, const std::optional<fs::path>& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim_ascii_space(text.substr(0, end));
    // The text moves past this line before any test can skip it, so each pass shortens it and the
    // loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.substr(0, kDownloadKey.size()) != kDownloadKey) continue;
    line.remove_prefix(kDownloadKey.size());
    line = trim_ascii_space(line);
    // The prefix test above also lets longer keys through, such as XDG_DOWNLOAD_DIRS; they are
    // dropped here, because "S" stands where "=" must.
    if (line.empty() || line.front() != '=') continue;
    std::optional<std::string> value = quoted_value(line.substr(1));
    if (!value) continue;
    constexpr std::string_view kHome = "$HOME";
    // $HOME counts only as a whole name: "$HOME" and "$HOME/x" match, "$HOMEX/x" does not. Since
    // that one does not begin with "/" either, it leaves an earlier found entry in place.
    if (value->compare(0, kHome.size(), kHome) == 0 && (value->size() == kHome.size() || (*value)[kHome.size()] == '/')) {
      if (!home) continue;
      const std::string below = value->substr(kHome.size());
      // "$HOME" and "$HOME/" leave at most one character and mean the home folder itself. For
      // "$HOME/Downloads" the slash is cut off first, because joining a path with an absolute one
      // would discard the home part.
      found = below.size() <= 1 ? *home : *home / below.substr(1);
    } else if (!value->empty() && value->front() == '/') {
      found = fs::path(*value);
    }
  }
  return found;
}

fs::path system_download_folder() {
  const std::optional<fs::path> home = home_folder();
  if (std::optional<fs::path> base = config_base_folder()) {
    const fs::path file = *base / std::string(kUserDirsName);
    if (Result<std::string> text = read_whole_file(file.c_str()); text.ok()) {
      if (std::optional<fs::path> entry = download_entry(*text, home)) return *entry;
    }
  }
  return home.value_or(fs::path());
}

bool is_start_link(std::string_view arg) {
  // Blanks go first and quotes second, so blanks inside the quotes remain and make the test fail.
  arg = trim_ascii_space(arg);
  while (!arg.empty() && arg.front() == '"') arg.remove_prefix(1);
  while (!arg.empty() && arg.back() == '"') arg.remove_suffix(1);
  // Keeps the loop below from reading past the end of a short argument.
  if (arg.size() < kStartLinkPrefix.size()) return false;
  for (size_t i = 0; i < kStartLinkPrefix.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kStartLinkPrefix[i]) return false;
  }
  return true;
}

std::optional<std::string> start_link_argument(std::span<const std::string> args) {
  // Starts at 1 to pass over the program name; an empty list is never read.
  for (size_t i = 1; i < args.size(); ++i) {
    if (is_start_link(args[i])) return args[i];
  }
  return std::nullopt;
}

bool starts_in_background(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kBackgroundArgument) return true;
  }
  return false;
}

LoadedFiles load_app_files(const std::optional<fs::path>& config_dir) {
  LoadedFiles files;
  files.jobs = load_transfers(config_dir);
  // Done before setup_app moves the jobs into the state, so the rest of the program never meets an
  // interrupted job in its loaded form.
  for (Job& job : files.jobs) pause_interrupted_job(job);
  files.settings = load_settings(config_dir);
  // One above the highest saved id, so a new job cannot take the id of a loaded one: ids 3 and 7
  // give 8, no jobs leave 1.
  for (const Job& job : files.jobs) files.next_id = std::max(files.next_id, job.id + 1);
  if (config_dir) {
    // A file that cannot be read or holds no certificate trusts nothing, unreported; one
    // that may not be the user's choice trusts nothing, and the line says why.
    Result<std::vector<CertificateDer>> read = read_trusted_certificates(*config_dir);
    if (read.ok()) {
      files.certificates = std::move(*read);
    } else if (const TrustedFileFault* fault = read.error().find<TrustedFileFault>();
               fault != nullptr && fault->kind() == TrustedFileFault::Kind::Unsafe) {
      (void)stderr_write("tarlume-desktop: not trusting its certificates: " + fault->text() + "\n");
    }
  }
  // Made while the certificates are still here, since setup_app moves them away before it builds
  // the state.
  files.trusted = trusted_certificate_summaries(files.certificates);
  return files;
}

Status setup_app(std::span<const std::string> args, const SetupShell& shell) {
  trace_step("begins");
  const std::optional<fs::path> config_dir = config_folder(shell.app_identifier);
  fs::path download_dir = system_download_folder();
  std::error_code ec;
  fs::path exe = fs::read_symlink(shell.exe_link, ec);
  // The one failure that ends the set-up. Up to here folders were only looked up, so nothing has
  // to be undone.
  if (ec) return Error::os(ec.value(), "reading " + shell.exe_link.string());

  trace_step("folders");
  LoadedFiles files = load_app_files(config_dir);
  // In place before the hooks that make server clients are installed and before the sync side
  // starts.
  set_trusted_certificates(std::move(files.certificates));
  trace_step("files loaded, " + std::to_string(files.jobs.size()) + " jobs");

  std::shared_ptr<AppState> state = make_app_state();
  state->exe_path = std::move(exe);
  state->default_download_dir = std::move(download_dir);
  state->config_dir = config_dir;
  state->publisher = shell.emit_state;
  // Must precede install_server_copy_hooks, which is given this pointer.
  state->checksums = std::make_shared<ChecksumCache>(config_dir);
  install_server_copy_hooks(state->hooks, ServerCopyTools{WaitClock::system(), state->checksums});
  install_folder_upload_hooks(state->hooks);
  install_link_hooks(state->hooks);
  install_server_version_check(*state);
  state->hooks.make_server_client = [](AppState&, const std::string& origin) { return make_server_client(origin); };
  state->hooks.clean_partial_files = [](Job& job) { clean_partial_files(job); };
  // Filled without the lock, because the state has not yet gone to commands_ready, manage_state or
  // start_sync.
  state->jobs = std::move(files.jobs);
  state->settings = std::move(files.settings);
  state->trusted = std::move(files.trusted);
  state->next_id = files.next_id;
  // The context is built by dereferencing both pointers, so one alone is not enough. The job
  // commands are put in before commands_ready receives the context.
  if (shell.command_shell != nullptr && shell.runtime != nullptr) {
    auto commands = std::make_shared<CommandContext>(CommandContext{state, *shell.command_shell, *shell.runtime, {}, {}});
    install_job_commands(*commands);
    if (shell.commands_ready) shell.commands_ready(std::move(commands));
  }
  if (shell.manage_state) (void)shell.manage_state(state);
  trace_step("state registered");

  bool start_at_login = false;
  {
    // By now others may hold the state, so the flag is copied under the lock. The lock is released
    // before the registration is changed, which can mean file work.
    std::lock_guard lock(state->lock);
    start_at_login = state->settings.start_at_login;
  }
  std::optional<std::string> refused;
  if (shell.set_autostart) {
    refused = shell.set_autostart(start_at_login);
  } else if (shell.command_shell != nullptr) {
    refused = shell.command_shell->set_autostart(start_at_login);
  }
  if (refused) error_line(*refused);
  trace_step("start at sign-in");

  (void)start_sync(config_dir, state, shell.sync);
  trace_step("sync side");

  if (shell.build_tray) shell.build_tray();
  trace_step("tray");
  if (shell.register_links) {
    if (std::optional<std::string> failed = shell.register_links()) {
      error_line(std::string(kLinkRegisterFailed) + *failed);
    }
  }
  // Listening begins before the held links are read. Those are then routed in their order, and a
  // link among the arguments comes after them.
  if (shell.listen_links) shell.listen_links();
  if (shell.route_link) {
    if (shell.current_links) {
      if (std::optional<std::vector<std::string>> links = shell.current_links()) {
        for (const std::string& link : *links) shell.route_link(link);
      }
    }
    if (std::optional<std::string> link = start_link_argument(args)) shell.route_link(*link);
  }
  trace_step("links");
  // A background start goes through all the steps above and only leaves out the window.
  if (!starts_in_background(args) && shell.show_main_window) shell.show_main_window();
  trace_step("window");
  return {};
}

}  // namespace tarlume
