// The HTTPS client of a server origin against the loopback test peer, beside curl in
// the same run:
//
//   requests  2,000 sequential GETs of /api/v1/version through one ServerClient (one
//             reused connection), then one curl process fetching the same 2,000 URLs
//             by URL globbing on its own reused connection; requests per second of
//             each and the client's rate over curl's (goal: at least 1).
//   make      ServerClient::make with the configuration cached, beside the first
//             tls_client_config build after a change of the trusted list (the system
//             anchors already read), in microseconds each.
//
//   build/release/bench/https_client_bench [requests]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "receive/api/bounds.h"
#include "tests/peer/https_peer.h"
#include "tests/support/test_pki.h"
#include "version/server_client.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  set_trusted_certificates({pki.root.der()});

  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.keep_alive_max = static_cast<size_t>(requests) + 10;
  testpeer::HttpsPeer peer(options);
  peer.set_capabilities({"ticket-https", "data-probe"});

  // curl checks the chain against the test authority from a file.
  const std::filesystem::path ca = std::filesystem::temp_directory_path() /
                                   ("tarlume-bench-ca-" + std::to_string(getpid()) + ".pem");
  std::ofstream(ca) << pki.root.pem();

  // Warm both: the first connection and the system anchors are not part of the rate.
  Result<ServerClient> made = ServerClient::make(peer.origin(), user_agent_text());
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  const ServerClient client = std::move(made).value();
  HttpRequest get;
  get.target = "/api/v1/version";
  if (!client.send(get, kMaxJsonReplyBytes).ok()) return 1;

  Clock::time_point t0 = Clock::now();
  int good = 0;
  for (int i = 1; i <= requests; ++i) {
    get.target = "/api/v1/version?" + std::to_string(i);
    const Result<HttpReply> r = client.send(get, kMaxJsonReplyBytes);
    good += r.ok() && r->status == 200 && r->body_status.ok();
  }
  const double ours_s = seconds_since(t0);

  const std::string url = peer.origin() + "/api/v1/version?[1-" + std::to_string(requests) + "]";
  // curl's output is thrown away.
  const bench::MeasuredRun curl = bench::run_measured({"curl", "-s", "--cacert", ca.string(), url});
  const int curl_rc = curl.exit;
  const double curl_s = curl.seconds;
  std::filesystem::remove(ca);

  const double ours_rate = requests / ours_s;
  const double curl_rate = requests / curl_s;
  std::printf("requests  client %d/%d ok  %.0f req/s   curl (exit %d) %.0f req/s   client/curl %.2f\n", good,
              requests, ours_rate, curl_rc, curl_rate, ours_rate / curl_rate);
  std::printf("          connections the peer saw: %zu (one each: 2)\n", peer.connections());

  // ServerClient::make with the cached configuration, beside one fresh build of it.
  constexpr int kMakes = 200;
  t0 = Clock::now();
  for (int i = 0; i < kMakes; ++i) {
    if (!ServerClient::make(peer.origin(), user_agent_text()).ok()) return 1;
  }
  const double make_us = seconds_since(t0) * 1e6 / kMakes;
  set_trusted_certificates({pki.root.der()});
  t0 = Clock::now();
  const TlsClientConfigRef config = tls_client_config();
  const double build_us = seconds_since(t0) * 1e6;
  std::printf("make      ServerClient::make %.1f us   first tls_client_config %.1f us   make/build %.5f\n", make_us,
              build_us, make_us / build_us);
  return good == requests && curl_rc == 0 ? 0 : 1;
}
