#include "desktop/shell/opener.h"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace tarlume {

namespace {

Error gio_error(GError* e) {
  Error out = Error::msg(e != nullptr ? e->message : "the desktop gave no reason");
  if (e != nullptr) g_error_free(e);
  return out;
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return Error::msg("path is not absolute");
  GError* e = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &e);
  if (uri == nullptr) return gio_error(e);
  std::string out(uri);
  g_free(uri);
  return out;
}

// What a reveal does once the file manager has answered, or not.
struct LateReveal {
  std::string folder;  // its URI, opened when no file manager answers
  std::function<void(const Error&)> failure;
};

}  // namespace

Status open_uri(std::string_view uri) {
  const std::string text(uri);
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &e)) return gio_error(e);
  return {};
}

Status open_folder_uri(const std::filesystem::path& folder) {
  TL_ASSIGN(std::string uri, file_uri(folder));
  return open_uri(uri);
}

Status reveal_in_folder(const std::filesystem::path& file, std::function<void(const Error&)> late_failure) {
  TL_ASSIGN(std::string uri, file_uri(file));
  TL_ASSIGN(std::string folder, file_uri(file.parent_path()));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return open_uri(folder);
  // Not waited for: the file manager may be started for the call, and the main thread
  // must not stop meanwhile. Without one, its folder opens instead.
  const gchar* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(
      bus, std::string(kFileManagerName).c_str(), std::string(kFileManagerPath).c_str(),
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<LateReveal> late(static_cast<LateReveal*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
          g_variant_unref(reply);
          return;
        }
        Status opened = open_uri(late->folder);
        if (!opened.ok() && late->failure) late->failure(opened.error());
      },
      new LateReveal{std::move(folder), std::move(late_failure)});
  g_object_unref(bus);
  return {};
}

}  // namespace tarlume
