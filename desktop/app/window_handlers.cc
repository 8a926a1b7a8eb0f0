/*
 * Turns tray choices, icon clicks and close requests into calls on the WindowHost, and hands it
 * numbered state snapshots. Shared state is read or changed under the AppState lock, which is
 * released before the host is called. The tray's quit goes through request_quit, where the job
 * count decides between exiting and asking the page.
 */
#include "desktop/app/window_handlers.h"

#include <mutex>
#include <string>

#include "desktop/app/state_view.h"
#include "desktop/store/settings.h"

namespace tarlume {

void handle_tray_menu(WindowHost& host, std::string_view id) {
  if (id == "open") {
    host.show_main_window();
  } else if (id == "pause_all") {
    host.set_all_sync_paused(true);
  } else if (id == "resume_all") {
    host.set_all_sync_paused(false);
  } else if (id == "quit") {
    request_quit(host);
  }
}

void handle_tray_click(WindowHost& host, const TrayEvent& event) {
  if (event.kind == TrayEvent::Kind::Click && event.button == TrayEvent::Button::Left &&
      event.state == TrayEvent::State::Up) {
    host.show_main_window();
  }
}

void handle_window_close(WindowHost& host) {
  host.hide_main_window();
  const std::shared_ptr<AppState> state = host.app_state();
  if (!state) return;
  {
    // Held for the check alone; the flag is set under a second lock, after the notice.
    const std::lock_guard lock(state->lock);
    if (state->settings.close_notice_shown) return;
  }
  host.notify(kCloseNoticeTitle, kCloseNoticeBody);
  const std::lock_guard lock(state->lock);
  state->settings.close_notice_shown = true;
  save_settings(state->config_dir, state->settings);
}

uint64_t jobs_running_or_queued(const AppState& state) {
  uint64_t n = 0;
  for (const Job& job : state.jobs) {
    // Each test adds 0 or 1: one running, one queued and one paused job give 2.
    n += job.driven.state == JobState::Running || job.driven.state == JobState::Queued;
  }
  return n;
}

void request_quit(WindowHost& host) {
  const std::shared_ptr<AppState> state = host.app_state();
  uint64_t count = 0;
  if (state) {
    const std::lock_guard lock(state->lock);
    count = jobs_running_or_queued(*state);
  }
  if (count == 0) {
    if (!host.exit(0)) host.end_process(0);
    return;
  }
  // The count was taken under a lock since released, so jobs may have ended or started by now.
  host.show_main_window();
  host.emit("confirm-quit", std::to_string(count));
}

void emit_state(WindowHost& host, AppState& state) {
  const StateView view = build_state_view(state);
  std::string text;
  if (!view.serialize(text).ok()) return;
  host.emit_state(view.serial, std::move(text));
}

}  // namespace tarlume
