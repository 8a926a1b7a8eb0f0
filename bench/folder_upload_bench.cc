// upload_job's first run of a folder upload of 100,000 files (100 folders of 1,000 on
// tmpfs) against the loopback HTTPS peer, beside tree_list_paths of the same item plus
// one clash POST of the same files in the same iterations, with the longest hold of
// the AppState lock that a second thread, taking the lock over and over, waited
// through. The argument is the number of files the peer says it holds already: 0
// (nothing to put aside) or 10 ("ask" mode puts them aside, so the file list is
// recounted without them). Goals: ratio at most 1.5, the lock held under 20 ms.
//
//   taskset -c 6,7 build/release/bench/folder_upload_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/folder_upload.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/ticket_view.h"
#include "engine/ticket/ticket.h"
#include "engine/tree/tree_list.h"
#include "receive/upload/ticket_clashes.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_clash_api.h"
#include "tests/peer/ticket_peer.h"
#include "bench/lock_watch.h"
#include "bench/photo_tree.h"
#include "tests/support/scratch.h"
#include "tests/support/test_pki.h"
#include "tls/trust_config.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = bench::kPhotoFolders;
constexpr int kFilesPerFolder = bench::kPhotosPerFolder;
constexpr const char* kSecret = "bench-folder-secret";

std::string file_path(int d, int f) {
  return "photos/day-" + std::to_string(d) + "/img-" + std::to_string(f) + ".jpg";
}

const fs::path& chosen() { return bench::photo_tree(); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_PlanFolderUploadBesideListingAndPost(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  const std::vector<fs::path> items = {chosen()};
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  set_trusted_certificates({pki.root.der()});
  testpeer::TicketPeerState peer_state(kSecret);
  testpeer::TicketClashApi api(peer_state);
  std::string body = R"({"clashes":[)";
  for (int i = 0; i < held; ++i) {
    if (i) body += ",";
    body += R"({"path":")" + file_path(i, i) + R"(","bytes":4,"modifiedAt":"2026-01-01T00:00:00Z"})";
  }
  api.clashes().set({{200, body + "]}"}});
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.routes = [&](httplib::Server& s) { api.install(s); };
  testpeer::HttpsPeer peer(options);
  Result<ServerClient> client = ServerClient::make(peer.origin(), user_agent_text());
  if (!client.ok()) {
    state.SkipWithError("client");
    return;
  }

  Ticket ticket;
  ticket.v = 2;
  ticket.h = "127.0.0.1:" + std::to_string(peer.port());
  ticket.p = 1;
  ticket.i = {7};
  ticket.s = kSecret;
  ticket.d = "upload";
  ticket.n = "in";
  const std::string text = canonical_ticket_text(ticket);

  std::shared_ptr<AppState> app = make_app_state();
  app->hooks.make_server_client = [&](AppState&, const std::string&) -> Result<ServerClient> { return *client; };
  app->hooks.post_outcome = [](const std::string&, std::string_view, uint64_t) {};
  app->settings.if_exists = IfExists::Ask;

  bench::LockWatch watch(app->lock);

  double baseline = 0;
  double whole = 0;
  bool baseline_first = true;
  std::vector<int64_t> holds_ns;
  for (auto _ : state) {
    Job job;
    job.ticket_text = text;
    job.set_ticket(ticket_view(ticket));
    job.items = items;
    job.driven.state = JobState::Running;
    job.run = std::make_shared<RunHandle>();
    {
      const std::lock_guard lock(app->lock);
      job.id = app->next_id++;
      app->jobs.assign(1, job);
    }
    // Taken in turns first and second, so that neither finds the caches warmer.
    const auto base = [&] {
      const Clock::time_point t0 = Clock::now();
      Result<TreeListing> listed = tree_list_paths(items, TreeSkipSet{});
      if (!listed || listed->files.size() != size_t{kFolders} * kFilesPerFolder) state.SkipWithError("listing");
      std::vector<PlannedFile> files;
      files.reserve(listed->files.size());
      for (auto& [p, s] : listed->files) files.push_back(PlannedFile{std::move(p), s});
      if (!ticket_find_clashes(*client, ticket, files, false).ok()) state.SkipWithError("post");
      baseline += seconds(Clock::now() - t0);
    };
    if (baseline_first) base();
    watch.reset();
    const Clock::time_point t0 = Clock::now();
    const std::optional<std::vector<std::string>> skip = upload_job(*app, job.id, text);
    const double took = seconds(Clock::now() - t0);
    holds_ns.push_back(watch.longest_ns());
    if (!skip || skip->size() != static_cast<size_t>(held)) state.SkipWithError("upload_job");
    if (!baseline_first) base();
    baseline_first = !baseline_first;
    whole += took;
    state.SetIterationTime(took);
  }
  if (!watch.finish()) state.SkipWithError("the watcher failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["base_ms"] = baseline / n * 1e3;
  state.counters["plan_ms"] = whole / n * 1e3;
  state.counters["ratio"] = whole / baseline;
  std::sort(holds_ns.begin(), holds_ns.end());
  if (!holds_ns.empty()) {
    state.counters["lock_max_ms"] = static_cast<double>(holds_ns.back()) / 1e6;
    state.counters["lock_median_ms"] = static_cast<double>(holds_ns[holds_ns.size() / 2]) / 1e6;
  }
}

BENCHMARK(BM_PlanFolderUploadBesideListingAndPost)
    ->Arg(0)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3.0);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
