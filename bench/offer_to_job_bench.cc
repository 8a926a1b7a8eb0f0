// offer_to_job of a folder upload of 100,000 files (100 folders of 1,000 on tmpfs),
// beside tree_list_paths of the same item in the same iterations, with the longest hold
// of the AppState lock that a second thread, taking the lock over and over, waited
// through (the most of all calls, and the median of each call's most: a wait also
// counts the watcher's own time off the processor). The ratio says what making, saving (transfers.json and settings.json on
// tmpfs) and queueing the job add to the listing it needs. Goals: ratio at most 1.1,
// the lock held under 5 ms.
//
//   taskset -c 6,7 build/release/bench/offer_to_job_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "desktop/jobs/offer_start.h"
#include "engine/tree/tree_list.h"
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

// The chosen folder, made once.
const fs::path& chosen() { return bench::photo_tree(); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_OfferToJobBesideListing(benchmark::State& state) {
  const std::vector<fs::path> items = {chosen()};
  std::shared_ptr<AppState> app = make_app_state();
  app->config_dir = scratch() / "config";
  fs::create_directories(*app->config_dir);
  // One job running under a limit of one: the new job queues, as most do, and no
  // runner thread starts.
  Job busy;
  busy.id = 1;
  busy.driven.state = JobState::Running;
  app->settings.parallel = 1;
  app->jobs.push_back(busy);
  app->next_id = 2;

  bench::LockWatch watch(app->lock);

  double listing = 0;
  double whole = 0;
  bool listing_first = true;
  std::vector<int64_t> holds_ns;  // per offer_to_job, the longest wait seen
  for (auto _ : state) {
    LinkOffer offer;
    offer.ticket.host = "files.example.com";
    offer.ticket.direction = "upload";
    offer.ticket.folder = true;
    offer.ticket_text = "tl2:bench";
    offer.items.push_back(OfferItem{chosen(), "photos", true, 0, 0});
    {
      const std::lock_guard lock(app->lock);
      offer.id = app->next_id++;
      app->offers.push_back(offer);
    }
    // Taken in turns first and second, so that neither finds the caches warmer.
    const auto list = [&] {
      const Clock::time_point t0 = Clock::now();
      Result<TreeListing> listed = tree_list_paths(items, TreeSkipSet{});
      listing += seconds(Clock::now() - t0);
      if (!listed || listed->files.size() != size_t{kFolders} * kFilesPerFolder) state.SkipWithError("listing");
    };
    if (listing_first) list();
    watch.reset();
    const Clock::time_point t0 = Clock::now();
    if (offer_to_job(*app, offer)) state.SkipWithError("offer_to_job refused");
    const double took = seconds(Clock::now() - t0);
    holds_ns.push_back(watch.longest_ns());
    if (!listing_first) list();
    listing_first = !listing_first;
    whole += took;
    state.SetIterationTime(took);

    state.PauseTiming();
    {
      const std::lock_guard lock(app->lock);
      app->jobs.resize(1);
    }
    state.ResumeTiming();
  }
  if (!watch.finish()) state.SkipWithError("the watcher failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = listing / n * 1e3;
  state.counters["offer_ms"] = whole / n * 1e3;
  state.counters["ratio"] = whole / listing;
  std::sort(holds_ns.begin(), holds_ns.end());
  if (!holds_ns.empty()) {
    state.counters["lock_max_ms"] = static_cast<double>(holds_ns.back()) / 1e6;
    state.counters["lock_median_ms"] = static_cast<double>(holds_ns[holds_ns.size() / 2]) / 1e6;
  }
}

BENCHMARK(BM_OfferToJobBesideListing)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
