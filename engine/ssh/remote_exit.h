// Keeps the process that runs the other side after an SSH start, and waits for its end:
// the guard that kills a child no one took, the kill, and the waits with and without a
// limit.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "engine/sys/child_process.h"

namespace tarlume {

// The process that runs the other side after an SSH start.
using RemoteChild = ChildProcess;

// Kills a remote child (SIGKILL through its pidfd when it has one, else by pid;
// errors ignored), reaps it and closes its descriptors.
// Fails: never. Thread: any.
void kill_remote_child(RemoteChild& child);

// Owns a remote child until it is taken: one dropped untaken is killed and reaped
// (kill_remote_child), so a start that fails leaves no child behind. Move-only; a
// moved-from guard holds none. Fails: never. Thread: the owner's.
class RemoteChildGuard {
 public:
  RemoteChildGuard() = default;
  explicit RemoteChildGuard(RemoteChild child) : child_(std::move(child)) {}
  RemoteChildGuard(RemoteChildGuard&& other) noexcept : child_(std::exchange(other.child_, std::nullopt)) {}
  RemoteChildGuard& operator=(RemoteChildGuard&& other) noexcept;
  RemoteChildGuard(const RemoteChildGuard&) = delete;
  RemoteChildGuard& operator=(const RemoteChildGuard&) = delete;
  ~RemoteChildGuard() { reset(); }

  // The child held; null once taken or when there was none.
  RemoteChild* get() { return child_ ? &*child_ : nullptr; }
  // Hands the child on; the guard is empty afterwards.
  std::optional<RemoteChild> take() { return std::exchange(child_, std::nullopt); }

 private:
  void reset() noexcept;

  std::optional<RemoteChild> child_;
};

// Waits at most `limit_ns` on `clock` (polled every 20 ms) for the child to end and
// answers its wait status; a child still running then is killed and reaped, and the
// answer is none.
// Fails: the system error of waitpid (the child is left as it is). Thread: the owner's.
Result<std::optional<int>> wait_remote_within(RemoteChild& child, uint64_t limit_ns, const WaitClock& clock);

// Confirmed: waits for the child without limit; unconfirmed: at most 10 s on `clock`
// (wait_remote_within), then kills it. A child ended by a signal fails with "(killed by
// signal <n>)" in place of the exit code.
// Fails: "the remote side failed (exit <code>); see its messages above"; "the remote
// side did not confirm the copy within 10 s; check the file on the remote side"; a
// wait error. The child's descriptors are closed in every case. Thread: the session's.
Status wait_remote_exit(RemoteChild child, bool confirmed, const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
