// A StatusNotifierWatcher of the test's own on the session bus (a BusService), which
// the program's tray item registers with; and the item's menu as the desktop's panel
// reads it and clicks it, over dbusmenu.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "tests/desktop/window/bus_service.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume::test {

inline constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// The watcher, with a host registered: the program's library then makes a tray item.
class TrayWatcher {
 public:
  TrayWatcher()
      : service_("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, {},
                 [](const std::string& property) -> GVariant* {
                   if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                   if (property == "ProtocolVersion") return g_variant_new_int32(0);
                   if (property == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
                   return nullptr;
                 }) {}
  bool owned() { return service_.owned(); }
  BusService& service() { return service_; }

 private:
  BusService service_;
};

// The item's dbusmenu layout: the labels of its top-level children and their ids.
struct MenuItem {
  int id;
  std::string label;
};
inline std::vector<MenuItem> menu_layout(GDBusConnection* bus, const std::string& name, const std::string& path) {
  std::vector<MenuItem> out;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kWindowWaitMs, nullptr, nullptr);
  if (reply == nullptr) return out;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out.push_back({id, label});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// The item the program registered with `watcher` (waited for): its bus name, object
// path and menu path, as a panel finds them; empty names when none came.
struct TrayItem {
  std::string name;
  std::string item;
  std::string menu;
};
inline TrayItem registered_item(TrayWatcher& watcher, GDBusConnection* bus) {
  TrayItem out;
  const std::vector<BusCall> registered = watcher.service().wait_calls("RegisterStatusNotifierItem", 1);
  if (registered.size() != 1 || registered[0].strings.size() != 1) return out;
  const std::string said = registered[0].strings[0];
  out.name = said.starts_with("/") ? registered[0].sender : said;
  out.item = said.starts_with("/") ? said : "/StatusNotifierItem";
  GVariant* menu_reply = g_dbus_connection_call_sync(
      bus, out.name.c_str(), out.item.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr, G_DBUS_CALL_FLAGS_NONE, kWindowWaitMs,
      nullptr, nullptr);
  if (menu_reply == nullptr) return out;
  GVariant* menu_value = nullptr;
  g_variant_get(menu_reply, "(v)", &menu_value);
  out.menu = g_variant_get_string(menu_value, nullptr);
  g_variant_unref(menu_value);
  g_variant_unref(menu_reply);
  return out;
}

// Clicks the menu entry `id` as the panel does.
inline void click_menu(GDBusConnection* bus, const TrayItem& item, int id) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, item.name.c_str(), item.menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kWindowWaitMs, nullptr, nullptr);
  if (r != nullptr) g_variant_unref(r);
}

}  // namespace tarlume::test
