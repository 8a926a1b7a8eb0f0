// A window side for the handler tests: records what was shown, hidden, notified,
// emitted, paused and exited, in one ordered list of steps.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app/window_host.h"

namespace tarlume::test {

// Stands in for the window so that handler tests can check effects and their order. Calls with an
// effect append a line of text to one list under a lock, so they may come from several threads,
// and tests read copies of it. State snapshots go to a separate list with their serials, so their
// order relative to the other steps is not recorded.
class FakeWindowHost final : public WindowHost {
 public:
  // Null until the test sets it; like refuse_exit it is read without the lock, so set both before
  // other threads use the host.
  std::shared_ptr<AppState> state;  // what app_state answers
  bool refuse_exit = false;

  std::shared_ptr<AppState> app_state() override { return state; }
  void show_main_window() override { step("show"); }
  void hide_main_window() override { step("hide"); }
  void notify(std::string_view title, std::string_view body) override {
    step("notify " + std::string(title) + " | " + std::string(body));
  }
  void emit(std::string_view name, std::string payload) override { step("emit " + std::string(name) + " " + payload); }
  void emit_state(uint64_t serial, std::string payload) override {
    const std::lock_guard lock(mu_);
    states_.push_back({serial, std::move(payload)});
  }
  void set_all_sync_paused(bool paused) override { step(paused ? "sync paused" : "sync resumed"); }
  bool exit(int status) override {
    // The request is recorded even when it is refused.
    step("exit " + std::to_string(status));
    return !refuse_exit;
  }
  void end_process(int status) override { step("end process " + std::to_string(status)); }

  std::vector<std::string> steps() {
    const std::lock_guard lock(mu_);
    return steps_;
  }
  struct State {
    uint64_t serial;
    std::string payload;
  };
  std::vector<State> states() {
    const std::lock_guard lock(mu_);
    return states_;
  }

 private:
  void step(std::string s) {
    const std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> steps_;
  std::vector<State> states_;
};

}  // namespace tarlume::test
