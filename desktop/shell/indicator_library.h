// Loads the tray's status-notifier library at run time, the first of
// libayatana-appindicator3 and libappindicator3 that loads, and holds the few calls the
// tray makes into it. A desktop without either still starts, with no tray: nothing of
// it is linked into the window module.
#pragma once

#include <gtk/gtk.h>

namespace tarlume {

// The library's indicator object, as opaque as it is to the tray.
struct AppIndicatorHandle;

// The library's values the tray passes (the same in both libraries).
inline constexpr int kIndicatorCategoryApplicationStatus = 0;
inline constexpr int kIndicatorStatusActive = 1;

// The calls the tray makes, each found by its name in the loaded library.
struct IndicatorLibrary {
  AppIndicatorHandle* (*make)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_title)(AppIndicatorHandle* indicator, const char* title) = nullptr;
  void (*set_menu)(AppIndicatorHandle* indicator, GtkMenu* menu) = nullptr;
  void (*set_status)(AppIndicatorHandle* indicator, int status) = nullptr;
};

// The library's names, tried in this order.
inline constexpr const char* kIndicatorLibraryNames[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

// The calls of the first library of kIndicatorLibraryNames that loads and has all four;
// null when none does. Loaded once, on the first call, and never unloaded (its objects
// live as long as the process). Fails: never (null). Thread: main.
const IndicatorLibrary* indicator_library();

}  // namespace tarlume
