// The start of the window application through its set-up step with a large job table,
// beside the same start with an empty configuration, in one run under Xvfb: exec of the
// test build (the program's own set-up in a HOME of its own, the window shown and the
// program ended once it is mapped) to the arrival of the trace line written at the map,
// and the time of each set-up step from its trace lines; then the loading step alone in
// this process. Goal: the 5,000-job start at most 1.25 x the empty one. Prints the
// medians and their ratio.
//
//   build/release/bench/desktop_start_bench [--iterations N]     (default 10)
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "bench/measured_run.h"
#include "desktop/app/app_setup.h"
#include "desktop/jobs/job_record.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume {
namespace {

constexpr size_t kJobs = 5'000;

// A finished download as the table keeps it, with a few files each.
std::string many_jobs() {
  std::vector<Job> jobs;
  jobs.reserve(kJobs);
  for (size_t i = 0; i < kJobs; ++i) {
    Job job;
    job.id = i + 1;
    job.ticket.host = "files.example.com";
    job.ticket.direction = "download";
    job.ticket.remote_path = "/projects/p" + std::to_string(i % 50) + "/render-" + std::to_string(i) + ".mov";
    job.ticket.file_name = "render-" + std::to_string(i) + ".mov";
    job.ticket.size = 1'000'000 + i;
    job.local = "/home/user/Downloads";
    job.driven.state = i % 10 == 0 ? JobState::Paused : JobState::Done;
    job.message = "Done.";
    job.started_at = 1'700'000'000 + i;
    job.finished_at = 1'700'000'100 + i;
    for (int f = 0; f < 3; ++f) {
      PlannedFile file;
      file.path = "render-" + std::to_string(i) + "/part-" + std::to_string(f) + ".bin";
      file.size = 333'333;
      job.files.push_back(std::move(file));
    }
    job.file_count = 3;
    jobs.push_back(std::move(job));
  }
  std::string out;
  if (!write_jobs_json(jobs, out).ok()) return "";
  return out;
}

struct Start {
  double to_map_ms = -1;                 // exec to the map's trace line
  std::map<std::string, double> steps;   // set-up step -> ms since the line before it
};

// Milliseconds of a trace line "[   s.mmm] text", or none.
std::optional<double> trace_ms(const std::string& line, std::string* text) {
  if (line.size() < 12 || line[0] != '[' || line[10] != ']') return std::nullopt;
  *text = line.substr(12);
  return std::stod(line.substr(1, 9)) * 1e3;
}

Start start_once(const std::string& program, const std::vector<std::pair<std::string, std::string>>& env) {
  ChildSpec spec;
  spec.argv = {program};
  spec.env = env;
  spec.in = ChildIo::Pipe;  // kept open: the test build reads commands from it
  spec.out = ChildIo::Discard;
  spec.err = ChildIo::Pipe;
  const auto spawned = std::chrono::steady_clock::now();
  Result<ChildProcess> child = spawn_child(spec);
  Start start;
  if (!child.ok()) return start;
  test::LineReader lines(child->stderr_fd.get());
  std::optional<double> before;
  for (int i = 0; i < 10'000; ++i) {
    std::optional<std::string> line = lines.next();
    if (!line) break;
    std::string text;
    std::optional<double> at = trace_ms(*line, &text);
    if (!at) continue;
    if (text.rfind("set-up: ", 0) == 0) {
      std::string step = text.substr(8);
      if (step.rfind("files loaded", 0) == 0) step = "files loaded";
      if (before) start.steps[step] = *at - *before;
      before = at;
    } else if (text == "test: main window mapped") {
      // The trace's clock starts with the process: the map is timed as it arrives.
      start.to_map_ms = bench::ms_since(spawned);
    }
  }
  Result<int> status = wait_child(*child);
  if (!status.ok() || exit_code(*status) != 0) start.to_map_ms = -1;
  return start;
}

int run(int iterations) {
  test::Display display;
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  test::ScratchDir empty_home, full_home;
  const std::string jobs = many_jobs();
  if (jobs.empty()) return 1;
  const auto config = full_home.path() / ".config" / "com.tarlume.desktop";
  std::filesystem::create_directories(config);
  if (!save_file(config / "transfers.json", jobs).ok()) return 1;
  auto env_of = [&](const test::ScratchDir& home) {
    return std::vector<std::pair<std::string, std::string>>{
        {"DISPLAY", display.name()}, {"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", home.path().string()},
        {"XDG_CONFIG_HOME", (home.path() / ".config").string()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"TARLUME_TEST_MAP_EXIT", "1"}, {"TARLUME_TEST_SETUP_APP", "1"},
        {"TARLUME_DEBUG", "1"}};
  };
  const auto empty_env = env_of(empty_home), full_env = env_of(full_home);
  const std::string app = test::program_path("tarlume-desktop-test");
  std::vector<Start> empty_runs, full_runs;
  for (int i = 0; i < iterations; ++i) {
    // Alternating which goes first, so neither always meets a warmer machine.
    Start a, b;
    if (i % 2 == 0) {
      a = start_once(app, empty_env);
      b = start_once(app, full_env);
    } else {
      b = start_once(app, full_env);
      a = start_once(app, empty_env);
    }
    if (a.to_map_ms < 0 || b.to_map_ms < 0) {
      std::fprintf(stderr, "start %d failed\n", i);
      return 1;
    }
    empty_runs.push_back(a);
    full_runs.push_back(b);
  }
  auto median_of = [](const std::vector<Start>& runs, const std::string& step) {
    std::vector<double> v;
    for (const Start& s : runs) v.push_back(step.empty() ? s.to_map_ms : s.steps.count(step) ? s.steps.at(step) : 0);
    return bench::median(v);
  };
  const double e = median_of(empty_runs, ""), f = median_of(full_runs, "");
  std::printf("exec to mapped window, median of %d: %zu-job transfers.json (%zu bytes) %.1f ms, empty configuration "
              "%.1f ms, ratio %.2f x\n",
              iterations, kJobs, jobs.size(), f, e, f / e);
  std::printf("set-up steps (ms since the step before, trace resolution 1 ms): step, %zu jobs, empty\n", kJobs);
  for (const char* step : {"folders", "files loaded", "state registered", "start at sign-in", "sync side", "tray",
                           "links", "window"}) {
    std::printf("  %-18s %7.1f %7.1f\n", step, median_of(full_runs, step), median_of(empty_runs, step));
  }
  // The files' step alone, in this process, for the same folder.
  std::vector<double> load_ms;
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const LoadedFiles files = load_app_files(config);
    load_ms.push_back(bench::ms_since(t0));
    if (files.jobs.size() != kJobs) return 1;
  }
  std::printf("load_app_files of the %zu-job folder in this process: first %.1f ms, median %.1f ms\n", kJobs,
              load_ms[0], bench::median(load_ms));
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) { return tarlume::run(tarlume::bench::iterations_arg(argc, argv, 10)); }
