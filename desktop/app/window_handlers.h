// What the window application does around its window: the tray menu's choices and the
// icon's clicks, the close that hides (with a one-time notice), the quit that asks
// while transfers run or wait, and the snapshot sent to the page.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "desktop/app/window_host.h"
#include "desktop/jobs/app_state.h"

namespace tarlume {

// The tray menu, in its order: item ids (what handle_tray_menu compares) and labels.
struct TrayItem {
  std::string_view id;
  std::string_view label;
};
inline constexpr std::array<TrayItem, 4> kTrayItems{{
    {"open", "Open Tarlume Desktop"},
    {"pause_all", "Pause all syncing"},
    {"resume_all", "Resume all syncing"},
    {"quit", "Quit Tarlume Desktop"},
}};
inline constexpr std::string_view kTrayTooltip = "Tarlume Desktop";

inline constexpr std::string_view kCloseNoticeTitle = "Tarlume Desktop is still running";
inline constexpr std::string_view kCloseNoticeBody =
    "It keeps working in the background. Open Tarlume Desktop again to bring its window back. To quit, use "
    "Quit under Settings.";

// One event of the tray icon as the platform reports it.
struct TrayEvent {
  enum class Kind : uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : uint8_t { Left, Right, Middle };
  enum class State : uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;  // clicks only
  State state = State::Up;       // single clicks only
};

// A menu choice by item id, compared whole and case-sensitively: "open" shows the main
// window, "pause_all" and "resume_all" pause or resume all syncing, "quit" is
// request_quit; any other id does nothing. Fails: never. Thread: main.
void handle_tray_menu(WindowHost& host, std::string_view id);

// Shows the main window for a single left click at the button's release; every other
// event does nothing. Fails: never. Thread: main.
void handle_tray_click(WindowHost& host, const TrayEvent& event);

// The close request of the main window (the shell has stopped the close): hides the
// window; the first time in a configuration folder it also shows the close notice and
// saves closeNoticeShown (set even when the notice or the save fails, so it is not
// tried again in this run). Fails: never. Thread: main.
void handle_window_close(WindowHost& host);

// Quits (status 0; when the exit cannot be delivered the process ends at once) unless
// transfers run or wait; then shows the main window and emits "confirm-quit" with their
// number. Without an application state it quits. Fails: never. Thread: main, or a
// command's.
void request_quit(WindowHost& host);

// Builds the state's snapshot and sends it as "state"; a view that cannot be written
// sends nothing. The state's publisher. Fails: never. Thread: any publishing thread,
// without the AppState lock.
void emit_state(WindowHost& host, AppState& state);

// The number of jobs that run or wait ("running", "queued"). Fails: never. Thread: the
// holder of the AppState lock.
uint64_t jobs_running_or_queued(const AppState& state);

}  // namespace tarlume
