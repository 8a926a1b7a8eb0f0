// offer_from_link continuing a paused folder upload of 100,000 files (100 folders of
// 1,000 on tmpfs), beside the same call continuing a folder upload of one file, in the
// same iterations taken in turns: the longest hold of the AppState lock that a second
// thread, taking the lock over and over, waited through, for each (the small call's
// window kept open as long as the big one's); and
// measure_chosen_paths of the big tree alone. Goal: the big hold at most 2 x the small
// one (the walk runs before the lock).
//
//   taskset -c 6,7 build/release/bench/link_offer_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/ticket_view.h"
#include "desktop/link/link_offers.h"
#include "engine/ticket/ticket.h"
#include "bench/lock_watch.h"
#include "bench/photo_tree.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = bench::kPhotoFolders;
constexpr int kFilesPerFolder = bench::kPhotosPerFolder;

const fs::path& scratch() { return bench::photo_scratch(); }

const fs::path& big_tree() { return bench::photo_tree(); }

const fs::path& one_file() {
  static const fs::path path = [] {
    const fs::path out = scratch() / "one" / "img.jpg";
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << "jpeg";
    return out;
  }();
  return path;
}

Ticket folder_ticket(const std::string& remote, uint64_t serial) {
  Ticket t;
  t.v = 2;
  t.h = "files.example.com";
  t.p = 1;
  t.i = {7};
  t.s = "secret-" + std::to_string(serial);
  t.d = "upload";
  t.n = remote;
  return t;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ContinueBigBesideOneFile(benchmark::State& state) {
  std::shared_ptr<AppState> app = make_app_state();
  const auto add_paused = [&](const std::string& remote, const fs::path& item) {
    Job job;
    job.set_ticket(ticket_view(folder_ticket(remote, 0)));
    job.items = {item};
    job.local = item.parent_path();
    job.driven.state = JobState::Paused;
    job.waiting_for_link = true;
    job.id = app->next_id++;
    app->jobs.push_back(std::move(job));
  };
  add_paused("big", big_tree());
  add_paused("one", one_file());

  bench::LockWatch watch(app->lock);

  uint64_t serial = 0;
  double last_big = 0;
  {
    // A first walk warms the caches and gives the window of the first small call.
    const Clock::time_point t0 = Clock::now();
    (void)measure_chosen_paths(std::vector<fs::path>{big_tree()});
    last_big = seconds(Clock::now() - t0);
  }
  std::vector<int64_t> big_ns;
  std::vector<int64_t> one_ns;
  double big_took = 0;
  bool big_first = true;
  for (auto _ : state) {
    {
      const std::lock_guard lock(app->lock);
      app->offers.clear();
    }
    const auto open = [&](const std::string& remote, uint64_t files, std::vector<int64_t>& holds) {
      const std::string link = "tarlume://ticket/" + canonical_ticket_text(folder_ticket(remote, ++serial));
      watch.reset();
      const Clock::time_point t0 = Clock::now();
      const OfferFromLink made = offer_from_link(*app, link);
      const double took = seconds(Clock::now() - t0);
      // The small call's window is kept open as long as the big call took, so that both
      // maxima see the same scheduling noise of the watcher.
      if (files == 1) std::this_thread::sleep_for(std::chrono::duration<double>(last_big));
      holds.push_back(watch.longest_ns());
      if (files != 1) last_big = took;
      if (!made.made) state.SkipWithError("no offer");
      const std::lock_guard lock(app->lock);
      if (app->offers.empty() || app->offers.back().file_count != files) state.SkipWithError("not measured");
      return took;
    };
    const uint64_t big_files = uint64_t{kFolders} * kFilesPerFolder;
    // Taken in turns first and second, so that neither finds the caches warmer.
    double took = 0;
    if (big_first) took = open("big", big_files, big_ns);
    (void)open("one", 1, one_ns);
    if (!big_first) took = open("big", big_files, big_ns);
    big_first = !big_first;
    big_took += took;
    state.SetIterationTime(took);
  }
  if (!watch.finish()) state.SkipWithError("the watcher failed");
  std::sort(big_ns.begin(), big_ns.end());
  std::sort(one_ns.begin(), one_ns.end());
  if (!big_ns.empty() && !one_ns.empty()) {
    state.counters["call_ms"] = big_took / static_cast<double>(state.iterations()) * 1e3;
    state.counters["big_lock_max_ms"] = static_cast<double>(big_ns.back()) / 1e6;
    state.counters["big_lock_med_ms"] = static_cast<double>(big_ns[big_ns.size() / 2]) / 1e6;
    state.counters["one_lock_max_ms"] = static_cast<double>(one_ns.back()) / 1e6;
    state.counters["one_lock_med_ms"] = static_cast<double>(one_ns[one_ns.size() / 2]) / 1e6;
    state.counters["ratio_max"] = static_cast<double>(big_ns.back()) / static_cast<double>(one_ns.back());
  }
}

BENCHMARK(BM_ContinueBigBesideOneFile)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// The walk of the big tree alone, as the offer takes it.
void BM_MeasureBigTree(benchmark::State& state) {
  const std::vector<fs::path> items = {big_tree()};
  for (auto _ : state) {
    Result<MeasuredItems> measured = measure_chosen_paths(items);
    if (!measured || measured->file_count != uint64_t{kFolders} * kFilesPerFolder) state.SkipWithError("measure");
    benchmark::DoNotOptimize(measured);
  }
}

BENCHMARK(BM_MeasureBigTree)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
