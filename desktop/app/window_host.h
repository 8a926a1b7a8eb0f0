// The window side as the tray, close and quit handlers see it: the main window, the
// page's events, the desktop's notifications, the sync pause of the tray and the end
// of the main loop. The GTK shell implements it; the tests give a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/jobs/app_state.h"

namespace tarlume {

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // The application state set-up registered; null before that. Fails: never. Thread:
  // any.
  virtual std::shared_ptr<AppState> app_state() = 0;

  // Unminimizes, shows and focuses the main window, in this order, each failure
  // dropped; nothing without one. Fails: never. Thread: any (posted to the main one).
  virtual void show_main_window() = 0;
  // Hides the main window; a failure is dropped. Fails: never. Thread: main.
  virtual void hide_main_window() = 0;

  // Shows a desktop notification with the service's defaults beyond title and body;
  // the outcome is ignored. Fails: never. Thread: any.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // Sends the event `name` with its JSON payload to the page and the native
  // listeners; delivery failures are dropped. emit_state sends the snapshot numbered
  // `serial`, which is dropped when a view with a number as high was already sent or
  // waits to be. Fails: never. Thread: any.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
  virtual void emit_state(uint64_t serial, std::string payload_json) = 0;

  // Pauses or resumes all syncing when the sync side is running; else nothing. The
  // result is dropped. Fails: never. Thread: main.
  virtual void set_all_sync_paused(bool paused) = 0;

  // Asks the main loop to end with `status`; false when the request cannot be
  // delivered. Fails: never. Thread: any.
  virtual bool exit(int status) = 0;
  // Flushes the standard streams and ends the process at once with `status`, for when
  // exit could not be delivered. Fails: never. Thread: any.
  virtual void end_process(int status) = 0;
};

}  // namespace tarlume
