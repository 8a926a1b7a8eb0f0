// Scratch folders and child processes for the tests: a folder removed with everything
// in it, and a forked child, optionally running as uid/gid 65534, that reports back.
#pragma once

#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace tarlume::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The uid and gid that permission-dependent cases run as.
inline constexpr uid_t kNobody = 65534;
// A second unprivileged uid and gid, for another local user working in a shared folder.
inline constexpr uid_t kOtherUser = 65533;

// A fresh folder, on tmpfs when /dev/shm is there; removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& base = default_base()) {
    std::string tmpl = (base / "tarlume-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

  static fs::path default_base() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  }

 private:
  fs::path path_;
};

// Runs `body` in a forked child (as uid/gid `user`, 65534 unless told, with `drop`) and
// answers what it reported: "" when all went well, else its complaint, or how it died.
// The child ends with _exit, so no test state of the parent is torn down twice. Waits
// at most `limit`, then kills the child.
inline std::string run_in_child(const std::function<std::string()>& body, bool drop,
                                std::chrono::milliseconds limit = 60s, uid_t user = kNobody) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
      report = "cannot drop privileges";
    } else {
      report = body();
    }
    size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p {fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) return "child ran past its time limit: " + report;
  if (WIFSIGNALED(status)) return "child died by signal " + std::to_string(WTERMSIG(status)) + ": " + report;
  return report;
}

inline std::string run_as_nobody(const std::function<std::string()>& body) { return run_in_child(body, true); }
inline std::string run_as_other_user(const std::function<std::string()>& body) {
  return run_in_child(body, true, 60s, kOtherUser);
}

// Sets the file-creation mask for as long as it lives, then puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace tarlume::test
