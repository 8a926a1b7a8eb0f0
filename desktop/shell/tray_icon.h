// The tray icon with its menu: a status-notifier item (libayatana-appindicator3 or
// libappindicator3, loaded at run time by indicator_library; either falls back to a
// status icon by itself when no watcher is on the bus) carrying the four items of
// kTrayItems, the product's title and the window icon. Menu choices go to
// handle_tray_menu. A status-notifier item is told of no click on the icon itself (the
// host opens the menu), so nothing reaches handle_tray_click from here.
#pragma once

#include "desktop/app/window_host.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

// Builds the tray for `host` once: the four items in their order, then the menu, then
// the icon (with `icon` written as a PNG file under the user's runtime folder when
// given, else a themed icon name). Any failure, no loadable library included, leaves
// the program without a tray and says nothing; answers whether the tray exists. A
// second call answers as the first.
// Fails: never. Thread: main, from the start-up step.
bool build_tray(WindowHost& host, const WindowIcon* icon);

}  // namespace tarlume
