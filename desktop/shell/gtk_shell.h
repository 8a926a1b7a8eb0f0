// Runs the window application's GTK main loop: the hidden main window with its web
// view on the page scheme, the set-up hook once the loop is ready, work posted from
// other threads, the managed state, the windows by label, and the exit that runs the
// exit handler and then ends the process with the stored status.
//
//   main thread:  shell_run ─ gtk_init ─ window + view ─ [idle] setup ─ gtk_main ...
//                 ... page load: once the window is mapped, or after set-up if it stays hidden
//                 ... shell_exit(code) ─ gtk_main_quit ─ exit handler ─ flush ─ _exit
//   any thread:   post / post_and_wait ─ queue (our lock) + idle source ─ main thread
//
// The process ends with _exit: released threads (runners, notices, the sync thread)
// may still run when the loop ends, and static destructors under them would crash or
// tear a file being saved.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/shell/command_bridge.h"
#include "desktop/shell/managed_state.h"
#include "desktop/shell/window_config.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tarlume {

struct ShellStart {
  AppContext context;
  BridgeDispatch dispatch;         // empty: every command is unknown
  std::function<void()> setup;     // once, on the main thread, when the loop is ready
  std::function<void()> on_exit;   // on the main thread after the loop has stopped
  std::function<void()> on_close;  // the main window's close request (stopped); empty: hide
  bool developer_extras = false;   // the inspector and console lines: test builds only
  std::string start_path;          // the main window's page; empty: the configured one
  // Told of every navigation and new window refused, with its address (tests).
  std::function<void(const std::string& uri)> on_refused;
  // Test builds: given the main view's context before the view is built; true builds
  // that view for a WebDriver session (desktop/shell/automation.h). Empty: no driving.
  std::function<bool(WebKitWebContext*)> automation;
};

// Builds the shell from `start` and runs its loop on the calling (main) thread until
// shell_exit; then runs on_exit, flushes standard output and error and ends the process
// with the stored status. Never returns.
// Fails: a display that cannot be opened prints "Tarlume Desktop could not start: " and
// the reason on standard error and ends with status 101. Thread: main, once.
[[noreturn]] void shell_run(ShellStart start);

// Whether the caller runs on the main thread (the one running shell_run). Fails: never.
// Thread: any.
bool on_main_thread();

// Runs `fn` on the main thread: at once when called there, else at the loop's next turn
// (a call after the loop has stopped is dropped). Fails: never. Thread: any.
void post(std::function<void()> fn);

// As post, but never at once: on the main thread too, `fn` runs at the loop's next
// turn, after what runs now. Fails: never. Thread: any.
void post_soon(std::function<void()> fn);

// As post, and waits for `fn` to have run. Never from inside a posted function's wait
// on the main thread. Fails: never; returns without running fn once the loop has
// stopped. Thread: any.
void post_and_wait(std::function<void()> fn);

// Stores `code` and stops the main loop; the exit handler then runs and the process
// ends with `code`. A later call keeps the first code. Fails: never. Thread: any.
void shell_exit(int code);

// The shell's registry of managed state (the application state, the sync bridge).
// Fails: never. Thread: any.
ManagedState& managed_state();

// The window with `label` ("main"), or null. Fails: never. Thread: main.
GtkWindow* shell_window(std::string_view label);
// Its web view, or null. Fails: never. Thread: main.
WebKitWebView* shell_web_view(std::string_view label);

// Shows (maps and raises) the window with `label`; false when there is none.
// Fails: never. Thread: main.
bool show_window(std::string_view label);

// Hands the event `name` with the JSON text `payload` at once to the page of every
// window whose view shows the app page, as the arguments of a function call (the event
// module, page_events.h, queues and coalesces before it); characters beyond ASCII go as
// \u escapes, the same JSON value. Fails: never (a view elsewhere, or text that is not
// UTF-8, gets nothing). Thread: main.
void emit_event(std::string_view name, std::string_view payload_json);

}  // namespace tarlume
