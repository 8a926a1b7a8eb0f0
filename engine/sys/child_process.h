// Starts and ends child processes: a program with added environment variables, its
// standard descriptors each inherited, discarded or piped, every other descriptor of
// this process closed in the child, and a process descriptor when the kernel gives one,
// so that a kill can never reach a recycled pid.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume {

// What one standard descriptor of the child is.
enum class ChildIo {
  Inherit,  // this process's own
  Discard,  // /dev/null (input: empty at once)
  Pipe,     // a pipe whose other end the ChildProcess holds
};

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a "/"
  // Added to this process's environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Left out of the child's environment (a secret this process reads but its children
  // must not see); a name also in `env` is still added.
  std::vector<std::string> unset;
  ChildIo in = ChildIo::Inherit;
  ChildIo out = ChildIo::Inherit;
  ChildIo err = ChildIo::Inherit;
};

// A started child. The descriptors are this process's ends of the pipes asked for
// (invalid for the others); the owner kills or waits for the child before dropping it.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;  // invalid when the system gave none
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// Starts `spec` without copying this process (posix_spawn), so its cost does not grow
// with this process's memory. The child gets the default signal mask and SIGPIPE
// disposition, this process's working folder, and no descriptor of this process but
// its three standard ones. The program not being found or not running (exec's error)
// is a failure here, after the child is reaped.
// Fails: "no program to run" (empty argv); the system error of the pipes, of the spawn
// or of exec (ENOENT when argv[0] is not found). Thread: any.
Result<ChildProcess> spawn_child(const ChildSpec& spec);

// Waits for the child to end and reaps it; answers the wait status (WIFEXITED...).
// `usage`, when given, receives the child's resource use (its CPU time, say).
// Fails: the system error of waitpid (ECHILD when it was reaped already).
// Thread: the owner's.
Result<int> wait_child(ChildProcess& child, struct rusage* usage = nullptr);

// The wait status once the child has ended (and reaps it), none while it runs.
// Fails: the system error of waitpid. Thread: the owner's.
Result<std::optional<int>> try_wait_child(ChildProcess& child);

// Sends SIGKILL, through the pidfd when there is one, else by pid. Errors (a child
// already reaped) are ignored. Fails: never. Thread: any.
void kill_child(const ChildProcess& child);

// Kills the child, closes its input and reaps it; a child already reaped is left
// alone. Fails: never. Thread: the owner's.
void kill_and_reap(ChildProcess& child);

// The exit code of a wait status; none for a child ended by a signal.
// Fails: never. Thread: any.
std::optional<int> exit_code(int wait_status);

// What run_captured collected.
struct CapturedRun {
  int status = 0;  // the wait status
  std::string out;
  std::string err;
};

// Runs `argv` (with `env` added) with an empty input and both outputs read to their
// end, then waits for it. At most `limit` bytes of each output are kept; the rest is
// read and dropped, so the child never blocks on a full pipe.
// Fails: spawn_child's failures; the system error of a read. Thread: any.
Result<CapturedRun> run_captured(std::vector<std::string> argv,
                                 std::vector<std::pair<std::string, std::string>> env = {},
                                 size_t limit = size_t{1} << 20);
// The same for `spec`'s program and environment; its three ChildIo are set as above.
Result<CapturedRun> run_captured(ChildSpec spec, size_t limit = size_t{1} << 20);

}  // namespace tarlume
