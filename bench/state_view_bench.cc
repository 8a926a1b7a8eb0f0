// The state snapshot of a large table, 200 jobs of 500 planned files each and 20 offers:
// build_state_view (the copy under the AppState lock) and StateView::serialize, beside a
// plain deep copy of the same job list, each round doing both, so that a noisy machine
// still gives an honest ratio. The build's time bounds the lock's hold from above (the
// view's own values and the download folder's text are made after the release).
// Goals: the build at most 1.2 x the deep copy, build and serialize under 10 ms.
//
//   taskset -c 6,7 build/release/bench/state_view_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/job_table.h"
#include "desktop/app/state_view.h"

namespace tarlume {
namespace {

constexpr int kJobs = 200;
constexpr int kFilesPerJob = 500;
constexpr int kOffers = 20;
constexpr int kItemsPerOffer = 10;

// The shared table, with what running jobs and links opened in this run add.
void fill(AppState& s) {
  s.default_download_dir = "/home/ana/Downloads";
  s.jobs = bench::job_table(kJobs, kFilesPerJob);
  for (Job& job : s.jobs) {
    job.ticket.web_port = 8443;
    if (job.id % 3 == 0) {
      job.driven.state = JobState::Running;
      job.driven.phase = "Sending";
      job.driven.route = "udp";
      job.driven.rate_bps = 8.5e8;
    }
    job.again = "https://files.example:8443/again/" + std::to_string(job.id);
    job.ticket_text = "tarlume://ticket/" + std::string(200, 'x');
    job.message = "Paused.";
  }
  for (int o = 0; o < kOffers; ++o) {
    LinkOffer offer;
    offer.id = static_cast<uint64_t>(kJobs + o + 1);
    offer.ticket.host = "files.example";
    offer.ticket.direction = "upload";
    offer.ticket.remote_path = "in/box-" + std::to_string(o);
    offer.local = "/home/ana/Send/box-" + std::to_string(o);
    for (int i = 0; i < kItemsPerOffer; ++i) {
      const std::string name = "chosen-item-" + std::to_string(i);
      offer.items.push_back(OfferItem{"/home/ana/Send/" + name, name, i % 2 == 0, 4096, 3});
    }
    offer.ticket_text = "tarlume://ticket/" + std::string(200, 'y');
    s.offers.push_back(std::move(offer));
  }
  s.settings.servers.assign(5, ServerSettings{"files.example:8443", Transport::Udp, 8, true, 900000000, 6, 1700000050});
}

double ms_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_StateViewBesideDeepCopy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  static AppState app;
  if (app.jobs.empty()) fill(app);
  double copy_ms = 0;
  double build_ms = 0;
  double serialize_ms = 0;
  size_t bytes = 0;
  bool copy_first = true;
  for (auto _ : state) {
    // The one done second finds the state's records warm in the caches: take turns.
    std::vector<Job> copy;
    auto deep_copy = [&] {
      const Clock::time_point t0 = Clock::now();
      copy = app.jobs;
      copy_ms += ms_since(t0, Clock::now());
      benchmark::DoNotOptimize(copy.data());
    };
    if (copy_first) deep_copy();
    const Clock::time_point t2 = Clock::now();
    StateView view = build_state_view(app);
    const Clock::time_point t3 = Clock::now();
    std::string text;
    if (!view.serialize(text).ok()) state.SkipWithError("the snapshot did not write");
    const Clock::time_point t4 = Clock::now();
    benchmark::DoNotOptimize(text.data());
    if (!copy_first) deep_copy();
    copy_first = !copy_first;

    build_ms += ms_since(t2, t3);
    serialize_ms += ms_since(t3, t4);
    bytes = text.size();
    state.SetIterationTime(std::chrono::duration<double>(t4 - t2).count());
    // The copies are freed outside the timed spans.
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["copy_ms"] = copy_ms / n;
  state.counters["lock_ms"] = build_ms / n;
  state.counters["serialize_ms"] = serialize_ms / n;
  state.counters["whole_ms"] = (build_ms + serialize_ms) / n;
  state.counters["lock/copy"] = build_ms / copy_ms;
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_StateViewBesideDeepCopy)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
