/*
 * Starts real programs and checks what they inherit, what comes back from them and how they are
 * reaped. run_captured runs a program to its end and returns both outputs with the wait status;
 * spawn_child leaves the pipes and the waiting to the caller, who finishes with wait_child or
 * kill_and_reap. Several tests change state of the whole process, such as environment variables or
 * the SIGPIPE action, and put it back before they check the runs, so that a failed check does not
 * carry over into later tests.
 */
#include "engine/sys/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarlume {
namespace {

bool reaped(pid_t pid) {
  int status = 0;
  // ECHILD means that the pid is no longer a child of this process. A running child gives 0 and an
  // ended but unreaped one gives its pid, so both count as not reaped.
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildProcessTest, CapturesBothOutputsWithTheAddedEnvironment) {
  ::setenv("TARLUME_CHILD_KEPT", "kept", 1);
  ::setenv("TARLUME_CHILD_REPLACED", "old", 1);
  // The script's `read` fails at once only if its input is empty, so "empty-input" shows that the
  // child does not share this process's standard input.
  Result<CapturedRun> run = run_captured(
      {"sh", "-c", "echo \"$TARLUME_CHILD_KEPT $TARLUME_CHILD_REPLACED $TARLUME_CHILD_ADDED\"; "
                   "read line || echo empty-input; echo to-err >&2; exit 3"},
      {{"TARLUME_CHILD_REPLACED", "new"}, {"TARLUME_CHILD_ADDED", "added"}});
  ::unsetenv("TARLUME_CHILD_KEPT");
  ::unsetenv("TARLUME_CHILD_REPLACED");
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->out, "kept new added\nempty-input\n");
  EXPECT_EQ(run->err, "to-err\n");
  // The status is in waitpid's form, in which exit 3 is stored as 768 on Linux; exit_code takes
  // the 3 out of it.
  EXPECT_EQ(exit_code(run->status), 3);
}

TEST(ChildProcessTest, WithheldVariablesAreLeftOut) {
  ::setenv("TARLUME_CHILD_SECRET", "hunter2", 1);
  ::setenv("TARLUME_CHILD_KEPT", "kept", 1);
  ChildSpec spec;
  // `${NAME-unset}` without a colon prints "unset" only for a variable that does not exist. One
  // that was merely emptied would print nothing and fail the comparison.
  spec.argv = {"sh", "-c", "echo \"${TARLUME_CHILD_SECRET-unset} $TARLUME_CHILD_KEPT ${TARLUME_CHILD_GIVEN-unset}\""};
  spec.unset = {"TARLUME_CHILD_SECRET", "TARLUME_CHILD_GIVEN"};
  spec.env = {{"TARLUME_CHILD_GIVEN", "given"}};
  Result<CapturedRun> run = run_captured(spec);
  ::unsetenv("TARLUME_CHILD_SECRET");
  ::unsetenv("TARLUME_CHILD_KEPT");
  ASSERT_TRUE(run.ok()) << run.error().text();
  // A name both withheld and given is given: the caller asked for that value.
  EXPECT_EQ(run->out, "unset kept given\n");
}

TEST(ChildProcessTest, KeepsOnlyTheStandardDescriptors) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // `cd` and `echo` are built into the shell, so /proc/self stays the shell itself, and the
  // listing shows its descriptors rather than those of a further program.
  Result<CapturedRun> run = run_captured({"sh", "-c", "cd /proc/self/fd && echo *"});
  ::close(leaked);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The shell's three and 3, its own listing of the folder; nothing from this process.
  EXPECT_EQ(run->out, "0 1 2 3\n");
}

// The line of /proc/self/status that starts with `key`, as a number (its hex field).
uint64_t status_mask(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":\t");
  // A missing line gives all ones, so a check for a zero mask or a clear bit fails instead of
  // passing by accident.
  if (at == std::string::npos) return ~uint64_t{0};
  // The 2 skips the colon and the tab; 16 hex digits are the full 64-bit mask.
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST(ChildProcessTest, StartsWithNoSignalBlockedSigpipeDefaultAndThisFolder) {
  // This thread blocks SIGUSR1 and the process ignores SIGPIPE, as the window does.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  // /proc/self is resolved by `cat`, so this is the state of the started program, not of the test.
  Result<CapturedRun> status = run_captured({"cat", "/proc/self/status"});
  Result<CapturedRun> folder = run_captured({"readlink", "/proc/self/cwd"});
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(status.ok()) << status.error().text();
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  // A blocked signal stays blocked across exec, so the child has to clear its mask before it runs
  // the program.
  EXPECT_EQ(status_mask(status->out, "SigBlk"), 0U);
  // Signal n is bit n - 1: SIGPIPE is 13 on Linux, so the bit tested is 0x1000. An ignored signal
  // stays ignored across exec, unlike one with a handler, so it must be set back explicitly.
  EXPECT_EQ(status_mask(status->out, "SigIgn") & (uint64_t{1} << (SIGPIPE - 1)), 0U);
  EXPECT_EQ(folder->out, std::filesystem::current_path().string() + "\n");
}

TEST(ChildProcessTest, AProgramThatCannotRunFailsWithTheSystemError) {
  // The name without a slash is searched for along PATH, the second path does not exist, and
  // /dev/null exists but may not be executed, hence EACCES for that one.
  for (const std::string program : {"tarlume-no-such-program", "/nonexistent/tarlume", "/dev/null"}) {
    SCOPED_TRACE(program);
    ChildSpec spec;
    spec.argv = {program};
    Result<ChildProcess> child = spawn_child(spec);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().os_code(), program == "/dev/null" ? EACCES : ENOENT);
  }
  int status = 0;
  // waitpid returns -1 without children and 0 while one still runs; only an ended child waiting to
  // be reaped gives 1 or more.
  EXPECT_LT(::waitpid(-1, &status, WNOHANG), 1) << "a failed start left a child to reap";
}

TEST(ChildProcessTest, PipesCarryInputAndOutput) {
  ChildSpec spec;
  spec.argv = {"cat"};
  spec.in = ChildIo::Pipe;
  spec.out = ChildIo::Pipe;
  spec.err = ChildIo::Discard;
  Result<ChildProcess> child = spawn_child(spec);
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_TRUE(child->pidfd.valid());
  EXPECT_FALSE(child->stderr_fd.valid());
  const std::string text = "through the child\n";
  // The 18 bytes fit into an empty pipe, so a single write takes them all without waiting for
  // `cat` to read.
  ASSERT_EQ(::write(child->stdin_fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // `cat` ends only at the end of its input. With this descriptor left open, the read loop below
  // would wait forever.
  child->stdin_fd.reset();
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, text);
  Result<int> status = wait_child(*child);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_FALSE(wait_child(*child).ok()) << "a reaped child is not waited for twice";
}

TEST(ChildProcessTest, KillEndsAChildWithOrWithoutItsDescriptor) {
  for (const bool with_pidfd : {true, false}) {
    SCOPED_TRACE(with_pidfd ? "pidfd" : "pid");
    ChildSpec spec;
    spec.argv = {"sleep", "30"};
    // The pipe is there so that the test can see kill_and_reap close the child's descriptors too.
    spec.in = ChildIo::Pipe;
    Result<ChildProcess> child = spawn_child(spec);
    ASSERT_TRUE(child.ok()) << child.error().text();
    // Without the descriptor, the kill has to go by the pid alone.
    if (!with_pidfd) child->pidfd.reset();
    const pid_t pid = child->pid;
    Result<std::optional<int>> running = try_wait_child(*child);
    ASSERT_TRUE(running.ok());
    // An empty optional means that the child still runs, as opposed to an error or a status;
    // `sleep 30` leaves ample time for that.
    EXPECT_FALSE(running->has_value());
    kill_and_reap(*child);
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(child->stdin_fd.valid());
    kill_and_reap(*child);  // a second time is harmless
  }
}

TEST(ChildProcessTest, ExitCodeIsNoneForASignal) {
  Result<CapturedRun> run = run_captured({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(run.ok()) << run.error().text();
  // A shell would report this death as 137, that is 128 + 9; here it is no exit code at all, so it
  // can't be confused with a program that exits with 137.
  EXPECT_FALSE(exit_code(run->status).has_value());
  EXPECT_TRUE(WIFSIGNALED(run->status));
}

}  // namespace
}  // namespace tarlume
