#include "desktop/shell/gtk_command_shell.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "desktop/shell/gtk_shell.h"

namespace tarlume {

namespace {

Status gio_failure(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "the desktop gave no reason";
  g_clear_error(&error);
  return Error::msg(std::move(text));
}

Status launch_default(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) return gio_failure(error);
  return {};
}

// The file: address of a local path, its characters escaped by GIO.
std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

// Asks the file manager to show the file selected in its folder, without waiting on
// it (it may be started for the call); when none answers, the folder opens instead.
bool show_items(const std::filesystem::path& file) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const std::string uri = file_uri(file);
  const char* uris[] = {uri.c_str(), nullptr};
  auto* folder_uri = new std::string(file_uri(file.parent_path()));
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
          g_variant_unref(reply);
        } else {
          (void)launch_default(folder->c_str());
        }
      },
      folder_uri);
  g_object_unref(bus);
  return true;
}

}  // namespace

Status GtkCommandShell::open_address(std::string_view address) { return launch_default(std::string(address).c_str()); }

Status GtkCommandShell::open_folder(const std::filesystem::path& folder) {
  return launch_default(file_uri(folder).c_str());
}

Status GtkCommandShell::reveal_file(const std::filesystem::path& file) {
  if (show_items(file)) return {};
  return open_folder(file.parent_path());
}

std::optional<std::filesystem::path> GtkCommandShell::pick_folder() { return std::nullopt; }

std::optional<std::filesystem::path> GtkCommandShell::pick_file(const std::optional<PickerFilter>&) {
  return std::nullopt;
}

std::vector<std::filesystem::path> GtkCommandShell::pick_files() { return {}; }

std::vector<std::filesystem::path> GtkCommandShell::pick_folders() { return {}; }

std::optional<std::string> GtkCommandShell::set_autostart(bool) { return std::nullopt; }

void GtkCommandShell::request_quit() { shell_exit(0); }

bool GtkCommandShell::exit(int status) {
  shell_exit(status);
  return true;
}

void GtkCommandShell::post(std::function<void()> job) { post_soon(std::move(job)); }

}  // namespace tarlume
