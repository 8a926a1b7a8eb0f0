/*
 * Makes a network namespace that is kept alive by a bind mount on a file. create() clears
 * leftovers, makes the empty file, lets a short-lived thread unshare and mount its namespace
 * there, and only then opens the file, which yields the descriptor that enter() switches to.
 * unbind() undoes the mount and the file, for failures in create(), the destructor and leftovers
 * alike.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace tarlume::test {
namespace {

constexpr const char* kNetnsDir = "/run/netns";
// The pid follows the prefix directly, so from "tlns4242-0" remove_stale() reads 4242 as the
// owner.
constexpr std::string_view kPrefix = "tlns";

std::string netns_path(const std::string& name) { return std::string(kNetnsDir) + "/" + name; }

// The unmount comes first, as a file cannot be unlinked while it is a mount point. Errors are
// ignored because create() also calls this when the mount was never made.
void unbind(const std::string& path) {
  (void)::umount2(path.c_str(), MNT_DETACH);
  (void)::unlink(path.c_str());
}

// Namespaces named by a process that is gone (a crash, SIGKILL), never our own.
void remove_stale() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + kPrefix.size()));
    // Signal 0 only probes. EPERM would mean a live process of another user, so ESRCH alone counts
    // as gone. A name without digits gives 0, which kill would take as our own process group.
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) unbind(entry.path().string());
  }
}

// Loopback in a new namespace starts down. The flags are read first so that setting IFF_UP keeps
// the others.
Status loopback_up() {
  const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Error::last_os().context("cannot bring up loopback");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return Error::last_os().context("cannot bring up loopback");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return Error::last_os().context("cannot bring up loopback");
  return {};
}

// On a thread of its own, which the new namespace dies with unless the bind mount
// holds it.
Status make_bound(const std::string& path) {
  // Changes only the calling thread, which is why the mount below names thread-self and not self.
  if (::unshare(CLONE_NEWNET) != 0) return Error::last_os().context("cannot make a network namespace");
  if (::mount("/proc/thread-self/ns/net", path.c_str(), "none", MS_BIND, nullptr) != 0) {
    return Error::last_os().context("cannot name the network namespace " + path);
  }
  return loopback_up();
}

}  // namespace

Result<NetNamespace> NetNamespace::create() {
  static std::atomic<unsigned> made{0};
  remove_stale();
  const std::string name =
      std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1));
  const std::string path = netns_path(name);
  if (::mkdir(kNetnsDir, 0755) != 0 && errno != EEXIST) {
    return Error::last_os().context("cannot name the network namespace " + path);
  }
  {
    // A bind mount needs an existing target; O_EXCL refuses a name already in use.
    const UniqueFd target(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
    if (!target) return Error::last_os().context("cannot name the network namespace " + path);
  }
  // The lambda can take path by reference because the thread is joined before this function goes
  // on.
  Result<Thread<void>> maker = spawn_thread("tl-netns-make", [&path] { return make_bound(path); });
  Status made_ok = maker.ok() ? maker->join() : Status(std::move(maker).error());
  if (!made_ok.ok()) {
    unbind(path);
    return std::move(made_ok).error();
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const Error e = Error::last_os().context("cannot name the network namespace " + path);
    unbind(path);
    return e;
  }
  return NetNamespace(name, std::move(fd));
}

NetNamespace::~NetNamespace() {
  fd_.reset();
  if (named_) unbind(netns_path(name_));
}

// Moves only the calling thread; the others stay in their namespace.
Status NetNamespace::enter() const {
  if (::setns(fd_.get(), CLONE_NEWNET) != 0) {
    return Error::last_os().context("cannot enter the network namespace " + name_);
  }
  return {};
}

Status set_sysctl(const NetNamespace& ns, const std::string& key, const std::string& value) {
  // What /proc/sys/net shows depends on the network namespace of the thread that opens it, so the
  // open has to happen inside ns.
  return run_in_namespace(ns, [&]() -> Status {
    const std::string path = "/proc/sys/" + key;
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return Error::last_os().context("cannot set " + key + " in " + ns.name());
    const std::string_view text = value;
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return Error::last_os().context("cannot set " + key + " in " + ns.name());
    }
    return {};
  });
}

}  // namespace tarlume::test
