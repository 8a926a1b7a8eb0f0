// Scratch folders and child processes for the tests: a folder removed with everything
// in it, and a forked child, optionally running as uid/gid 65534, that reports back.
#pragma once

#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarlume::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The uid and gid that permission-dependent cases run as.
inline constexpr uid_t kNobody = 65534;
// A second unprivileged uid and gid, for another local user working in a shared folder.
inline constexpr uid_t kOtherUser = 65533;

// Free bytes a place must have to take the scratch folders: the largest suites write
// a gibibyte, and two of them may run at once.
inline constexpr uint64_t kScratchRoom = uint64_t{3} << 30;

// Bytes the calling user may still write at `place`; 0 when it cannot be measured.
inline uint64_t free_bytes(const fs::path& place) {
  struct statvfs vfs {};
  if (::statvfs(place.c_str(), &vfs) != 0) return 0;
  return uint64_t{vfs.f_frsize} * vfs.f_bavail;
}

// Where scratch folders go: the first choice (/dev/shm, or TARLUME_TEST_SCRATCH) when it
// is a folder this user may write with at least `room` bytes free, else the system's
// temporary folder: a full tmpfs would fail tests that have nothing to do with space.
inline fs::path scratch_base(uint64_t room = kScratchRoom) {
  const char* chosen = std::getenv("TARLUME_TEST_SCRATCH");
  const fs::path first = chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::path("/dev/shm");
  std::error_code ec;
  if (fs::is_directory(first, ec) && ::access(first.c_str(), W_OK | X_OK) == 0 && free_bytes(first) >= room) {
    return first;
  }
  return fs::temp_directory_path();
}

// A fresh folder, on tmpfs when /dev/shm is there with room for it (scratch_base);
// removed with everything in it. A folder that cannot be made fails the test that
// asked for it (an exception GoogleTest reports), not the whole program.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& base = scratch_base()) {
    std::string tmpl = (base / "tarlume-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a scratch folder in " + base.string());
    }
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

  static fs::path default_base() { return scratch_base(); }

 private:
  fs::path path_;
};

// Why a test that needs root cannot run here (to mount, to chown, to drop to another
// user), or none when it can: the test skips with it.
inline std::optional<std::string> without_root(const std::string& what) {
  if (::geteuid() == 0) return std::nullopt;
  return "needs root " + what;
}

// Gives `path` to uid/gid 65534 when running as root, so that a child that drops to
// that user can work in it; without root the tests already run as the user that owns
// it. False when root's chown failed.
inline bool hand_to_nobody(const fs::path& path) {
  if (::geteuid() != 0) return true;
  return ::chown(path.c_str(), kNobody, kNobody) == 0;
}

// Copies the program at `program` and the modules beside it (the "lib*.so" files of its
// folder, which it opens from there) into `dir`, open to every user, and answers the
// copy's path: a child dropped to another user runs the copy, since the checkout's
// own folders may be closed to that user. Fails: filesystem_error (the test fails).
inline fs::path copy_for_every_user(const fs::path& program, const ScratchDir& dir) {
  const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), open_to_all);
  for (const fs::directory_entry& e : fs::directory_iterator(program.parent_path())) {
    const std::string name = e.path().filename().string();
    if (e.path() != program && !(name.starts_with("lib") && name.ends_with(".so"))) continue;
    fs::copy_file(e.path(), dir.path() / name, fs::copy_options::overwrite_existing);
    fs::permissions(dir.path() / name, open_to_all);
  }
  return dir.path() / program.filename();
}

// The sanitizers' options of this process (TSAN_, ASAN_, UBSAN_ and LSAN_OPTIONS) with each
// suppressions file they name copied into `dir`, open to every user, as the variables to
// set in a child dropped to another user before it starts a program: the checkout's own
// file may be closed to that user, and a sanitizer that cannot read it ends the program.
// Empty when no option names a file. Fails: filesystem_error (the test fails).
inline std::vector<std::pair<std::string, std::string>> sanitizer_options_for_every_user(const ScratchDir& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string text = value;
    const std::string key = "suppressions=";
    size_t at = text.find(key);
    if (at == std::string::npos || (at > 0 && text[at - 1] != ' ' && text[at - 1] != ':')) continue;
    const size_t start = at + key.size();
    const size_t end = std::min(text.find(' ', start), text.find(':', start));
    const fs::path original = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path copy = dir.path() / (std::string(name) + "-" + original.filename().string());
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    text.replace(start, original.native().size(), copy.native());
    out.emplace_back(name, std::move(text));
  }
  return out;
}

// The MTU of this network namespace's loopback device, or none when it cannot be
// asked. Asked of the kernel, not read from /sys, which shows the namespace that
// mounted it.
inline std::optional<int> loopback_mtu() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool asked = ::ioctl(fd, SIOCGIFMTU, &ifr) == 0;
  ::close(fd);
  if (!asked) return std::nullopt;
  return ifr.ifr_mtu;
}

// Why a test whose datagrams need a loopback MTU of at least `need` cannot run here,
// or none when it can. Loopback is 65536 by default; some CI machines set 1500.
inline std::optional<std::string> without_jumbo_loopback(int need = 9001) {
  const std::optional<int> mtu = loopback_mtu();
  if (mtu && *mtu >= need) return std::nullopt;
  return "needs a loopback MTU of at least " + std::to_string(need) + ", has " +
         (mtu ? std::to_string(*mtu) : std::string("an unknown one"));
}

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

// Runs `body` in a child as an unprivileged user: 65534 when running as root, else the
// calling user, who is unprivileged already.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  return run_in_child(body, ::geteuid() == 0);
}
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
