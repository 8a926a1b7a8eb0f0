/*
 * Starts a child with posix_spawn, hands the owner its pipe ends, and later waits for it or kills
 * it. Starting goes in a fixed order: find the program and build the argument and environment
 * arrays, open the descriptors the child will take, spawn, then close this process's copies of
 * those. From then on the pid field is the state the waiting and killing functions share: it is
 * positive until the child is reaped and -1 afterwards. The capturing run is built from these
 * pieces and ends by reaping the child, on failure after a kill.
 */
#include "engine/sys/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tarlume {
namespace {

// Descriptors of this process below 3 would be overwritten by the child's own dup2
// calls, so every end the child is to take is kept at 3 or above.
Result<UniqueFd> above_std(int fd) {
  // Takes ownership at once, so the low descriptor is closed on return both when it was duplicated
  // and when duplicating failed.
  UniqueFd owned(fd);
  if (fd >= 3) return owned;
  // Gives the lowest free number from 3 up, close-on-exec. If this process runs with its standard
  // input closed, a new pipe end can come out as 0 and is moved here.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::last_os();
  return UniqueFd(moved);
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a program started by another thread in between
  // cannot inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os().context("making a pipe");
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  // Each end is released into above_std, which then owns it; if the first move fails, w still
  // closes the other end.
  TL_ASSIGN(UniqueFd rr, above_std(r.release()));
  TL_ASSIGN(UniqueFd ww, above_std(w.release()));
  return PipeEnds{std::move(rr), std::move(ww)};
}

// The program's path: as given when it holds a "/", else the first executable regular
// file of that name on PATH. Looked up here rather than in the child, where only
// async-signal-safe calls may run.
Result<std::string> find_program(const std::string& name) {
  // A name with a slash is not checked here; a missing file shows up as the spawn's own error.
  if (name.find('/') != std::string::npos) return name;
  // This is the PATH of this process: one given in the spec's added variables reaches the child
  // but does not steer the lookup.
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    // An empty entry is the current folder.
    std::string candidate(colon == 0 ? std::string_view(".") : path.substr(0, colon));
    candidate.push_back('/');
    candidate.append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error::os(ENOENT);
}

// Copies this process's variables except the unset and the replaced ones, then appends the added
// ones. Because the added come last and are not filtered, a name in both lists ends up set.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added,
                                           const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
    for (const auto& [n, v] : added) replaced = replaced || n == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [n, v] : added) {
    std::string entry = n;
    entry.push_back('=');
    entry.append(v);
    env.push_back(std::move(entry));
  }
  return env;
}

// The source descriptor of one standard descriptor, or -1 to inherit it; for a pipe
// also this process's end.
struct StdPlan {
  UniqueFd child_end;
  UniqueFd parent_end;
};

// Opens what one standard descriptor needs. The direction decides which pipe end goes where: for
// input the child reads and this process writes, for output the reverse. Inherit leaves both ends
// invalid.
Result<StdPlan> plan(ChildIo io, bool input) {
  switch (io) {
    case ChildIo::Inherit:
      return StdPlan{};
    case ChildIo::Discard: {
      const int fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Error::last_os().context("opening /dev/null");
      TL_ASSIGN(UniqueFd null, above_std(fd));
      return StdPlan{std::move(null), UniqueFd()};
    }
    case ChildIo::Pipe: {
      TL_ASSIGN(PipeEnds p, make_pipe());
      if (input) return StdPlan{std::move(p.read), std::move(p.write)};
      return StdPlan{std::move(p.write), std::move(p.read)};
    }
  }
  return StdPlan{};
}

// The spawn's file actions and attributes, owned. posix_spawn starts the child with
// clone(CLONE_VM | CLONE_VFORK): no copy of this process's page tables, whose cost grows
// with its mapped memory, where fork paid it on every start.
class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // The spawn objects may own heap memory that the destructor frees, so a copy would free it
  // twice.
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // The child's standard descriptors from `sources` (-1 inherits), every other
  // descriptor closed, the default signal mask and SIGPIPE back to its default.
  int prepare(const std::array<int, 3>& sources) {
    // Every source is 3 or above, so no dup2 onto 0, 1 or 2 can overwrite a source still to be
    // used. The copies dup2 makes are not close-on-exec and so survive the exec.
    for (int target = 0; target < 3; ++target) {
      const int from = sources[static_cast<size_t>(target)];
      if (from < 0) continue;
      if (const int rc = posix_spawn_file_actions_adddup2(&actions_, from, target); rc != 0) return rc;
    }
    // Must come after the dup2 actions, which run in the order added: the sources themselves are
    // among the descriptors closed here.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so a child of a process that ignores SIGPIPE
    // would otherwise ignore it too.
    sigaddset(&defaults, SIGPIPE);
    if (const int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (const int rc = posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    // Without these flags posix_spawn disregards the mask and the default set stored above.
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Result<int> wait_blocking(pid_t pid, struct rusage* usage = nullptr) {
  int status = 0;
  // A signal handled by this thread can interrupt the wait while the child still runs, so EINTR
  // only starts it again.
  while (::wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) return Error::last_os();
  }
  return status;
}

}  // namespace

Result<ChildProcess> spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return Error::msg("no program to run");
  TL_ASSIGN(const std::string program, find_program(spec.argv[0]));
  // The pointer arrays below point into these copies, so args and env must stay alive and
  // unchanged until posix_spawn returns.
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = child_environment(spec.env, spec.unset);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  TL_ASSIGN(StdPlan in, plan(spec.in, true));
  TL_ASSIGN(StdPlan out, plan(spec.out, false));
  TL_ASSIGN(StdPlan err, plan(spec.err, false));
  const std::array<int, 3> sources = {in.child_end.get(), out.child_end.get(), err.child_end.get()};
  SpawnPlan spawn_plan;
  if (const int rc = spawn_plan.prepare(sources); rc != 0) return Error::os(rc);
  // The exec's own error (ENOENT, EACCES) comes back here, the child already reaped.
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), spawn_plan.actions(), spawn_plan.attr(), argv.data(),
                                   envp.data());
      rc != 0) {
    return Error::os(rc);
  }
  // While this process still held the write end of an output pipe, reading that pipe would never
  // reach its end, even after the child exited.
  in.child_end.reset();
  out.child_end.reset();
  err.child_end.reset();

  ChildProcess child;
  child.pid = pid;
  // The child is not reaped yet, so its pid cannot have been reused and the pidfd refers to this
  // child. On failure the field stays invalid and kill_child goes by pid.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) child.pidfd = UniqueFd(static_cast<int>(pidfd));
  child.stdin_fd = std::move(in.parent_end);
  child.stdout_fd = std::move(out.parent_end);
  child.stderr_fd = std::move(err.parent_end);
  return child;
}

Result<int> wait_child(ChildProcess& child, struct rusage* usage) {
  if (child.pid <= 0) return Error::os(ECHILD);
  TL_ASSIGN(const int status, wait_blocking(child.pid, usage));
  // Marks the child as reaped: later waits answer ECHILD and kill_child no longer signals a pid
  // the system may have given to another process.
  child.pid = -1;
  return status;
}

Result<std::optional<int>> try_wait_child(ChildProcess& child) {
  if (child.pid <= 0) return Error::os(ECHILD);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(child.pid, &status, WNOHANG);
    if (got == child.pid) {
      child.pid = -1;
      return std::optional<int>(status);
    }
    // With WNOHANG, 0 means the child exists but has not ended; the pid is kept for the next call.
    if (got == 0) return std::optional<int>();
    if (errno != EINTR) return Error::last_os();
  }
}

void kill_child(const ChildProcess& child) {
  // A pidfd keeps naming the same process even after its pid is reused. If the call is refused,
  // the pid is tried, and only while it is not marked as reaped.
  if (child.pidfd.valid() && ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0) == 0) {
    return;
  }
  if (child.pid > 0) (void)::kill(child.pid, SIGKILL);
}

void kill_and_reap(ChildProcess& child) {
  if (child.pid <= 0) return;
  // The kill has to come before the wait, which blocks without a limit and would hang on a child
  // that does not end by itself.
  kill_child(child);
  child.stdin_fd.reset();
  (void)wait_child(child);
}

std::optional<int> exit_code(int wait_status) {
  // A child that calls exit(3) gives 3; one ended by SIGKILL gives none, so callers can tell it
  // from every real code.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

Result<CapturedRun> run_captured(std::vector<std::string> argv,
                                 std::vector<std::pair<std::string, std::string>> env, size_t limit) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  return run_captured(std::move(spec), limit);
}

Result<CapturedRun> run_captured(ChildSpec spec, size_t limit) {
  spec.in = ChildIo::Discard;
  spec.out = ChildIo::Pipe;
  spec.err = ChildIo::Pipe;
  TL_ASSIGN(ChildProcess child, spawn_child(spec));
  CapturedRun run;
  std::array<UniqueFd*, 2> fds = {&child.stdout_fd, &child.stderr_fd};
  std::array<std::string*, 2> into = {&run.out, &run.err};
  std::optional<Error> failure;
  // Both pipes are drained together: reading one to its end first could block forever on a child
  // stuck writing to the other. A closed one has a negative descriptor, which poll skips, leaving
  // its revents at 0.
  while (child.stdout_fd.valid() || child.stderr_fd.valid()) {
    std::array<pollfd, 2> polls{};
    for (size_t i = 0; i < 2; ++i) polls[i] = pollfd{fds[i]->get(), POLLIN, 0};
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = Error::last_os();
      break;
    }
    for (size_t i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN, because a hangup or an error may come alone; the
      // read then reports the end or the failure, and the descriptor is closed.
      if (!fds[i]->valid() || polls[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i]->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = Error::last_os();
      if (n <= 0) {
        fds[i]->reset();
        continue;
      }
      // The inner min keeps the subtraction from wrapping. With a limit of 10, 8 bytes held and 5
      // read, 2 are kept; once 10 are held, keep is 0 and reading goes on.
      const size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, into[i]->size()));
      into[i]->append(buf, keep);
    }
    if (failure) break;
  }
  if (failure) {
    kill_and_reap(child);
    return *failure;
  }
  // Reached only once both outputs are at their end, so waiting here cannot leave the child
  // blocked on a full pipe.
  TL_ASSIGN(run.status, wait_child(child));
  return run;
}

}  // namespace tarlume
