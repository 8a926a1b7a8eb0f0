// HTTPS lanes beside the fast route, against the loopback session peer (UDP) and the
// HTTPS test peer (TLS) in this process: a download of one file over Tarlume UDP alone
// beside the same download with the race, once with the peer's UDP route held to
// 1 Gbit/s (goal: the race at least 1.5 × faster) and once with neither route held
// (goal: the race within 5 % of UDP alone). Files live in tmpfs.
//
//   build/release/bench/https_beside_bench [MiB]        (default 1024)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/thread.h"
#include "engine/ticket/ticket.h"
#include "receive/route/https_beside.h"
#include "receive/route/ticket_session.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/session_peer.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/support/test_pki.h"
#include "tls/trust_config.h"
#include "version/client_identity.h"
#include "version/server_client.h"

namespace {

using namespace tarlume;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The session peer, the HTTPS ticket state and the race job all take this same text, so the UDP
// and HTTPS routes of one run share one secret.
constexpr const char* kSecret = "bench-race-secret";

// A default Run is a failed one: download returns it as it stands when setup breaks off before the
// transfer, with zero seconds and zero bytes.
struct Run {
  bool ok = false;
  double seconds = 0;
  uint64_t https_bytes = 0;
};

// One download of `source` over UDP at `rate` bytes per second into `in`, raced or not.
Run download(const fs::path& source, const fs::path& in, uint64_t size, double rate, bool race,
             testpeer::TicketContentApi& content, const std::string& origin) {
  // Each run starts with an empty target folder, so nothing a previous run wrote is there to be
  // found. On the first run the folder does not exist yet, which remove_all accepts.
  fs::remove_all(in);
  fs::create_directories(in);
  testpeer::SessionPeerOptions o;
  o.direction = "download";
  o.file = source.string();
  o.secret_text = kSecret;
  o.rate = rate;
  Result<std::unique_ptr<testpeer::SessionPeer>> peer = testpeer::SessionPeer::start(std::move(o));
  if (!peer.ok()) {
    std::fprintf(stderr, "%s\n", peer.error().text().c_str());
    return {};
  }
  const Result<Ticket> ticket = Ticket::parse((*peer)->ticket());
  if (!ticket.ok()) return {};
  WorkerJob job;
  job.local = in;
  job.transport = "udp";

  // Filled in for unraced runs too, though only the racing thread reads it. This happens before
  // the clock starts, so it costs neither kind of run any measured time.
  BesideJob race_job;
  race_job.direction = "download";
  DownloadItem item;
  item.target = in / "file.bin";
  item.bytes = size;
  race_job.downloads.push_back(item);
  Result<ServerClient> client = ServerClient::make(origin, user_agent_text());
  if (!client.ok()) return {};
  race_job.client = *client;
  race_job.lane_ids = ticket->i;
  race_job.secret = kSecret;

  // The content API is shared by all four runs and its count carries on from one to the next, so a
  // run's own share is the difference between two readings.
  const uint64_t served_before = content.bytes_served();
  auto beside = std::make_shared<BesideRanges>();
  std::atomic<bool> stop{false};
  // Taken before the racing thread is spawned, so the race pays for its own start-up in the
  // measured time.
  const Clock::time_point t0 = Clock::now();
  std::optional<Thread<void>> racing;
  if (race) {
    Result<Thread<void>> t = spawn_thread("bench-race", [&] { race_https_beside_udp(race_job, beside, stop); });
    if (!t.ok()) return {};
    racing.emplace(std::move(t).value());
  }
  const Outcome outcome = run_ticket_session(*ticket, job, std::nullopt, race ? beside : nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The time is already taken, so winding down the race is not measured. The join must come before
  // the return, because the thread holds references to race_job, beside and stop, and before the
  // second bytes_served reading, so that its last bytes are counted.
  stop = true;
  if (racing) (void)racing->join();
  Run run;
  // An outcome without a verification result fails the run just as a false one does.
  run.ok = outcome.ok && outcome.verified == std::optional<bool>(true);
  run.seconds = seconds;
  run.https_bytes = content.bytes_served() - served_before;
  if (!run.ok) std::fprintf(stderr, "download failed: %s\n", outcome.error.value_or("not verified").c_str());
  return run;
}

void print(const char* name, const Run& r, uint64_t size) {
  // The rate is in decimal megabytes, the HTTPS share in binary ones: 1024 MiB in 8.59 s prints as
  // about 125.0 MB/s.
  std::printf("%-28s %s %7.3f s %8.1f MB/s  HTTPS %6.1f MiB\n", name, r.ok ? "ok  " : "FAIL", r.seconds,
              static_cast<double>(size) / 1e6 / r.seconds, static_cast<double>(r.https_bytes) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const test::TestPki pki = test::TestPki::make(std::time(nullptr));
  set_trusted_certificates({pki.root.der()});
  char tmpl[] = "/dev/shm/tarlume-beside-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path source = dir / "source.bin";
  const fs::path in = dir / "in";
  // Route memory of this run only: a remembered rate would change the lanes chosen.
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> piece(8 << 20);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (uint64_t at = 0; at < size; at += piece.size()) {
      // The pattern is built once, and only this byte changes between pieces. A piece is 2^23
      // bytes, so the shift gives its index: offset 16777216 gives 2. The value wraps after 256
      // pieces.
      piece[0] = static_cast<uint8_t>(at >> 23);
      // The last piece is cut to fit: with 10 MiB, the second pass starts at 8 MiB and writes 2
      // MiB.
      if (!pwrite_all(fd, std::span(piece).first(std::min<uint64_t>(piece.size(), size - at)), at).ok()) return 1;
    }
    ::close(fd);
  }

  // Declared before the peer, and so destroyed after it: the route callback refers to content,
  // which is built on state.
  testpeer::TicketPeerState state(kSecret);
  testpeer::TicketContentApi content(state);
  content.add_file("", source);
  testpeer::HttpsPeerOptions options;
  options.cert = pki.leaf.x509.get();
  options.key = pki.leaf.key.get();
  options.chain = {pki.intermediate.x509.get()};
  options.keep_alive_max = 100000;
  options.routes = [&](httplib::Server& s) { content.install(s); };
  testpeer::HttpsPeer peer(options);
  peer.set_capabilities({"ticket-https", "multi-route"});

  std::printf("%.0f MiB over loopback: Tarlume UDP alone beside UDP with HTTPS lanes (TLS), in %s\n",
              static_cast<double>(size) / (1 << 20), dir.c_str());
  constexpr double kHeld = 125e6;     // 1 Gbit/s
  constexpr double kUnheld = 1.25e11;  // far above what loopback carries
  const Run held_udp = download(source, in, size, kHeld, false, content, peer.origin());
  const Run held_race = download(source, in, size, kHeld, true, content, peer.origin());
  const Run free_udp = download(source, in, size, kUnheld, false, content, peer.origin());
  const Run free_race = download(source, in, size, kUnheld, true, content, peer.origin());
  print("UDP held to 1 Gbit/s", held_udp, size);
  print("  raced", held_race, size);
  print("UDP unheld", free_udp, size);
  print("  raced", free_race, size);
  // Above 1 means the race was faster: 8.6 s alone against 4.3 s raced prints 2.00.
  std::printf("held: race %.2f x faster (goal 1.5)\n", held_udp.seconds / held_race.seconds);
  // Signed: 1.00 s alone and 1.05 s raced prints +5.0, and a negative figure means the race won.
  std::printf("unheld: race takes %+.1f %% of UDP alone's time (goal within 5 %%)\n",
              (free_race.seconds / free_udp.seconds - 1) * 100);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The exit status tells only whether all four downloads were verified; a missed speed goal shows
  // in the printed text alone.
  return held_udp.ok && held_race.ok && free_udp.ok && free_race.ok ? 0 : 1;
}
