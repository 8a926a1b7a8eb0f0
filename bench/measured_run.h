// Runs one program of a benchmark to its end and measures it: the wall time from its
// spawn to its reaping and the CPU time it used, for the baselines (curl, b3sum,
// /bin/true) and for children that run this program's own side.
#pragma once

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

}  // namespace tarlume::bench
