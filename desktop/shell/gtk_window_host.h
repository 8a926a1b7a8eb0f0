// The window side of the handlers (WindowHost) on GTK: the application state from the
// shell's registry, the main window, the page's events, the notification service, the
// sync pause the sync side registers, and the main loop's exit.
#pragma once

#include <functional>

#include "base/result.h"
#include "desktop/app/window_host.h"

namespace tarlume {

// What the sync side registers with the shell's managed state so that the tray can
// pause and resume all syncing.
struct SyncPauseAll {
  std::function<Status(bool paused)> set;
};

// The process's one window side. Fails: never. Thread: any.
WindowHost& gtk_window_host();

}  // namespace tarlume
