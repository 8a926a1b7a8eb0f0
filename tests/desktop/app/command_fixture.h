// A window application in one process for the command tests: the fake shell and its
// main loop on the test's thread, a real task runtime, a state in a scratch
// configuration folder whose publishes are counted (and must come without the lock),
// runners and outcome notices recorded instead of run. On another fixture (a loopback
// peer's) with CommandTestOn<Base>.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "desktop/app/command_reply.h"
#include "desktop/app/dispatch.h"
#include "desktop/app/task_runtime.h"
#include "desktop/jobs/app_state.h"
#include "tests/desktop/app/fake_shell.h"
#include "tests/desktop/jobs/job_hooks.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

template <class Base = testing::Test>
class CommandTestOn : public Base {
 protected:
  CommandTestOn() {
    state_->config_dir = dir_.path() / "config";
    state_->default_download_dir = dir_.path() / "Downloads";
    state_->hooks.run_job = [this](JobStart& start) {
      const std::lock_guard lock(mu_);
      started_.push_back(start.id);
    };
    run_runners_inline(*state_);
    keep_outcomes(*state_, mu_, outcomes_);
    state_->publisher = [this](AppState& s) {
      const bool free = s.lock.try_lock();
      if (free) s.lock.unlock();
      const std::lock_guard lock(mu_);
      if (!free) ++published_locked_;
      ++published_;
    };
  }
  void TearDown() override {
    EXPECT_EQ(published_locked(), 0) << "published with the lock held";
    join_released_threads();
    Base::TearDown();
  }

  // Dispatches the call and runs the main loop until it is answered; none when the
  // name was not handled (and then nothing may answer).
  std::optional<CommandReply> call(const std::string& name, std::string_view arguments = "{}") {
    Result<json::Value> args = json::parse(arguments);
    EXPECT_TRUE(args.ok()) << arguments;
    auto answer = std::make_shared<std::optional<CommandReply>>();
    auto answers = std::make_shared<int>(0);
    const std::thread::id main = std::this_thread::get_id();
    CommandCall c{name, args.ok() ? std::move(*args) : json::Value(), [answer, answers, main](CommandReply r) {
                    EXPECT_EQ(std::this_thread::get_id(), main) << "answered off the main thread";
                    ++*answers;
                    *answer = std::move(r);
                  }};
    if (!dispatch_command(ctx_, std::move(c))) {
      EXPECT_EQ(*answers, 0);
      return std::nullopt;
    }
    EXPECT_TRUE(shell_.run_until([&] { return answer->has_value(); })) << name << " never answered";
    EXPECT_EQ(*answers, 1) << name;
    return *answer;
  }
  // The reply of a call that must be handled.
  CommandReply reply(const std::string& name, std::string_view arguments = "{}") {
    return call(name, arguments).value_or(CommandReply{false, "(not handled)"});
  }

  int published() {
    const std::lock_guard lock(mu_);
    return published_;
  }
  int published_locked() {
    const std::lock_guard lock(mu_);
    return published_locked_;
  }
  std::vector<uint64_t> started() {
    const std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> outcomes() {
    const std::lock_guard lock(mu_);
    return outcomes_;
  }
  Settings settings() {
    const std::lock_guard lock(state_->lock);
    return state_->settings;
  }
  std::optional<std::string> notice() {
    const std::lock_guard lock(state_->lock);
    return state_->notice;
  }
  uint64_t add_offer(LinkOffer offer) {
    const std::lock_guard lock(state_->lock);
    offer.id = state_->next_id++;
    state_->offers.push_back(std::move(offer));
    return state_->offers.back().id;
  }
  std::string at(const std::string& rel) const { return (dir_.path() / rel).string(); }

  ScratchDir dir_;
  FakeShell shell_;
  std::shared_ptr<AppState> state_ = make_app_state();
  // The runtime goes first, so no task outlives what it uses.
  CommandContext ctx_{state_, shell_, runtime_, {}, {}};
  TaskRuntime runtime_;
  std::mutex mu_;
  std::vector<uint64_t> started_;
  std::vector<std::string> outcomes_;
  int published_ = 0;
  int published_locked_ = 0;
};

using CommandTest = CommandTestOn<>;

}  // namespace tarlume::test
