// The window application's fixed configuration: who it is, its one main window, the
// window icon, the link scheme, the page's origin and the content policy every page
// response carries. Nothing here is read from a file or changes while the program runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/shell/page_files.h"

namespace tarlume {

inline constexpr std::string_view kProductName = "Tarlume Desktop";
inline constexpr std::string_view kExecutableName = "tarlume-desktop";
inline constexpr std::string_view kPackageName = "tarlume-desktop";
inline constexpr std::string_view kPackageDescription =
    "Tarlume Desktop: opens tarlume:// links and runs transfers at full speed";
// Names the configuration folder and the desktop files: never changed between versions.
inline constexpr std::string_view kAppIdentifier = "com.tarlume.desktop";
// The links the link handler registers (tarlume://...).
inline constexpr std::string_view kLinkScheme = "tarlume";

// The page's own scheme and origin: not the link scheme, so an opened link can never
// reach the page as an address.
inline constexpr std::string_view kPageScheme = "tarlume-app";
inline constexpr std::string_view kPageOrigin = "tarlume-app://localhost";

// The policy of every page response. Nothing listens at the http:// origin (a reserved
// name): commands travel as script messages.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data:; connect-src ipc: http://ipc.invalid";

struct WindowConfig {
  std::string_view label;
  std::string_view page;   // a path of the page files, without the leading "/"
  std::string_view title;
  int width = 0, height = 0;          // inner size at creation, logical pixels
  int min_width = 0, min_height = 0;  // the window never gets smaller
  bool visible = false;               // shown by the start-up step, not at creation
};

inline constexpr WindowConfig kMainWindow{"main", "index.html", "Tarlume Desktop", 860, 640, 600, 480, false};

inline constexpr int kIconSide = 32;
using WindowIcon = std::array<uint8_t, kIconSide * kIconSide * 4>;

// Everything the shell is built from, made once on the context thread.
struct AppContext {
  std::string_view product = kProductName;
  std::string_view identifier = kAppIdentifier;
  WindowConfig main_window = kMainWindow;
  std::string_view content_policy = kContentPolicy;
  std::span<const PageFile> page_files;
  const WindowIcon* icon = nullptr;  // 32 x 32 RGBA, rows top down
};

// The window and tray icon: the page's mark (two nested upper arcs, the outer dark, the
// inner orange) on a clear ground, 32 x 32 RGBA (4,096 bytes), drawn once.
// Fails: never. Thread: any.
const WindowIcon& window_icon();

// The configuration above with `page_files` as the page (the window's own, or a test
// build's). Fails: only for lack of memory (thrown). Thread: any.
AppContext build_context(std::span<const PageFile> page_files);

}  // namespace tarlume
