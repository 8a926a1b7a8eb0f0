/*
 * Measures one child process by reading a steady clock around spawn and wait and taking CPU time
 * from the wait's rusage; the argv overload only fills a ChildSpec for the other.
 */
#include "bench/measured_run.h"

#include <sys/resource.h>

#include <chrono>

namespace tarlume::bench {
namespace {

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

MeasuredRun run_measured(const ChildSpec& spec) {
  MeasuredRun run;
  const auto t0 = std::chrono::steady_clock::now();
  Result<ChildProcess> child = spawn_child(spec);
  if (!child.ok()) return run;
  // Must come before the wait: a child reading its input to the end would otherwise never finish.
  child->stdin_fd.reset();
  struct rusage usage {};
  const Result<int> status = wait_child(*child, &usage);
  // Taken before the status check, so a failed wait still reports its seconds, with exit -1 and
  // cpu 0.
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!status.ok()) return run;
  run.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  run.exit = exit_code(*status).value_or(-1);
  return run;
}

MeasuredRun run_measured(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  // Nothing here reads the output; a full pipe would block the child and so the wait.
  spec.out = ChildIo::Discard;
  return run_measured(spec);
}

}  // namespace tarlume::bench
