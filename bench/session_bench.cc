// A whole 1 GiB download through run_receive_session beside the lane-level receive
// (connect_udp_lanes and run_receive_lanes, as receive_bench does) of the same file
// from the same session peer in the same run, so that the session's own cost (route
// memory, the transport choice, the report, the sink opener) shows as a ratio. The
// peer runs in a child process (tarlume-test-peer --session) and sends with the
// engine's sender lanes at a fixed total rate; each iteration runs one of each, the
// first of the two alternating. The goal: the session's goodput within 5 % of the lane level's.
//
// Goodput is the file's bytes over the whole call, connection included; "first_ms" is
// the time from the call to the first byte written to the file (this process's write
// count in /proc/self/io, polled). SESSION_BENCH_NOTES set: the session's notes on
// standard error.
//
//   build/release/bench/session_bench [--rate BYTES_PER_S] [--lanes N] [--iterations N]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "bench/peer_bench.h"
#include "engine/data/data_sink.h"
#include "engine/receiver/receive_lanes.h"
#include "engine/session/receive_session.h"
#include "engine/ticket/ticket.h"
#include "proto/protocol_constants.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bytes this process has handed to write calls so far (sockets' sends do not count).
uint64_t written_so_far() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Watches for the first byte a receive writes, from its start on, on a thread of its own.
class FirstByte {
 public:
  FirstByte() : base_(written_so_far()), started_(Clock::now()) {
    Result<Thread<void>> t = spawn_thread("bench-first", [this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (written_so_far() > base_) {
          ms_ = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    if (t.ok()) watcher_ = std::make_unique<Thread<void>>(std::move(t).value());
  }
  ~FirstByte() { stop(); }
  FirstByte(const FirstByte&) = delete;
  FirstByte& operator=(const FirstByte&) = delete;
  double stop() {
    stop_.store(true);
    if (watcher_) (void)watcher_->join();
    watcher_.reset();
    return ms_;
  }

 private:
  uint64_t base_;
  Clock::time_point started_;
  std::atomic<bool> stop_{false};
  double ms_ = -1;
  std::unique_ptr<Thread<void>> watcher_;
};

struct Figures {
  double seconds = 0;  // whole calls
  double data_seconds = 0;
  double first_ms = 0;
  uint64_t bytes = 0;
  int runs = 0;
  double gbit() const { return static_cast<double>(bytes) * 8 / 1e9 / seconds; }
};

struct Target {
  fs::path folder = bench::scratch().path() / "in";
  std::string name = "file.bin";
  fs::path path() const { return folder / name; }
};

Result<DirectEndpoint> endpoint_of(const std::string& text) {
  TL_ASSIGN(const Ticket ticket, Ticket::parse(text));
  DirectEndpoint e;
  e.lane_ids = ticket.i;
  const std::optional<SockAddr> udp = SockAddr::parse(ticket.h + ":" + std::to_string(ticket.p));
  if (!udp) return Error::msg("the ticket's host is not an address");
  e.udp = *udp;
  if (ticket.t) e.tcp = udp->with_port(*ticket.t);
  e.secret = hkdf_extract(kTicketSalt, std::span(reinterpret_cast<const uint8_t*>(ticket.s.data()), ticket.s.size()));
  return e;
}

Status lane_level(const DirectEndpoint& e, const TransferSettings& settings, Figures& f) {
  const Target target;
  const auto started = Clock::now();
  FirstByte first;
  TL_ASSIGN(std::vector<Conn> conns,
            connect_udp_lanes(e.udp, e.secret, settings, 10 * bench::kSecondNs, e.lane_ids, ListenerCopyRequest{}));
  ReceiveLanesSetup setup;
  setup.sink_opener = make_sink_opener(ReceiveDest{ReceiveDest::Named{target.folder.string(), target.name}}, settings);
  setup.settings = settings;
  const ReceiveLanesRun run = run_receive_lanes(std::move(conns), std::move(setup));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double first_ms = first.stop();
  TL_TRY(run.status);
  if (!run.outcome.verified) return Error::msg("the lane-level copy was not verified");
  f.seconds += seconds;
  f.data_seconds += run.outcome.seconds;
  f.first_ms += first_ms;
  f.bytes += run.outcome.bytes;
  ++f.runs;
  return {};
}

Status session(const DirectEndpoint& e, const TransferSettings& settings, Figures& f) {
  const Target target;
  SessionReport report;
  const auto started = Clock::now();
  FirstByte first;
  const Status status = run_receive_session(e, {target.name}, ReceiveDest{ReceiveDest::Named{target.folder.string(), target.name}},
                                            settings, report);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double first_ms = first.stop();
  TL_TRY(status);
  if (report.verified != Verified::Yes) return Error::msg("the session's copy was not verified");
  f.seconds += seconds;
  f.data_seconds += report.seconds;
  f.first_ms += first_ms;
  f.bytes += report.bytes;
  ++f.runs;
  return {};
}

void print(const char* what, const Figures& f) {
  std::printf("%-12s %8.3f Gbit/s goodput  %8.3f Gbit/s data phase  first byte %7.1f ms  (%d runs)\n", what,
              f.gbit(), static_cast<double>(f.bytes) * 8 / 1e9 / f.data_seconds, f.first_ms / f.runs, f.runs);
}

int run(int argc, char** argv) {
  uint64_t rate = 1'250'000'000;
  uint64_t lanes = 4;
  int iterations = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (arg == "--rate" && v > 0) {
      rate = v;
    } else if (arg == "--lanes" && v > 0 && v <= kMaxLanes) {
      lanes = v;
    } else if (arg == "--iterations" && v > 0) {
      iterations = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "usage: session_bench [--rate BYTES_PER_S] [--lanes N] [--iterations N]\n");
      return 2;
    }
  }
  // Route memory of the run's own, so that no earlier record changes the lane count.
  ::setenv("XDG_STATE_HOME", (bench::scratch().path() / "state").c_str(), 1);
  std::optional<bench::PeerChild> peer = bench::PeerChild::start(
      test::program_path("tarlume-test-peer"),
      {"--session", "download", "--file", bench::source().string(), "--ids", std::to_string(lanes), "--rate",
       std::to_string(rate)},
      true);
  if (!peer) {
    std::fprintf(stderr, "session_bench: the test peer did not start\n");
    return 1;
  }
  const Result<DirectEndpoint> endpoint = endpoint_of(peer->ticket());
  if (!endpoint.ok()) {
    std::fprintf(stderr, "session_bench: %s\n", endpoint.error().text().c_str());
    return 1;
  }
  TransferSettings settings = bench::bench_transfer(0, lanes);
  settings.report = std::getenv("SESSION_BENCH_NOTES") != nullptr;
  std::printf("1 GiB downloads over %llu lanes, the peer sending at %.2f Gbit/s\n",
              static_cast<unsigned long long>(lanes), static_cast<double>(rate) * 8 / 1e9);
  Figures lanes_figures;
  Figures session_figures;
  for (int i = 0; i < iterations; ++i) {
    // Which goes first alternates, so that neither always runs on the other's leftovers.
    for (const bool whole : {i % 2 == 1, i % 2 == 0}) {
      std::error_code ec;
      fs::remove(Target().path(), ec);
      // Each run starts as a fresh worker's would, without the last sink's buffers.
      (void)release_write_buffers();
      const Status status = whole ? session(*endpoint, settings, session_figures)
                                  : lane_level(*endpoint, settings, lanes_figures);
      if (!status.ok()) {
        std::fprintf(stderr, "session_bench: %s: %s\n", whole ? "session" : "lane level", status.error().text().c_str());
        return 1;
      }
    }
  }
  peer->stop();
  print("lane level", lanes_figures);
  print("session", session_figures);
  std::printf("session / lane level goodput: %.3f\n", session_figures.gbit() / lanes_figures.gbit());
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) { return tarlume::run(argc, argv); }
