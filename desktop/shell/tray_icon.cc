/*
 * Builds the tray icon and its menu once per process and remembers the outcome. build_tray guards
 * build, which makes the menu items, the menu and then the indicator through the functions of the
 * library loaded at run time. A chosen item comes back through on_item, which finds the host in
 * the shared Tray state, so the host must outlive the menu.
 */
#include "desktop/shell/tray_icon.h"

#include <gtk/gtk.h>

#include <array>
#include <string>

#include "desktop/app/window_handlers.h"
#include "desktop/shell/indicator_library.h"

namespace tarlume {

namespace {

// Main-thread state without a lock. `built` says that a build was tried, `ok` that it succeeded.
struct Tray {
  bool built = false;
  bool ok = false;
  WindowHost* host = nullptr;
  AppIndicatorHandle* indicator = nullptr;  // kept for the life of the process
};

Tray& tray() {
  static Tray* const t = new Tray();
  return *t;
}

void on_item(GtkMenuItem*, gpointer id) {
  handle_tray_menu(*tray().host, static_cast<const TrayItem*>(id)->id);
}

// The icon as a file a status-notifier host can read; empty when it cannot be written.
std::string icon_file(const WindowIcon& icon) {
  // The pixbuf borrows the icon's pixels without a copy, so `icon` must live until the unref
  // below. A row is 32 * 4 = 128 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                               kIconSide * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return {};
  gchar* path = g_build_filename(g_get_user_runtime_dir(), "tarlume-desktop-tray.png", nullptr);
  // The first nullptr drops the error details, the second ends the option list. A failed save
  // gives an empty name, and build then uses the themed icon.
  std::string out = gdk_pixbuf_save(pixbuf, path, "png", nullptr, nullptr) ? path : "";
  g_free(path);
  g_object_unref(pixbuf);
  return out;
}

bool build(WindowHost& host, const WindowIcon* icon) {
  // Without the library the program goes on without a tray, and says nothing.
  const IndicatorLibrary* lib = indicator_library();
  if (lib == nullptr) return false;
  std::array<GtkWidget*, kTrayItems.size()> items{};
  for (size_t i = 0; i < kTrayItems.size(); ++i) {
    // A string_view need not end in a null byte, which GTK expects, so the label is copied first.
    const std::string label(kTrayItems[i].label);
    items[i] = gtk_menu_item_new_with_label(label.c_str());
    if (items[i] == nullptr) return false;
  }
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return false;
  for (size_t i = 0; i < kTrayItems.size(); ++i) {
    // The signal keeps the address of the table entry, so kTrayItems must live as long as the
    // menu. The const_cast only fits gpointer; on_item does not write through it.
    g_signal_connect(items[i], "activate", G_CALLBACK(on_item), const_cast<TrayItem*>(&kTrayItems[i]));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), items[i]);
    gtk_widget_show(items[i]);
  }
  const std::string id(kAppIdentifier);
  const std::string file = icon != nullptr ? icon_file(*icon) : std::string();
  AppIndicatorHandle* indicator = lib->make(id.c_str(), file.empty() ? "network-transmit-receive" : file.c_str(),
                                            kIndicatorCategoryApplicationStatus);
  if (indicator == nullptr) {
    // A new menu has only a floating reference. Sinking it first makes the unref destroy the menu
    // together with its items.
    g_object_ref_sink(menu);
    g_object_unref(menu);
    return false;
  }
  const std::string title(kTrayTooltip);
  lib->set_title(indicator, title.c_str());
  lib->set_menu(indicator, GTK_MENU(menu));
  lib->set_status(indicator, kIndicatorStatusActive);
  tray().host = &host;
  tray().indicator = indicator;
  return true;
}

}  // namespace

bool build_tray(WindowHost& host, const WindowIcon* icon) {
  Tray& t = tray();
  if (!t.built) {
    // Set before the attempt, so a failed build is not tried again and later calls return the same
    // false.
    t.built = true;
    t.host = &host;
    t.ok = build(host, icon);
  }
  return t.ok;
}

}  // namespace tarlume
