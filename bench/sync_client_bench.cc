// The sync client against the sync test peer over loopback http, beside curl and the
// plain JSON reader in the same run:
//
//   changes  2,000 sequential get_changes through one SyncClient (one reused
//            connection), then one curl process fetching the same 2,000 URLs with the
//            same token on its own reused connection; requests per second of each and
//            the client's rate over curl's (goal: at least 1.0).
//   page     a 1,000-entry listing page (about 250 KB) read as ServerListPage, beside
//            json::parse of the same text; microseconds each and the ratio (goal: at
//            most 1.3).
//
//   build/release/bench/sync_client_bench [requests]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/form_urlencode.h"
#include "base/json.h"
#include "base/json_write.h"
#include "bench/measured_run.h"
#include "sync/remote/sync_client.h"
#include "tests/peer/sync_peer.h"
#include "version/client_identity.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string thousand_entry_page() {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("rootId", "root-0001").key("entries").begin_array();
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    w.begin_object()
        .field("path", "Projects/2024/Quarterly reports/draft-" + n + "/notes-" + n + ".txt")
        .field("kind", i % 10 == 0 ? "folder" : "file")
        .field("size", 1000000 + i)
        .field("modifiedUnix", 1700000000 + i)
        .field("version", "v" + n + "-7c2e91b4")
        .field("blake3", std::string(64, "0123456789abcdef"[i % 16]))
        .end_object();
  }
  w.end_array().field("next", "cursor-0001000").field("headSeq", 123456).key("usage");
  w.begin_object().field("used", 5).field("limit", 10).field("remaining", 5).end_object();
  w.end_object();
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarlume-sync-bench-" + std::to_string(getpid()));
  testpeer::SyncPeerOptions options;
  options.https.keep_alive_max = static_cast<size_t>(requests) + 10;
  testpeer::SyncPeer peer(options);
  peer.add_root("r1", dir / "root");
  const std::string token = peer.add_device("dev-bench");
  for (int i = 0; i < 20; ++i) peer.add_change("dev-other", "r1", "docs/file-" + std::to_string(i), "modified");

  const SyncClient client = *SyncClient::make(peer.origin(), token, user_agent_text());
  if (!client.get_changes("r1", "docs", 0).ok()) return 1;  // the connection, warmed
  Clock::time_point t0 = Clock::now();
  int good = 0;
  for (int i = 1; i <= requests; ++i) good += client.get_changes("r1", "docs", i % 20).ok();
  const double ours_s = seconds_since(t0);

  // The same URLs for curl, from a config file, on one connection.
  const std::filesystem::path config = dir / "curl.conf";
  {
    std::ofstream c(config);
    c << "header = \"Authorization: Bearer " << token << "\"\n";
    for (int i = 1; i <= requests; ++i) {
      c << "url = \"" << peer.origin() << "/api/v1/sync/changes?"
        << form_urlencode({{"root_id", "r1"}, {"path", "docs"}, {"since", std::to_string(i % 20)},
                           {"wait_secs", "0"}, {"limit", "500"}})
        << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const bench::MeasuredRun curl = bench::run_measured({"curl", "-s", "-K", config.string()});
  const double curl_s = curl.seconds;
  const double ours_rate = requests / ours_s;
  const double curl_rate = requests / curl_s;
  std::printf("changes  client %d/%d ok  %.0f req/s   curl (exit %d) %.0f req/s   client/curl %.2f\n", good,
              requests, ours_rate, curl.exit, curl_rate, ours_rate / curl_rate);

  const std::string page = thousand_entry_page();
  constexpr int kReads = 200;
  t0 = Clock::now();
  size_t entries = 0;
  for (int i = 0; i < kReads; ++i) entries += read_list_page(page).value().entries.size();
  const double read_us = seconds_since(t0) * 1e6 / kReads;
  t0 = Clock::now();
  size_t parsed = 0;
  for (int i = 0; i < kReads; ++i) parsed += json::parse(page).ok();
  const double parse_us = seconds_since(t0) * 1e6 / kReads;
  std::printf("page     %zu bytes, %zu entries: ServerListPage %.0f us   json::parse %.0f us   read/parse %.2f\n",
              page.size(), entries / kReads, read_us, parse_us, read_us / parse_us);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return good == requests && curl.exit == 0 && parsed == kReads ? 0 : 1;
}
