#include "desktop/shell/opener.h"

#include <gio/gio.h>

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

Status reveal_in_folder(const std::filesystem::path& file) {
  TL_ASSIGN(std::string uri, file_uri(file));
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* answer = g_dbus_connection_call_sync(
        bus, std::string(kFileManagerName).c_str(), std::string(kFileManagerPath).c_str(),
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (answer != nullptr) {
      g_variant_unref(answer);
      return {};
    }
  }
  return open_folder_uri(file.parent_path());
}

}  // namespace tarlume
