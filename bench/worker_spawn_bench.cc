// How long a transfer worker takes to get going, in two comparisons in the same run,
// from a process holding `--mapped-mib` (default 1024) of touched memory, as the window
// does once it has run a while (a spawn that copies the caller grows with it):
//
// 1. From the spawn of tarlume-desktop --transfer-worker (its job written, its input
//    closed) to the first line on its standard error, for a set-of-files download over
//    "udp" from the loopback session peer, beside the spawn of /bin/true to its exit
//    through the same spawn call and pipes, and beside glibc's posix_spawn of /bin/true
//    with the same pipes. Each worker runs its job to the end before the next starts.
//    The goals: spawn_child of /bin/true within 1.5 x posix_spawn of it, and the worker
//    within 5 ms of /bin/true.
// 2. From a job's Start (start_or_queue_job with force: the scheduler, the runner
//    thread, the driver) to the fake worker's first line as the job shows it (its
//    route, published), beside spawn_child of the same fake worker with the same job to
//    its first line on standard error. The goal: Start within 10 ms of the spawn.
//
// Prints the median of each over the iterations, their difference and their ratio.
//
//   build/release/bench/worker_spawn_bench [--iterations N] [--mapped-mib M]
//   (defaults 100 and 1024)
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/thread.h"
#include "bench/measured_run.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/worker_driver.h"
#include "engine/sys/child_process.h"
#include "engine/ticket/ticket.h"
#include "receive/route/worker_job.h"
#include "tests/peer/session_peer.h"
#include "tests/support/test_paths.h"

extern char** environ;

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

// posix_spawn of /bin/true with the pipes of true_once: an input pipe closed at once,
// output to /dev/null, errors to a pipe; to its reaping.
std::optional<double> posix_true_once() {
  int in[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  const Clock::time_point t0 = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/true", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(err[1]);
  ::close(in[1]);
  int status = 0;
  if (rc == 0) (void)::waitpid(pid, &status, 0);
  const double ms = bench::ms_since(t0);
  ::close(err[0]);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ms;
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

// When the job of the Start comparison first showed the worker's route, and whether its
// run has ended; filled in by the state's publisher.
struct StartSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> first_line;
  bool ended = false;
};

// A download job whose fake worker plays "lines": its first line is the route.
std::string start_ticket() {
  Ticket t;
  t.v = 1;
  t.h = "127.0.0.1";
  t.p = 9;
  t.i = {7};
  t.s = "bench-secret";
  t.d = "download";
  t.n = "file.bin";
  t.b = 4 << 20;
  return canonical_ticket_text(t);
}

// start_or_queue_job to the publish of the route line; then the run is waited for.
std::optional<double> start_once(AppState& state, uint64_t id, StartSeen& seen) {
  {
    const std::lock_guard lock(seen.mu);
    seen.first_line.reset();
    seen.ended = false;
  }
  {
    const std::lock_guard lock(state.lock);
    find_job(state, id)->driven.state = JobState::Paused;
  }
  const Clock::time_point t0 = Clock::now();
  if (!start_or_queue_job(state, id, true)) return std::nullopt;
  std::unique_lock lock(seen.mu);
  if (!seen.cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.ended; }) || !seen.first_line) {
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(*seen.first_line - t0).count();
}

// The same fake worker with the same job: spawn to its first line on standard error.
std::optional<double> fake_spawn_once(const std::string& job) {
  const Clock::time_point t0 = Clock::now();
  Result<ChildProcess> child =
      spawn_child(transfer_worker_command(test::program_path("tarlume-fake-worker"), std::nullopt));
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
  while (::read(child->stdout_fd.get(), buf, sizeof buf) > 0) {
  }
  (void)wait_child(*child);
  return first;
}

int run_start(int iterations, const fs::path& dir) {
  std::shared_ptr<AppState> state = make_app_state();
  state->exe_path = test::program_path("tarlume-fake-worker");
  state->hooks.post_outcome = [](const std::string&, std::string_view, uint64_t) {};
  StartSeen seen;
  constexpr uint64_t kId = 1;
  state->publisher = [&seen](AppState& s) {
    const Clock::time_point now = Clock::now();
    bool route = false;
    bool ended = false;
    {
      const std::lock_guard lock(s.lock);
      const Job* job = find_job(s, kId);
      if (job == nullptr) return;
      route = !job->driven.route.empty();
      ended = job->driven.state != JobState::Running;
    }
    const std::lock_guard lock(seen.mu);
    if (route && !seen.first_line) seen.first_line = now;
    if (ended && seen.first_line) {
      seen.ended = true;
      seen.cv.notify_all();
    }
  };
  Job job;
  job.id = kId;
  job.ticket_text = start_ticket();
  job.set_ticket(ticket_view(Ticket::parse(*job.ticket_text).value()));
  job.local = dir / "start";
  {
    const std::lock_guard lock(state->lock);
    state->next_id = kId + 1;
    state->jobs.push_back(job);
  }
  WorkerJob w;
  w.ticket = *job.ticket_text;
  w.local = job.local;
  w.transport = "auto";
  const Result<std::string> text = w.write();
  if (!text.ok()) return 1;

  std::vector<double> starts;
  std::vector<double> spawns;
  for (int i = 0; i < iterations; ++i) {
    std::optional<double> s;
    std::optional<double> b;
    if (i % 2 == 0) {
      s = start_once(*state, kId, seen);
      b = fake_spawn_once(*text);
    } else {
      b = fake_spawn_once(*text);
      s = start_once(*state, kId, seen);
    }
    if (!s || !b) {
      std::fprintf(stderr, "Start iteration %d failed\n", i);
      return 1;
    }
    starts.push_back(*s);
    spawns.push_back(*b);
  }
  join_released_threads();
  const double ms = bench::median(starts);
  const double mb = bench::median(spawns);
  std::printf("Start to the fake worker's first line: median %.2f ms over %d\n", ms, iterations);
  std::printf("spawn_child of it to its first line:   median %.2f ms over %d\n", mb, iterations);
  std::printf("difference: %.2f ms (ratio %.2f); goal within 10 ms: %s\n", ms - mb, mb > 0 ? ms / mb : 0.0,
              ms - mb <= 10 ? "met" : "missed");
  return 0;
}

// The first comparison; its session peer is gone when it returns, so that its threads
// and buffers do not weigh on the second.
int run_worker_spawn(int iterations, const fs::path& dir) {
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
  std::vector<double> posix;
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
    std::optional<double> p;
    if (i % 2 == 0) {
      w = worker_once(*text, dir / "state");
      b = true_once();
      p = posix_true_once();
    } else {
      p = posix_true_once();
      b = true_once();
      w = worker_once(*text, dir / "state");
    }
    if (!w || !b || !p) {
      std::fprintf(stderr, "iteration %d failed\n", i);
      return 1;
    }
    worker.push_back(*w);
    baseline.push_back(*b);
    posix.push_back(*p);
    fs::remove_all(in);
  }
  const double mw = bench::median(worker);
  const double mb = bench::median(baseline);
  const double mp = bench::median(posix);
  std::printf("worker spawn to first stderr line: median %.2f ms over %d\n", mw, iterations);
  std::printf("/bin/true spawn to exit:           median %.2f ms over %d\n", mb, iterations);
  std::printf("/bin/true posix_spawn to exit:     median %.2f ms over %d\n", mp, iterations);
  std::printf("worker - /bin/true: %.2f ms (ratio %.2f); goal within 5 ms: %s\n", mw - mb,
              mb > 0 ? mw / mb : 0.0, mw - mb <= 5 ? "met" : "missed");
  std::printf("spawn_child / posix_spawn of /bin/true: %.2f; goal within 1.5: %s\n", mp > 0 ? mb / mp : 0.0,
              mp > 0 && mb / mp <= 1.5 ? "met" : "missed");
  return 0;
}

// The --mapped-mib count, else 1024.
size_t mapped_mib_arg(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mapped-mib") == 0) return static_cast<size_t>(std::max(0, std::atoi(argv[i + 1])));
  }
  return 1024;
}

int run(int iterations, size_t mapped_mib) {
  // Touched, so that its pages and page tables exist as a long-running window's do.
  const size_t bytes = mapped_mib << 20;
  void* held = bytes > 0 ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                         : nullptr;
  if (held == MAP_FAILED) return 1;
  if (held != nullptr) std::memset(held, 1, bytes);
  std::printf("holding %zu MiB mapped\n", mapped_mib);
  char tmpl[] = "/tmp/worker-spawn-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  int rc = run_worker_spawn(iterations, dir);
  if (rc == 0) rc = run_start(iterations, dir);
  fs::remove_all(dir);
  if (held != nullptr) ::munmap(held, bytes);
  return rc;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) {
  // What the fake worker plays for a real ticket; set while this is the only thread.
  ::setenv("TARLUME_FAKE_WORKER_SCRIPT", "lines", 1);
  return tarlume::run(tarlume::bench::iterations_arg(argc, argv, 100), tarlume::mapped_mib_arg(argc, argv));
}
