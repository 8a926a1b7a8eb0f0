/*
 * Ends the life of a remote child in one of two ways: by killing it, or by waiting for it and
 * turning its wait status into a session result. The guard takes the first way for a child it
 * still holds when it is destroyed or assigned over. A session's end takes the second, where only
 * a confirmed copy may wait without limit. The waits work on a borrowed child, and its descriptors
 * are closed by the outermost functions.
 */
#include "engine/ssh/remote_exit.h"

#include <sys/wait.h>

#include <string>

namespace tarlume {
namespace {

// The timeout message in wait_exit spells this limit out as 10 s, so the two must change together.
constexpr uint64_t kUnconfirmedWaitNs = 10'000'000'000;
constexpr uint64_t kExitPollNs = 20'000'000;

void close_descriptors(RemoteChild& child) {
  child.stdin_fd.reset();
  child.stdout_fd.reset();
  child.stderr_fd.reset();
  child.pidfd.reset();
}

// Takes the raw wait status, not an exit code: on Linux a raw 768 means exit 3.
Status exit_status(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return Error::msg("the remote side failed (exit " + std::to_string(WEXITSTATUS(status)) +
                      "); see its messages above");
  }
  // No exit code to show: say which signal ended it.
  return Error::msg("the remote side failed (killed by signal " + std::to_string(WTERMSIG(status)) +
                    "); see its messages above");
}

Status wait_exit(RemoteChild& child, bool confirmed, const WaitClock& clock) {
  if (confirmed) {
    Result<int> status = wait_child(child);
    if (!status.ok()) return std::move(status).error().context("waiting for the remote side");
    return exit_status(*status);
  }
  Result<std::optional<int>> status = wait_remote_within(child, kUnconfirmedWaitNs, clock);
  if (!status.ok()) return std::move(status).error().context("waiting for the remote side");
  // An empty optional means the limit passed and the child was already killed, so there is no
  // status to decode.
  if (!status->has_value()) {
    return Error::msg("the remote side did not confirm the copy within 10 s; check the file on the remote side");
  }
  return exit_status(**status);
}

}  // namespace

void kill_remote_child(RemoteChild& child) {
  kill_and_reap(child);
  close_descriptors(child);
}

RemoteChildGuard& RemoteChildGuard::operator=(RemoteChildGuard&& other) noexcept {
  if (this != &other) {
    // A child already held is killed here; overwriting it would leave it running with no owner.
    reset();
    // Moving from an optional leaves it engaged, so the source is set to none; otherwise both
    // guards would kill the same child.
    child_ = std::exchange(other.child_, std::nullopt);
  }
  return *this;
}

void RemoteChildGuard::reset() noexcept {
  if (child_) kill_remote_child(*child_);
  child_.reset();
}

Result<std::optional<int>> wait_remote_within(RemoteChild& child, uint64_t limit_ns, const WaitClock& clock) {
  const uint64_t deadline = clock.now_ns() + limit_ns;
  for (;;) {
    TL_ASSIGN(const std::optional<int> status, try_wait_child(child));
    if (status) return status;
    // Tested after the poll, so a child that ended during the last sleep still yields its status.
    if (clock.now_ns() > deadline) {
      kill_and_reap(child);
      return std::optional<int>{};
    }
    clock.sleep_ns(kExitPollNs);
  }
}

Status wait_remote_exit(RemoteChild child, bool confirmed, const WaitClock& clock) {
  Status status = wait_exit(child, confirmed, clock);
  close_descriptors(child);
  return status;
}

}  // namespace tarlume
