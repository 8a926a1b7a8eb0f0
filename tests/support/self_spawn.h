// Starts this test program again as a child running one disabled test: the half of a
// test that must live in a process of its own (to be killed, to read a fresh
// environment, to race a sibling).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarlume::test {

inline constexpr int kKeepFd = -1;     // the child shares this process's descriptor
inline constexpr int kDevNullFd = -2;  // the child's descriptor opens /dev/null

struct SelfSpawnOptions {
  std::string test;                // "Suite.DISABLED_Name"
  std::vector<std::string> env;    // "NAME=value" added, over any inherited NAME
  bool drop_debug = false;         // leave out an inherited TARLUME_DEBUG
  int in = kKeepFd;                // kKeepFd, kDevNullFd or a descriptor to dup2
  int out = kDevNullFd;
  int err = kKeepFd;
};

namespace self_spawn_detail {

inline std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

inline void redirect(posix_spawn_file_actions_t& actions, int from, int fd, int flags) {
  if (from == kDevNullFd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", flags, 0);
  } else if (from >= 0) {
    posix_spawn_file_actions_adddup2(&actions, from, fd);
  }
}

}  // namespace self_spawn_detail

// Starts `args` (the program's path first) in this program's environment without
// GTEST_* (a child's own filter must choose its test, and no shard or output file of
// the parent's applies) plus `o.env`; `o.test` is not used. Spawned, not forked: a
// fork would copy a threaded process whose threads it cannot take along. Answers the
// child's pid, or -1 when it could not start.
// Fails: -1 from posix_spawn. Thread: any.
inline pid_t spawn_program(std::vector<std::string> args, const SelfSpawnOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("GTEST_") || (o.drop_debug && v.starts_with("TARLUME_DEBUG="))) continue;
    const auto same_name = [&](const std::string& x) {
      return self_spawn_detail::env_name(x) == self_spawn_detail::env_name(v);
    };
    if (std::none_of(o.env.begin(), o.env.end(), same_name)) env.emplace_back(v);
  }
  env.insert(env.end(), o.env.begin(), o.env.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  self_spawn_detail::redirect(actions, o.in, STDIN_FILENO, O_RDONLY);
  self_spawn_detail::redirect(actions, o.out, STDOUT_FILENO, O_WRONLY);
  self_spawn_detail::redirect(actions, o.err, STDERR_FILENO, O_WRONLY);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The same with the program and its arguments apart.
// Fails: -1 from posix_spawn. Thread: any.
inline pid_t spawn_program(const std::string& program, const std::vector<std::string>& extra_args,
                           const SelfSpawnOptions& o) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return spawn_program(std::move(args), o);
}

// This test program again, running only the disabled test `o.test`.
// Fails: -1 from posix_spawn. Thread: any.
inline pid_t spawn_self(const SelfSpawnOptions& o) {
  return spawn_program({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + o.test}, o);
}

// Waits for `pid` (CTest's own time-out bounds a child that hangs) and answers its exit
// code, or -1 when it ended by a signal or could not be waited for.
// Fails: -1 as said. Thread: any.
inline int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How a child run by run_self_reading_stderr ended: its exit code (as wait_exit_code
// answers it) and everything it wrote to its standard error.
struct ChildRun {
  int exit_code = -1;
  std::string err;
};

// Runs the disabled test `o.test` as spawn_self does and waits for it, its standard
// error kept in a file in `folder` (o.err is replaced) and read back whole.
// Fails: exit_code -1 when the file or the child could not be made. Thread: any.
inline ChildRun run_self_reading_stderr(SelfSpawnOptions o, const std::filesystem::path& folder) {
  ChildRun run;
  const std::filesystem::path file = folder / "child-stderr.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return run;
  o.err = fd;
  const pid_t pid = spawn_self(o);
  ::close(fd);
  if (pid <= 0) return run;
  run.exit_code = wait_exit_code(pid);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  return run;
}

}  // namespace tarlume::test
