// set_parallel through dispatch_command (its name matched, its argument decoded, the
// change, the save of settings.json and the publish of a 200-job table of 500 files
// each), beside save_settings and publish_jobs of the same state called directly, in
// turns within each round, so that a noisy machine still gives an honest ratio. The
// publisher builds and writes the snapshot, as the window's does.
// Goal: the command at most 1.1 x the direct calls.
//
//   taskset -c 6,7 build/release/bench/command_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/job_table.h"
#include "desktop/app/dispatch.h"
#include "desktop/app/state_view.h"
#include "desktop/jobs/job_scheduler.h"

namespace tarlume {
namespace {

constexpr int kJobs = 200;
constexpr int kFilesPerJob = 500;

// A shell that nothing here reaches but the answer's path.
class QuietShell final : public Shell {
 public:
  Status open_address(std::string_view) override { return {}; }
  Status open_folder(const std::filesystem::path&) override { return {}; }
  Status reveal_file(const std::filesystem::path&, std::function<void(const Error&)>) override { return {}; }
  std::optional<std::filesystem::path> pick_folder() override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_file(const std::optional<PickerFilter>&) override { return std::nullopt; }
  std::vector<std::filesystem::path> pick_files() override { return {}; }
  std::vector<std::filesystem::path> pick_folders() override { return {}; }
  std::optional<std::string> set_autostart(bool) override { return std::nullopt; }
  void request_quit() override {}
  bool exit(int) override { return true; }
  void post(std::function<void()> job) override { job(); }
};

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_SetParallelBesideDirectCalls(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  char folder[] = "/tmp/tarlume-command-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  auto app = make_app_state();
  app->config_dir = std::filesystem::path(folder);
  app->default_download_dir = "/home/ana/Downloads";
  app->jobs = bench::job_table(kJobs, kFilesPerJob);
  app->next_id = kJobs + 1;
  size_t bytes = 0;
  app->publisher = [&bytes](AppState& s) {
    const StateView view = build_state_view(s);
    std::string text;
    text.reserve(128);
    if (view.serialize(text).ok()) bytes = text.size();
  };
  QuietShell shell;
  TaskRuntime runtime;
  CommandContext ctx{app, shell, runtime, {}, {}};
  const json::Value arguments = *json::parse(R"({"n":5})");

  double command_ms = 0;
  double direct_ms = 0;
  bool command_first = true;
  bool answered = true;
  for (auto _ : state) {
    auto command = [&] {
      const Clock::time_point t0 = Clock::now();
      const bool handled = dispatch_command(ctx, CommandCall{"set_parallel", arguments, [&answered](CommandReply r) {
                                                               answered = answered && r.ok;
                                                             }});
      command_ms += ms_between(t0, Clock::now());
      answered = answered && handled;
    };
    auto direct = [&] {
      const Clock::time_point t0 = Clock::now();
      {
        const std::lock_guard lock(app->lock);
        app->settings.parallel = 5;
        save_settings(app->config_dir, app->settings);
      }
      publish_jobs(*app);
      direct_ms += ms_between(t0, Clock::now());
    };
    if (command_first) {
      command();
      direct();
    } else {
      direct();
      command();
    }
    command_first = !command_first;
  }
  if (!answered) state.SkipWithError("set_parallel failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["command_ms"] = command_ms / n;
  state.counters["direct_ms"] = direct_ms / n;
  state.counters["command/direct"] = command_ms / direct_ms;
  state.counters["view_bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_SetParallelBesideDirectCalls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
