// A display and a running window program for the window tests: Xvfb on a display it
// picks itself (-displayfd, so two runs never share one), a temporary home per test,
// and the test build of the program with its command lines on standard input and its
// report lines on standard output. A window driven through WebDriver (scripts, clicks,
// screenshots): driven_window.h.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/sys/child_process.h"
#include "tests/support/scratch.h"
#include "tests/support/test_paths.h"

namespace tarlume::test {

// Every wait for the program or the display ends after this: a hang guard, never a
// measure of speed.
inline constexpr int kWindowWaitMs = 120'000;

// Reads lines from a descriptor, each wait bounded by kWindowWaitMs.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next whole line without its newline; none at the end of the stream or after
  // the wait.
  std::optional<std::string> next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWindowWaitMs);
    for (;;) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  // The next line that starts with `prefix` (earlier ones skipped), or none.
  std::optional<std::string> next_starting(std::string_view prefix) {
    for (int i = 0; i < 10'000; ++i) {
      std::optional<std::string> line = next();
      if (!line || line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string buffer_;
};

// Xvfb on a display of its own choosing; killed with the fixture. It never resets when
// its last client leaves: a program started next would find the server going through
// its reset and fail with "cannot open the display".
class Display {
 public:
  Display() {
    ChildSpec spec;
    spec.argv = {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
    spec.in = ChildIo::Discard;
    spec.out = ChildIo::Pipe;
    spec.err = ChildIo::Discard;
    Result<ChildProcess> child = spawn_child(spec);
    if (!child.ok()) return;
    child_ = std::move(*child);
    LineReader lines(child_->stdout_fd.get());
    if (std::optional<std::string> n = lines.next(); n && !n->empty()) name_ = ":" + *n;
  }
  ~Display() {
    if (child_) kill_and_reap(*child_);
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // ":N", or empty when Xvfb did not start.
  const std::string& name() const { return name_; }

 private:
  std::optional<ChildProcess> child_;
  std::string name_;
};

// What the program's environment holds on `display` with `home` as its home folder
// (and runtime and configuration folders inside it); WAYLAND_DISPLAY goes.
inline std::vector<std::pair<std::string, std::string>> window_env(const std::string& display,
                                                                    const ScratchDir& home) {
  return {{"DISPLAY", display},
          {"HOME", home.path().string()},
          {"XDG_RUNTIME_DIR", home.path().string()},
          {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          // Tests run as root in a container, where the web process's sandbox
          // cannot set up its namespaces.
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}};
}

// Runs `argv` with `env` and its outputs dropped (a program it starts may keep them
// open); its exit code, none when it could not start or ended by a signal.
inline std::optional<int> run_discarding(std::vector<std::string> argv,
                                         std::vector<std::pair<std::string, std::string>> env) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.in = ChildIo::Discard;
  spec.out = ChildIo::Discard;
  spec.err = ChildIo::Discard;
  Result<ChildProcess> child = spawn_child(spec);
  if (!child.ok()) return std::nullopt;
  Result<int> status = wait_child(*child);
  return status.ok() ? exit_code(*status) : std::nullopt;
}

// The test build of the program on `display` with its own home folder, started with
// `args` after the program name (and through `launcher`, a command that ends by running
// its arguments, when given).
class WindowApp {
 public:
  WindowApp(const std::string& display, const ScratchDir& home, std::vector<std::pair<std::string, std::string>> env = {},
            const std::vector<std::string>& args = {}, const std::vector<std::string>& launcher = {}) {
    ChildSpec spec;
    spec.argv = launcher;
    spec.argv.push_back(program_path("tarlume-desktop-test"));
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = window_env(display, home);
    spec.env.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    for (auto& e : env) spec.env.push_back(std::move(e));
    spec.unset = {"WAYLAND_DISPLAY"};
    spec.in = ChildIo::Pipe;
    spec.out = ChildIo::Pipe;
    spec.err = ChildIo::Inherit;
    Result<ChildProcess> child = spawn_child(spec);
    if (!child.ok()) {
      failure_ = child.error().text();
      return;
    }
    child_ = std::move(*child);
    lines_.emplace(child_->stdout_fd.get());
  }
  ~WindowApp() {
    if (child_ && !reaped_) kill_and_reap(*child_);
  }
  WindowApp(const WindowApp&) = delete;
  WindowApp& operator=(const WindowApp&) = delete;

  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->pid : -1; }
  ChildProcess& child() { return *child_; }
  const std::string& failure() const { return failure_; }
  LineReader& lines() { return *lines_; }

  // Sends one command line and answers the program's answer line (after "= ").
  std::optional<std::string> command(const std::string& message) {
    const std::string line = message + "\n";
    if (::write(child_->stdin_fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    std::optional<std::string> answer = lines_->next_starting("= ");
    if (!answer) return std::nullopt;
    return answer->substr(2);
  }

  // Waits for the program to end; its exit code, none after a signal.
  std::optional<int> wait() {
    Result<int> status = wait_child(*child_);
    reaped_ = true;
    if (!status.ok()) return std::nullopt;
    return exit_code(*status);
  }

 private:
  std::optional<ChildProcess> child_;
  std::optional<LineReader> lines_;
  std::string failure_;
  bool reaped_ = false;
};

// The X windows named "Tarlume Desktop" that are mapped, as "WxH" each.
inline std::vector<std::string> mapped_windows(const std::string& display) {
  std::vector<std::string> out;
  Result<CapturedRun> tree = run_captured({"xwininfo", "-display", display, "-root", "-tree"});
  if (!tree.ok()) return out;
  std::istringstream lines(tree->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"Tarlume Desktop\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    Result<CapturedRun> info = run_captured({"xwininfo", "-display", display, "-id", id});
    if (!info.ok() || info->out.find("Map State: IsViewable") == std::string::npos) continue;
    auto number = [&](std::string_view key) {
      const size_t at = info->out.find(key);
      return at == std::string::npos ? std::string("?") : std::to_string(std::stoi(info->out.substr(at + key.size())));
    };
    out.push_back(number("Width: ") + "x" + number("Height: "));
  }
  return out;
}

// Asks xwininfo until `want` holds, a bounded number of times: the map and the resize
// reach the X server after the command's answer.
template <class Want>
std::vector<std::string> windows_when(const std::string& display, Want want) {
  std::vector<std::string> got;
  for (int i = 0; i < 400; ++i) {
    got = mapped_windows(display);
    if (want(got)) break;
    (void)run_captured({"xwininfo", "-display", display, "-root"});  // one round trip, instead of a sleep
  }
  return got;
}

}  // namespace tarlume::test
