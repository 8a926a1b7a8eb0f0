/*
 * Makes the application the desktop's handler for its link scheme and carries links to the router.
 * Links come from this process's own arguments, from the link handler, or from a second launch
 * that the instance server passes on. Opened links are kept in a main-thread list, so work
 * arriving from other threads is first posted there. Set-up registers the scheme, adds the
 * listener for later links and then routes those already present.
 */
#include "desktop/shell/link_handler.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/json_write.h"
#include "base/path_text.h"
#include "desktop/link/single_instance.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/window_config.h"
#include "desktop/store/desktop_entry.h"

namespace tarlume {

namespace {

constexpr const char* kSchemeMime = "x-scheme-handler/tarlume";

// Main thread only.
std::vector<std::string>& opened_links() {
  static std::vector<std::string> links;
  return links;
}
std::vector<std::function<void(const std::string&)>>& new_link_listeners() {
  static std::vector<std::function<void(const std::string&)>> listeners;
  return listeners;
}

// The process's arguments as the kernel keeps them.
std::vector<std::string> start_arguments() {
  std::string all;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
    ::close(fd);
  }
  std::vector<std::string> args;
  size_t from = 0;
  // Each argument ends with a NUL, and empty ones are kept: "app\0\0x\0" gives "app", "" and "x",
  // and the last step puts `from` at 7, the size, which ends the loop.
  while (from < all.size()) {
    size_t end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(from, end - from));
    from = end + 1;
  }
  return args;
}

void on_main(std::function<void()> fn) {
  // post runs it at once on the main thread, else at the loop's next turn.
  post(std::move(fn));
}

// The payload listeners get is a JSON array even for a single link.
std::string list_of_one(const std::string& address) {
  std::string out;
  json::Writer w(out);
  w.value(std::vector<std::string>{address});
  (void)w.finish();
  return out;
}

// The single-instance server lives as long as the process.
std::unique_ptr<InstanceServer>& instance_server() {
  static std::unique_ptr<InstanceServer> server;
  return server;
}

// Whether the user's mimeapps.list names `id` first as the scheme's default, as
// g_app_info_set_as_default_for_type leaves it.
bool is_default_handler(const std::string& id) {
  gchar* path = g_build_filename(g_get_user_config_dir(), "mimeapps.list", nullptr);
  GKeyFile* list = g_key_file_new();
  bool ours = false;
  if (g_key_file_load_from_file(list, path, G_KEY_FILE_NONE, nullptr)) {
    gchar** handlers = g_key_file_get_string_list(list, "Default Applications", kSchemeMime, nullptr, nullptr);
    // Only the first name counts, since it is the one the desktop prefers. A missing file, group
    // or key gives false, which leads to a new registration.
    ours = handlers != nullptr && handlers[0] != nullptr && id == handlers[0];
    g_strfreev(handlers);
  }
  g_key_file_free(list);
  g_free(path);
  return ours;
}

}  // namespace

// A relative XDG_DATA_HOME is passed over for HOME; with neither usable the path is empty, and
// register_link_scheme fails on that.
std::filesystem::path link_handler_entry_path() {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return data / "applications" / (std::string(kAppIdentifier) + ".desktop");
}

std::string link_handler_entry(const std::filesystem::path& exe) {
  const std::vector<std::string> words{lossy_utf8(exe.native())};
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += kProductName;
  // The desktop replaces %u with the one address being opened, so the link reaches the program as
  // an argument, where current_links looks for it.
  out += "\nExec=" + desktop_entry_exec(words, "%u");
  out += "\nMimeType=";
  out += kSchemeMime;
  out += ";\nNoDisplay=true\nTerminal=false\n";
  return out;
}

Status register_link_scheme(const std::filesystem::path& exe) {
  const std::filesystem::path path = link_handler_entry_path();
  if (path.empty()) return Error::msg("no folder for the link handler's entry");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error::os(ec.value()).context(path_text(path.parent_path()));
  // Most starts find both as they would leave them: then nothing is written, flushed to
  // disk or looked up in the desktop's index of every application.
  const std::string entry = link_handler_entry(exe);
  const std::string id = std::string(kAppIdentifier) + ".desktop";
  const bool same_entry = read_small_file(path.c_str()) == entry;
  if (same_entry && is_default_handler(id)) return {};
  // The entry has to be on disk before the lookup below, which finds it by its id. When only the
  // default is wrong, the file is left untouched.
  if (!same_entry) TL_TRY(save_file(path, entry, {.mode = 0644, .concurrent = true}).context(path_text(path)));

  // By its desktop id, so that mimeapps.list names the entry itself.
  GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
  if (info == nullptr) return Error::msg("the desktop does not find " + id);
  GError* error = nullptr;
  const gboolean made = g_app_info_set_as_default_for_type(G_APP_INFO(info), kSchemeMime, &error);
  g_object_unref(info);
  if (!made) {
    std::string text = error != nullptr ? error->message : "unknown failure";
    g_clear_error(&error);
    return Error::msg(std::move(text));
  }
  return {};
}

std::vector<std::string> current_links() {
  std::vector<std::string> links;
  const std::vector<std::string> args = start_arguments();
  // Starts at 1 to skip the program's own name. Links from the command line come first, then those
  // opened since, in order of arrival; nothing is removed, so a repeated call returns them again.
  for (size_t i = 1; i < args.size(); ++i) {
    if (is_link_address(args[i])) links.push_back(args[i]);
  }
  links.insert(links.end(), opened_links().begin(), opened_links().end());
  return links;
}

void listen_for_new_links(std::function<void(const std::string& payload)> listener) {
  // Links opened earlier are not replayed to a new listener; a caller that needs them reads
  // current_links, as set_up_links does.
  new_link_listeners().push_back(std::move(listener));
}

void open_in_link_handler(const std::string& address) {
  // Recorded before the listeners run, so one that calls current_links already sees this link.
  opened_links().push_back(address);
  const std::string payload = list_of_one(address);
  // A copy: a listener may add another.
  const auto listeners = new_link_listeners();
  for (const auto& listener : listeners) listener(payload);
}

LinkRouterSeams window_link_seams() {
  LinkRouterSeams seams;
  seams.emit = [](std::string_view event, const std::string& payload) {
    // The event name is only a view, and the posted call may run after the caller has returned, so
    // it is copied into the closure along with the payload.
    on_main([name = std::string(event), payload] { emit_event(name, payload); });
  };
  seams.show_main_window = [] { on_main([] { (void)show_window(kMainWindow.label); }); };
  seams.open_with_link_handler = [](const std::string& address) {
    on_main([address] { open_in_link_handler(address); });
  };
  return seams;
}

void set_up_links(const LinkApp& app, const std::filesystem::path& exe) {
  // A failed registration is only reported: links given as arguments or by a second launch can
  // still be routed.
  if (Status registered = register_link_scheme(exe); !registered.ok()) {
    std::fputs(("tarlume-desktop: could not register tarlume:// links: " + registered.error().text() + "\n").c_str(),
               stderr);
  }
  // Captures `app` by copy because the listener stays in a static list long after this call
  // returns.
  listen_for_new_links([app](const std::string& payload) { deep_link_listener(app, payload); });
  for (const std::string& link : current_links()) (void)route_open_link(app, link);
  const std::vector<std::string> args = start_arguments();
  if (std::optional<std::string> link = first_link_argument(args)) (void)route_open_link(app, *link);
}

Status serve_second_launches(const LinkApp& app) {
  std::optional<UniqueFd> listener = take_instance_listener();
  // No listener is not an error: the application carries on without serving second launches.
  if (!listener) return {};
  TL_ASSIGN(std::unique_ptr<InstanceServer> server, InstanceServer::start(std::move(*listener)));
  server->set_handler([app](const SecondLaunch& launch) {
    // Waiting is what makes the reference captures valid: when this returns, the function has
    // either run or been dropped because the loop has stopped. It also keeps the handler from
    // returning before the launch has been dealt with.
    post_and_wait([&app, &launch] {
      // Set before the launch is handled, so a window raised there already carries the launcher's
      // startup id, which the desktop can use when deciding on focus.
      if (launch.startup_id) {
        if (GtkWindow* window = shell_window(kMainWindow.label)) {
          gtk_window_set_startup_id(window, launch.startup_id->c_str());
        }
      }
      on_second_instance(app, launch.argv, launch.cwd);
    });
  });
  // The handler is in place by now; without this move the server would be destroyed on return.
  instance_server() = std::move(server);
  return {};
}

}  // namespace tarlume
