// Network namespaces of a test's own: each made by unshare on a short-lived thread and
// bound under /run/netns, so that `ip netns exec <name>` reaches it while it lives, and
// removed when its owner goes. Names carry the pid ("tlns<pid>-<n>"), so a namespace
// that a killed run left behind is removed by the next run that makes one.
//
// Entering a namespace moves only the calling thread: sockets and devices made there
// stay there, and threads it starts begin there.
#pragma once

#include <sched.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "base/thread.h"
#include "base/unique_fd.h"

namespace tarlume::test {

class NetNamespace {
 public:
  // A new namespace with its loopback up.
  // Fails: "cannot make a network namespace" (cause: unshare's system error, EPERM
  // without CAP_SYS_ADMIN); "cannot name the network namespace <path>" (cause: the
  // system error of the file or the bind mount); "cannot bring up loopback"; the error
  // of starting the thread. Thread: any.
  static Result<NetNamespace> create();

  NetNamespace(NetNamespace&& other) noexcept
      : name_(std::move(other.name_)), fd_(std::move(other.fd_)), named_(std::exchange(other.named_, false)) {}
  NetNamespace& operator=(NetNamespace&&) = delete;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  // Unbinds the name; the kernel frees the namespace once nothing in it is left open.
  ~NetNamespace();

  const std::string& name() const { return name_; }

  // Moves the calling thread into the namespace.
  // Fails: "cannot enter the network namespace <name>" (cause: setns's system error).
  // Thread: any; only the calling thread moves.
  Status enter() const;

 private:
  NetNamespace(std::string name, UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)), named_(true) {}

  std::string name_;
  UniqueFd fd_;
  bool named_ = false;
};

// Starts `fn` on a thread named `thread_name` inside `ns`, which must outlive the
// thread; what fn returns (a Result or Status) comes back through the join.
// Fails: the error of starting the thread; the join answers enter()'s failure before fn
// runs. Thread: any.
template <class F>
auto spawn_in_namespace(const NetNamespace& ns, std::string_view thread_name, F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return spawn_thread(thread_name, [&ns, call = std::decay_t<F>(std::forward<F>(fn))]() mutable -> R {
    if (Status in = ns.enter(); !in.ok()) return std::move(in).error();
    return call();
  });
}

// Runs `fn` (returning a Result or Status) on a thread of its own inside `ns` and
// answers its result. Fails: the thread's start, enter()'s failure, fn's. Thread: any.
template <class F>
auto run_in_namespace(const NetNamespace& ns, F&& fn) -> decltype(fn()) {
  auto thread = spawn_in_namespace(ns, "tl-netns", std::forward<F>(fn));
  if (!thread.ok()) return std::move(thread).error();
  return thread->join();
}

// Writes `value` to /proc/sys/<key> (a path such as "net/ipv4/tcp_rmem") as seen from
// inside `ns`, where the net.* keys are that namespace's own.
// Fails: "cannot set <key> in <name>" (cause: system error). Thread: any.
Status set_sysctl(const NetNamespace& ns, const std::string& key, const std::string& value);

}  // namespace tarlume::test
