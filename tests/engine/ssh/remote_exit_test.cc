// The end of the remote side's process: the waits for it with and without a limit, its
// kill, and the guard that kills a child no one took, with real child processes.
#include "engine/ssh/remote_exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/fake_clock.h"

namespace tarlume {
namespace remote_exit {
namespace {

// A child running `script` under /bin/sh, its standard input a pipe it holds and its
// process descriptor when the system gives one.
RemoteChild spawn_child(const std::string& script) {
  std::array<int, 2> in{-1, -1};
  EXPECT_EQ(::pipe2(in.data(), O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  RemoteChild child;
  child.pid = pid;
  child.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_fd = UniqueFd(in[1]);
  return child;
}

bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

TEST(WaitRemoteExitTest, HowTheChildEnded) {
  const struct {
    std::string script;
    bool confirmed;
    std::string error;  // empty: success
    bool fast = false;  // on the test's clock, where the 10 s pass at once
  } rows[] = {
      {"exit 0", true, ""},
      {"exit 0", false, ""},
      {"exit 3", true, "the remote side failed (exit 3); see its messages above"},
      {"exit 3", false, "the remote side failed (exit 3); see its messages above"},
      {"kill -9 $$", true, "the remote side failed (killed by signal 9); see its messages above"},
      // Ignores its closed input and stays: the unconfirmed wait gives up on it.
      {"exec sleep 30", false,
       "the remote side did not confirm the copy within 10 s; check the file on the remote side", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script + (r.confirmed ? ", confirmed" : ", not confirmed"));
    RemoteChild child = spawn_child(r.script);
    const pid_t pid = child.pid;
    const int stdin_fd = child.stdin_fd.get();
    test::FakeClock fake;
    const Status s = wait_remote_exit(std::move(child), r.confirmed, r.fast ? fake.clock() : WaitClock::system());
    if (r.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), r.error);
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(closed(stdin_fd));
  }
}

TEST(WaitRemoteExitTest, KillEndsAndReapsAChildWithOrWithoutItsDescriptor) {
  for (const bool with_pidfd : {true, false}) {
    SCOPED_TRACE(with_pidfd ? "pidfd" : "pid");
    RemoteChild child = spawn_child("exec sleep 30");
    if (!with_pidfd) child.pidfd.reset();
    const pid_t pid = child.pid;
    kill_remote_child(child);
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(child.stdin_fd.valid());
    EXPECT_FALSE(child.pidfd.valid());
  }
}

// The limit on the test's clock: a child that stays is killed once the limit has passed,
// and not before; one that ended is reaped with its status.
TEST(WaitRemoteExitTest, WithinALimitAChildThatStaysIsKilledAtTheLimit) {
  constexpr uint64_t kLimitNs = 2'000'000'000;
  constexpr uint64_t kPollNs = 20'000'000;
  {
    test::FakeClock fake;
    RemoteChild child = spawn_child("exec sleep 30");
    const pid_t pid = child.pid;
    const Result<std::optional<int>> status = wait_remote_within(child, kLimitNs, fake.clock());
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_FALSE(status->has_value());
    EXPECT_TRUE(reaped(pid));
    EXPECT_GE(fake.slept_ns(), kLimitNs);
    EXPECT_LE(fake.slept_ns(), kLimitNs + kPollNs);
  }
  {
    RemoteChild child = spawn_child("exit 7");
    const Result<std::optional<int>> status = wait_remote_within(child, 60'000'000'000, WaitClock::system());
    ASSERT_TRUE(status.ok()) << status.error().text();
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ(exit_code(**status), 7);
  }
}

// A guard dropped with its child kills and reaps it; a child taken from it, or moved
// to another guard, is not the first guard's to kill.
TEST(RemoteChildGuardTest, KillsOnlyAChildNoOneTook) {
  pid_t dropped = -1;
  {
    RemoteChildGuard guard(spawn_child("exec sleep 30"));
    dropped = guard.get()->pid;
  }
  EXPECT_TRUE(reaped(dropped));

  std::optional<RemoteChild> taken;
  {
    RemoteChildGuard guard(spawn_child("exec sleep 30"));
    taken = guard.take();
    EXPECT_EQ(guard.get(), nullptr);
  }
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(reaped(taken->pid)) << "a taken child runs on";
  const pid_t taken_pid = taken->pid;
  kill_remote_child(*taken);
  EXPECT_TRUE(reaped(taken_pid));

  RemoteChildGuard outer;
  pid_t moved = -1;
  {
    RemoteChildGuard inner(spawn_child("exec sleep 30"));
    moved = inner.get()->pid;
    outer = std::move(inner);
    EXPECT_EQ(inner.get(), nullptr) << "a moved-from guard holds none";
  }
  EXPECT_FALSE(reaped(moved)) << "the moved-from guard left the child alone";
  outer = RemoteChildGuard();
  EXPECT_TRUE(reaped(moved));
}

}  // namespace
}  // namespace remote_exit
}  // namespace tarlume
