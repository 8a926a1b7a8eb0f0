// A window shell for the command tests: an opener that records what it opened (or
// fails as told), pickers that answer from scripts, start at sign-in that may refuse,
// and a main loop of the test's own that runs what tasks post.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "desktop/app/shell.h"
#include "tests/support/threads.h"

namespace tarlume::test {

class FakeShell final : public Shell {
 public:
  using Path = std::filesystem::path;

  // Made on the thread that runs the main loop: that thread is the main thread.
  FakeShell() : main_(std::this_thread::get_id()) {}

  Status open_address(std::string_view address) override { return opened("browser " + std::string(address)); }
  Status open_folder(const Path& folder) override { return opened("folder " + folder.string()); }
  Status reveal_file(const Path& file, std::function<void(const Error&)> late_failure) override {
    {
      const std::lock_guard lock(mu_);
      late_failure_ = std::move(late_failure);
    }
    return opened("reveal " + file.string());
  }
  // Tells the last reveal that its file manager, and then its folder, failed later.
  void fail_reveal_late(const std::string& why) {
    std::function<void(const Error&)> late;
    {
      const std::lock_guard lock(mu_);
      late = late_failure_;
    }
    if (late) late(Error::msg(why));
  }

  std::optional<Path> pick_folder() override { return pick(folder_answers_); }
  std::optional<Path> pick_file(const std::optional<PickerFilter>& filter) override {
    {
      const std::lock_guard lock(mu_);
      last_filter_ = filter;
    }
    return pick(file_answers_);
  }
  std::vector<Path> pick_files() override { return pick(files_answers_).value_or(std::vector<Path>{}); }
  std::vector<Path> pick_folders() override { return pick(folders_answers_).value_or(std::vector<Path>{}); }

  std::optional<std::string> set_autostart(bool on) override {
    const std::lock_guard lock(mu_);
    autostart_calls_.push_back(on);
    if (autostart_refusal_) return std::string(kAutostartRefused) + *autostart_refusal_;
    return std::nullopt;
  }
  void request_quit() override {
    const std::lock_guard lock(mu_);
    ++quit_requests_;
  }
  bool exit(int status) override {
    const std::lock_guard lock(mu_);
    exits_.push_back(status);
    return !refuse_exit_;
  }
  void post(std::function<void()> job) override {
    const std::lock_guard lock(mu_);
    posted_.push_back(std::move(job));
    changed_.notify_all();
  }

  // Runs posted jobs on the calling (main) thread until `done` holds, waiting at most
  // kLoopbackLimitNs for each; answers whether it held.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::nanoseconds(kLoopbackLimitNs);
    for (;;) {
      if (done()) return true;
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        if (!changed_.wait_for(lock, limit, [this] { return !posted_.empty(); })) return done();
        job = std::move(posted_.front());
        posted_.pop_front();
      }
      job();
    }
  }

  // Scripts: each pick takes the next answer; none left is a cancel.
  void answer_folder(std::optional<Path> p) { script(folder_answers_, std::move(p)); }
  void answer_file(std::optional<Path> p) { script(file_answers_, std::move(p)); }
  void answer_files(std::vector<Path> p) { script(files_answers_, std::optional(std::move(p))); }
  void answer_folders(std::vector<Path> p) { script(folders_answers_, std::optional(std::move(p))); }
  // Every picker waits in `hold` (until it returns) before it answers.
  void hold_pickers(std::function<void()> hold) {
    const std::lock_guard lock(mu_);
    hold_ = std::move(hold);
  }
  void refuse_autostart(std::string why) {
    const std::lock_guard lock(mu_);
    autostart_refusal_ = std::move(why);
  }
  // exit answers that it cannot take the request.
  void refuse_exit() {
    const std::lock_guard lock(mu_);
    refuse_exit_ = true;
  }
  void fail_opener(std::string why) {
    const std::lock_guard lock(mu_);
    open_failure_ = std::move(why);
  }

  std::vector<std::string> opened_list() {
    const std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<int> exits() {
    const std::lock_guard lock(mu_);
    return exits_;
  }
  std::vector<bool> autostart_calls() {
    const std::lock_guard lock(mu_);
    return autostart_calls_;
  }
  int quit_requests() {
    const std::lock_guard lock(mu_);
    return quit_requests_;
  }
  std::optional<PickerFilter> last_filter() {
    const std::lock_guard lock(mu_);
    return last_filter_;
  }
  std::thread::id main_thread() const { return main_; }

 private:
  std::function<void(const Error&)> late_failure_;
  template <class T>
  void script(std::deque<std::optional<T>>& answers, std::optional<T> a) {
    const std::lock_guard lock(mu_);
    answers.push_back(std::move(a));
  }
  template <class T>
  std::optional<T> pick(std::deque<std::optional<T>>& answers) {
    std::function<void()> hold;
    {
      const std::lock_guard lock(mu_);
      hold = hold_;
    }
    if (hold) hold();
    std::optional<T> out;
    const std::lock_guard lock(mu_);
    if (!answers.empty()) {
      out.swap(answers.front());
      answers.pop_front();
    }
    return out;
  }
  Status opened(std::string what) {
    const std::lock_guard lock(mu_);
    if (open_failure_) return Error::msg(*open_failure_);
    opened_.push_back(std::move(what));
    return {};
  }

  const std::thread::id main_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  std::deque<std::optional<Path>> folder_answers_, file_answers_;
  std::deque<std::optional<std::vector<Path>>> files_answers_, folders_answers_;
  std::function<void()> hold_;
  std::optional<PickerFilter> last_filter_;
  std::optional<std::string> autostart_refusal_;
  std::optional<std::string> open_failure_;
  std::vector<std::string> opened_;
  std::vector<int> exits_;
  std::vector<bool> autostart_calls_;
  int quit_requests_ = 0;
  bool refuse_exit_ = false;
};

}  // namespace tarlume::test
