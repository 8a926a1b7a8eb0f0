// cancel through dispatch_command of a paused set download whose folder holds 100,000
// files (100 folders of 1,000 on tmpfs): the time the main thread is blocked, which is
// the walk that finds the set's partial files, the save of transfers.json and the
// publish; beside tree_collect_files of the same folder alone, in turns within each
// round, so that a noisy machine still gives an honest ratio. Goal: the command at most
// 1.2 x the walk.
//
//   taskset -c 6,7 build/release/bench/cancel_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/app/dispatch.h"
#include "desktop/app/job_commands.h"
#include "desktop/jobs/job_scheduler.h"
#include "engine/tree/tree_list.h"
#include "bench/photo_tree.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = bench::kPhotoFolders;
constexpr int kFilesPerFolder = bench::kPhotosPerFolder;

// A shell that nothing here reaches but the answer's path.
class QuietShell final : public Shell {
 public:
  Status open_address(std::string_view) override { return {}; }
  Status open_folder(const fs::path&) override { return {}; }
  Status reveal_file(const fs::path&, std::function<void(const Error&)>) override { return {}; }
  std::optional<fs::path> pick_folder() override { return std::nullopt; }
  std::optional<fs::path> pick_file(const std::optional<PickerFilter>&) override { return std::nullopt; }
  std::vector<fs::path> pick_files() override { return {}; }
  std::vector<fs::path> pick_folders() override { return {}; }
  std::optional<std::string> set_autostart(bool) override { return std::nullopt; }
  void request_quit() override {}
  bool exit(int) override { return true; }
  void post(std::function<void()> job) override { job(); }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_CancelSetBesideTheWalk(benchmark::State& state) {
  const test::ScratchDir dir("/dev/shm");
  const fs::path set = dir.path() / "in" / "Set";
  bench::write_photo_tree(set);
  auto app = make_app_state();
  app->config_dir = dir.path() / "config";
  app->publisher = [](AppState&) {};
  Job job;
  job.id = 1;
  job.ticket.direction = "download";
  job.ticket.set = true;
  job.ticket.file_name = "Set";
  job.local = dir.path() / "in";
  job.driven.state = JobState::Paused;
  app->jobs.push_back(job);
  app->next_id = 2;
  QuietShell shell;
  TaskRuntime runtime;
  CommandContext ctx{app, shell, runtime, {}, {}};
  install_job_commands(ctx);
  const json::Value arguments = *json::parse(R"({"job":1})");

  double command_ms = 0;
  double walk_ms = 0;
  size_t walked = 0;
  bool answered = true;
  bool command_first = true;
  for (auto _ : state) {
    auto command = [&] {
      {
        const std::lock_guard lock(app->lock);
        app->jobs.front().driven.state = JobState::Paused;
      }
      const Clock::time_point t0 = Clock::now();
      const bool handled = dispatch_command(
          ctx, CommandCall{"cancel", arguments, [&answered](CommandReply r) { answered = answered && r.ok; }});
      command_ms += ms(Clock::now() - t0);
      answered = answered && handled && app->jobs.front().driven.state == JobState::Cancelled;
    };
    auto walk = [&] {
      std::vector<std::string> files;
      const Clock::time_point t0 = Clock::now();
      tree_collect_files(set, "", files);
      walk_ms += ms(Clock::now() - t0);
      walked = files.size();
    };
    if (command_first) {
      command();
      walk();
    } else {
      walk();
      command();
    }
    command_first = !command_first;
  }
  if (!answered) state.SkipWithError("cancel failed");
  if (walked != static_cast<size_t>(kFolders) * kFilesPerFolder) state.SkipWithError("the walk missed files");
  const double n = static_cast<double>(state.iterations());
  state.counters["cancel_ms"] = command_ms / n;
  state.counters["walk_ms"] = walk_ms / n;
  state.counters["cancel/walk"] = command_ms / walk_ms;
}

BENCHMARK(BM_CancelSetBesideTheWalk)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
