// Runs one program of a benchmark to its end and measures it: the wall time from its
// spawn to its reaping and the CPU time it used, for the baselines (curl, b3sum,
// /bin/true) and for children that run this program's own side.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/sys/child_process.h"

namespace tarlume::bench {

struct MeasuredRun {
  int exit = -1;       // the exit code; -1 when it did not start or a signal ended it
  double seconds = 0;  // from before the spawn to the reaping
  double cpu = 0;      // user and system seconds of the child
};

// Starts `spec`, closes this side of an input pipe at once (the child reads an empty
// input), waits for the child and reaps it; other pipes stay open until it is reaped.
// Fails: never (a program that does not start gives exit -1). Thread: any.
MeasuredRun run_measured(const ChildSpec& spec);

// `argv` (argv[0] looked up on PATH) with `env` added, its output thrown away, its
// input and errors this process's own. Fails: never. Thread: any.
MeasuredRun run_measured(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {});

// Milliseconds on the steady clock since `t0`. Fails: never. Thread: any.
inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The median of `v` (the mean of the middle two for an even count); 0 for none.
// Fails: never. Thread: any.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The count after "--iterations" on the command line (at least 1), else `fallback`.
// Fails: never. Thread: the main one.
inline int iterations_arg(int argc, char** argv, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--iterations") == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

}  // namespace tarlume::bench
