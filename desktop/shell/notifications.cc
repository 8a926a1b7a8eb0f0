/*
 * Sends a title and a body to the notification service without blocking the main loop. The text is
 * checked and copied into a heap pair, which travels through the asynchronous bus lookup to
 * call_notify; that callback makes the D-Bus call and frees the pair.
 */
#include "desktop/shell/notifications.h"

#include <gio/gio.h>

#include <string>

#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

namespace {

void call_notify(GObject* source, GAsyncResult* result, gpointer data) {
  // Owned here: the pair is deleted at the end whether or not a bus was found.
  auto* texts = static_cast<std::pair<std::string, std::string>*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  (void)source;
  if (bus != nullptr) {
    const std::string app(kProductName);
    g_dbus_connection_call(bus, std::string(kNotificationsName).c_str(), std::string(kNotificationsPath).c_str(),
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", texts->first.c_str(),
                                         texts->second.c_str(), nullptr, nullptr, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }
  delete texts;
}

}  // namespace

void notify(std::string_view title, std::string_view body) {
  post([t = std::string(title), b = std::string(body)] {
    // D-Bus strings must be valid UTF-8, so a bad title or body drops the whole notification.
    if (!g_utf8_validate(t.c_str(), -1, nullptr) || !g_utf8_validate(b.c_str(), -1, nullptr)) return;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, call_notify, new std::pair<std::string, std::string>(t, b));
  });
}

}  // namespace tarlume
