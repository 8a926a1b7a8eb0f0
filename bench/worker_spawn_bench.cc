// How long a transfer worker takes to get going: from the spawn of tarlume-desktop
// --transfer-worker (its job written, its input closed) to the first line on its
// standard error, for a set-of-files download over "udp" from the loopback session
// peer, beside the spawn of /bin/true to its exit through the same spawn call and
// pipes, in the same run. Each worker runs its job to the end before the next starts.
// Prints the median of each over the iterations and their difference (the goal: the
// worker within 10 ms of /bin/true).
//
//   build/release/bench/worker_spawn_bench [--iterations N]     (default 100)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "bench/measured_run.h"
#include "engine/sys/child_process.h"
#include "receive/route/worker_job.h"
#include "tests/peer/session_peer.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Spawn to the first line on standard error; then the rest is read and the worker
// waited for, outside the time.
std::optional<double> worker_once(const std::string& job, const fs::path& state) {
  ChildSpec spec;
  spec.argv = {test::program_path("tarlume-desktop"), "--transfer-worker"};
  spec.env = {{"XDG_STATE_HOME", state.string()}};
  spec.in = ChildIo::Pipe;
  spec.out = ChildIo::Discard;
  spec.err = ChildIo::Pipe;
  const Clock::time_point t0 = Clock::now();
  Result<ChildProcess> child = spawn_child(spec);
  if (!child.ok()) return std::nullopt;
  (void)write_all(child->stdin_fd.get(),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(job.data()), job.size()));
  child->stdin_fd.reset();
  char c = 0;
  std::optional<double> first;
  while (::read(child->stderr_fd.get(), &c, 1) == 1) {
    if (c == '\n') {
      first = bench::ms_since(t0);
      break;
    }
  }
  char buf[4096];
  while (::read(child->stderr_fd.get(), buf, sizeof buf) > 0) {
  }
  (void)wait_child(*child);
  return first;
}

std::optional<double> true_once() {
  ChildSpec spec;
  spec.argv = {"/bin/true"};
  spec.in = ChildIo::Pipe;
  spec.out = ChildIo::Discard;
  spec.err = ChildIo::Pipe;
  const bench::MeasuredRun run = bench::run_measured(spec);
  if (run.exit != 0) return std::nullopt;
  return run.seconds * 1e3;
}

int run(int iterations) {
  char tmpl[] = "/tmp/worker-spawn-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "set" / "sub");
  std::ofstream(dir / "set" / "a.txt") << std::string(4096, 'a');
  std::ofstream(dir / "set" / "sub" / "b.txt") << "b";
  testpeer::SessionPeerOptions o;
  o.version = 2;
  o.file = (dir / "set").string();
  o.name = "set";
  Result<std::unique_ptr<testpeer::SessionPeer>> peer = testpeer::SessionPeer::start(o);
  if (!peer.ok()) {
    std::fprintf(stderr, "the session peer did not start: %s\n", peer.error().text().c_str());
    return 1;
  }
  std::vector<double> worker;
  std::vector<double> baseline;
  for (int i = 0; i < iterations; ++i) {
    const fs::path in = dir / ("in" + std::to_string(i));
    WorkerJob job;
    job.ticket = (*peer)->ticket();
    job.local = in;
    job.transport = "udp";
    const Result<std::string> text = job.write();
    if (!text.ok()) return 1;
    // Alternating which goes first, so neither always meets a warmer machine.
    std::optional<double> w;
    std::optional<double> b;
    if (i % 2 == 0) {
      w = worker_once(*text, dir / "state");
      b = true_once();
    } else {
      b = true_once();
      w = worker_once(*text, dir / "state");
    }
    if (!w || !b) {
      std::fprintf(stderr, "iteration %d failed\n", i);
      return 1;
    }
    worker.push_back(*w);
    baseline.push_back(*b);
    fs::remove_all(in);
  }
  fs::remove_all(dir);
  const double mw = bench::median(worker);
  const double mb = bench::median(baseline);
  std::printf("worker spawn to first stderr line: median %.2f ms over %d\n", mw, iterations);
  std::printf("/bin/true spawn to exit:           median %.2f ms over %d\n", mb, iterations);
  std::printf("difference: %.2f ms (ratio %.2f)\n", mw - mb, mb > 0 ? mw / mb : 0.0);
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) { return tarlume::run(tarlume::bench::iterations_arg(argc, argv, 100)); }
