/*
 * Connects the window handlers to the running shell through one stateless object that lives as
 * long as the process. Registered parts are fetched from the managed state at each call, so they
 * may be registered after the host is first used.
 */
#include "desktop/shell/gtk_window_host.h"

#include <unistd.h>

#include <cstdio>

#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/page_events.h"

namespace tarlume {

namespace {

class GtkWindowHost final : public WindowHost {
 public:
  std::shared_ptr<AppState> app_state() override { return managed_state().get<AppState>(); }
  // The qualified names here reach the free functions; unqualified, a member would find itself.
  void show_main_window() override { tarlume::show_main_window(); }
  void hide_main_window() override { tarlume::hide_main_window(); }
  void notify(std::string_view title, std::string_view body) override { tarlume::notify(title, body); }
  void emit(std::string_view name, std::string payload) override { tarlume::emit(name, std::move(payload)); }
  void emit_state(uint64_t serial, std::string payload) override { tarlume::emit_state(serial, std::move(payload)); }
  void set_all_sync_paused(bool paused) override {
    // Without a registered sync side the request is dropped silently.
    if (const std::shared_ptr<SyncPauseAll> sync = managed_state().get<SyncPauseAll>(); sync && sync->set) {
      (void)sync->set(paused);
    }
  }
  bool exit(int status) override {
    shell_exit(status);
    return true;
  }
  void end_process(int status) override {
    // _exit skips the stdio flush of a normal exit, so buffered output is written here first;
    // neither the loop's stop nor on_exit runs on this path.
    std::fflush(nullptr);
    _exit(status);
  }
};

}  // namespace

WindowHost& gtk_window_host() {
  // Never destroyed, so a released thread can still hold the reference while the process ends.
  static GtkWindowHost* const host = new GtkWindowHost();
  return *host;
}

}  // namespace tarlume
