// The server version check in front of a job, each beside its baseline in the same run:
//
//   first   the check of a job whose server was not asked yet (client, request, verdict
//           stored), beside making a client of the same origin and one version request
//           with it; rounds interleaved, medians compared
//   again   the check of a later job, answered from memory, beside one lock and copy of
//           a map entry
//
// Goals: first within 1.1 × baseline, again within 3 × baseline.
//
//   build/release/bench/version_check_bench [rounds [lookups]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/jobs/ticket_notices.h"
#include "desktop/link/server_version_check.h"
#include "receive/api/server_version.h"
#include "tests/peer/https_peer.h"
#include "tests/support/test_pki.h"
#include "version/client_identity.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const size_t lookups = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  set_trusted_certificates({pki.root.der()});
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  testpeer::HttpsPeer peer(options);
  peer.set_body(R"({"version":"2.17.0","minClient":{"desktop":"2.0.0"}})");
  const std::string origin = peer.origin();

  std::shared_ptr<AppState> state = make_app_state();
  state->hooks.make_server_client = [](AppState&, const std::string& o) { return make_server_client(o); };
  install_server_version_check(*state);

  std::vector<double> first;
  std::vector<double> baseline;
  bool ok = true;
  const auto one_baseline = [&] {
    const Clock::time_point t0 = Clock::now();
    {
      Result<ServerClient> client = ServerClient::make(origin, user_agent_text());
      ok = ok && client.ok() && request_server_release(*client).ok();
    }
    baseline.push_back(seconds_since(t0));
  };
  const auto one_check = [&] {
    {
      const std::lock_guard lock(state->lock);
      state->server_versions.clear();
    }
    const Clock::time_point t0 = Clock::now();
    ok = ok && !state->hooks.check_server_version(*state, origin);
    first.push_back(seconds_since(t0));
  };
  // Each goes first in every other round, so neither gains from the other's warm-up.
  for (size_t i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      one_baseline();
      one_check();
    } else {
      one_check();
      one_baseline();
    }
  }
  const double first_s = median(first);
  const double base_s = median(baseline);
  std::printf("first check  %.1f us  client + one version request %.1f us  first/baseline %.3f (goal <= 1.1)\n",
              first_s * 1e6, base_s * 1e6, first_s / base_s);

  // Both sides read an entry of one origin in a map that holds a hundred.
  std::mutex lock;
  std::map<std::string, VersionVerdict, std::less<>> plain;
  {
    const std::lock_guard hold(state->lock);
    for (int i = 0; i < 100; ++i) {
      const std::string other = "https://server-" + std::to_string(i) + ".example:8443";
      state->server_versions.emplace(other, VersionVerdict{});
      plain.emplace(other, VersionVerdict{});
    }
    plain.emplace(origin, state->server_versions.at(origin));
  }
  size_t kinds = 0;
  Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < lookups; ++i) {
    kinds += static_cast<size_t>(check_server_version(*state, origin).kind);
  }
  const double again_s = seconds_since(t0) / static_cast<double>(lookups);
  t0 = Clock::now();
  for (size_t i = 0; i < lookups; ++i) {
    VersionVerdict copy;
    {
      const std::lock_guard hold(lock);
      copy = plain.find(origin)->second;
    }
    kinds += static_cast<size_t>(copy.kind);
  }
  const double copy_s = seconds_since(t0) / static_cast<double>(lookups);
  std::printf("again check  %.1f ns  lock + map entry copy %.1f ns  again/baseline %.2f (goal <= 3)  [%zu]\n",
              again_s * 1e9, copy_s * 1e9, again_s / copy_s, kinds);
  std::printf("version requests the peer saw: %zu (rounds %zu, twice each)\n", peer.requests().size(), rounds);
  return ok ? 0 : 1;
}
