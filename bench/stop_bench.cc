// How long pausing a running job takes: from stop_job_worker to the reaped worker, for
// the fake worker's "hang" run through the real driver, with the loopback HTTPS peer
// answering the stop notice at once; beside kill_and_reap of the same kind of child and
// one stop notice's round trip (a new client of the origin, then ticket_stop) measured
// alone, in the same run. Prints the median of each over the iterations and the goal:
// the stop within the sum of the two plus one 25 ms poll.
//
//   build/release/bench/stop_bench [--iterations N]     (default 100)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/thread.h"
#include "bench/measured_run.h"
#include "desktop/jobs/job_stop.h"
#include "desktop/jobs/ticket_notices.h"
#include "desktop/jobs/worker_driver.h"
#include "engine/ticket/ticket.h"
#include "receive/files/ticket_stop.h"
#include "tests/desktop/jobs/stub_job_table.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/gate.h"
#include "tests/support/test_pki.h"
#include "tls/trust_config.h"

namespace tarlume {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSecret = "bench-secret";

// stop_job_worker to the driver's return, which comes once the child is reaped.
std::optional<double> stop_once(const std::string& ticket_text) {
  test::StubTable table(test::running_job());
  test::Gate placed;
  placed.open();
  table.on_publish = [&] { (void)placed.pass(); };
  auto run = std::make_shared<RunHandle>();
  Result<Thread<std::optional<std::string>>> runner = spawn_thread(
      "bench-runner", [&] { return drive_transfer_worker(table, test::kStubJob, *run, test::job_of("hang")); });
  if (!runner.ok()) return std::nullopt;
  if (!placed.wait_arrived(1)) {
    kill_worker(*run, kStopCancel);
    return std::nullopt;
  }
  const Clock::time_point t0 = Clock::now();
  stop_job_worker(run, kStopPause, ticket_text);
  (void)runner->join();
  const double ms = bench::ms_since(t0);
  if (table.settled.size() != 1 || table.settled[0].stop != kStopPause) return std::nullopt;
  return ms;
}

// The same child, its job given and its first line read, then kill_and_reap alone.
std::optional<double> kill_once() {
  Result<ChildProcess> child =
      spawn_child(transfer_worker_command(test::program_path("tarlume-fake-worker"), std::nullopt));
  if (!child.ok()) return std::nullopt;
  const Result<std::string> job = test::job_of("hang").write();
  if (!job.ok()) return std::nullopt;
  (void)write_all(child->stdin_fd.get(),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(job->data()), job->size()));
  child->stdin_fd.reset();
  char c = 0;
  while (::read(child->stderr_fd.get(), &c, 1) == 1 && c != '\n') {
  }
  const Clock::time_point t0 = Clock::now();
  kill_and_reap(*child);
  return bench::ms_since(t0);
}

// What the notice thread does: the client of the origin, then one ticket_stop.
std::optional<double> notice_once(const Ticket& ticket) {
  const Clock::time_point t0 = Clock::now();
  const Result<ServerClient> client = make_server_client(ticket.origin());
  if (!client.ok()) return std::nullopt;
  const Result<bool> stopped = ticket_stop(*client, ticket, false);
  if (!stopped.ok()) return std::nullopt;
  return bench::ms_since(t0);
}

int run(int iterations) {
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  set_trusted_certificates({pki.root.der()});
  testpeer::TicketPeerState state(kSecret);
  testpeer::TicketFilesApi files(state);
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.routes = [&](httplib::Server& s) { files.install(s); };
  testpeer::HttpsPeer peer(options);

  Ticket ticket;
  ticket.v = 1;
  ticket.h = "127.0.0.1";
  ticket.w = peer.port();
  ticket.p = 9;
  ticket.i = {7};
  ticket.s = kSecret;
  ticket.d = "download";
  ticket.n = "a.bin";
  ticket.b = 10;
  const std::string text = canonical_ticket_text(ticket);

  std::vector<double> stops;
  std::vector<double> kills;
  std::vector<double> notices;
  for (int i = 0; i < iterations; ++i) {
    const std::optional<double> s = stop_once(text);
    const std::optional<double> k = kill_once();
    const std::optional<double> n = notice_once(ticket);
    if (!s || !k || !n) {
      std::fprintf(stderr, "iteration %d failed\n", i);
      return 1;
    }
    stops.push_back(*s);
    kills.push_back(*k);
    notices.push_back(*n);
  }
  join_released_threads();
  const double ms = bench::median(stops);
  const double mk = bench::median(kills);
  const double mn = bench::median(notices);
  const double poll_ms = static_cast<double>(kStopperPollNs) / 1e6;
  std::printf("stop_job_worker to reaped worker: median %.2f ms over %d\n", ms, iterations);
  std::printf("kill_and_reap of the same child:  median %.2f ms\n", mk);
  std::printf("one stop notice (client + ticket_stop): median %.2f ms\n", mn);
  std::printf("goal: at most %.2f + %.2f + %.0f = %.2f ms: %s\n", mk, mn, poll_ms, mk + mn + poll_ms,
              ms <= mk + mn + poll_ms ? "met" : "missed");
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) { return tarlume::run(tarlume::bench::iterations_arg(argc, argv, 100)); }
