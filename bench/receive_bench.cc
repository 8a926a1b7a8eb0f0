// Whole 1 GiB receives over Tarlume UDP from the loopback test peer, with verification
// on, beside the socket layer's GSO-to-GRO loop at the same datagram sizes in the same
// run. The peer runs in a child process, so this process's CPU time is the receiver's
// alone (lanes, sink writer, hasher, read-back check); the peer's own time is shown
// beside it.
//
// Receive rows: lanes / datagram (0: loopback's probed size) / total paced rate in
// Mbit/s (0: as fast as the peer goes). The goal is to keep up with 5 Gbit/s on one
// lane and 15 Gbit/s on four.
//
//   build/release/bench/receive_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "engine/net/net.h"
#include "engine/receiver/receive_lanes.h"
#include "engine/session/udp_connect.h"
#include "proto/hex.h"

extern char** environ;

namespace tarlume {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSize = uint64_t{1} << 30;
constexpr uint64_t kSecondNs = 1'000'000'000;
// Per lane, for the unpaced rows: the peer's own default, well above what a lane takes.
constexpr double kPeerDefaultRate = 1.25e9;

std::array<uint8_t, kSecretLen> secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x5c + i);
  return s;
}

// A folder on tmpfs for the run, removed when the program ends.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = "/dev/shm/tarlume-receive-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    fs::create_directory(path_ / "in");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The 1 GiB source, written once.
const fs::path& source() {
  static const fs::path path = [] {
    const fs::path p = scratch().path() / "source.bin";
    const UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) std::abort();
    std::mt19937_64 rng(17);
    std::vector<uint8_t> piece(8 << 20);
    for (uint64_t at = 0; at < kSize; at += piece.size()) {
      for (size_t i = 0; i < piece.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(piece.data() + i, &v, 8);
      }
      if (!pwrite_all(fd.get(), piece, at).ok()) std::abort();
    }
    return p;
  }();
  return path;
}

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// The test peer's program in a child process: it says where it listens on its standard
// output and runs until its standard input closes. Spawned, not forked, so that the
// receiver's pages never turn copy-on-write under it.
class PeerChild {
 public:
  static std::optional<PeerChild> start(const fs::path& path, double rate) {
    int told[2];
    int hold[2];
    if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, told[1], STDOUT_FILENO);
    std::string program = TARLUME_TEST_PEER;
    std::string args[] = {"--secret", hex_encode(secret()), "--send", path.string(), "--rate", std::to_string(static_cast<uint64_t>(rate))};
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(told[1]);
    ::close(hold[0]);
    PeerChild child;
    child.hold_ = hold[1];
    if (spawned != 0) {
      ::close(told[0]);
      child.stop();
      return std::nullopt;
    }
    child.pid_ = pid;
    // "listening <address>"
    std::string line;
    char c = 0;
    while (line.size() < 64 && ::read(told[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(told[0]);
    constexpr std::string_view kListening = "listening ";
    const std::optional<SockAddr> at = line.starts_with(kListening)
                                           ? SockAddr::parse(std::string_view(line).substr(kListening.size()))
                                           : std::nullopt;
    if (!at) {
      child.stop();
      return std::nullopt;
    }
    child.address_ = *at;
    return child;
  }

  const SockAddr& address() const { return address_; }

  // Ends the child; its CPU seconds.
  double stop() {
    ::close(hold_);
    hold_ = -1;
    if (pid_ <= 0) return 0;
    int status = 0;
    rusage r{};
    ::wait4(pid_, &status, 0, &r);
    pid_ = -1;
    return cpu_seconds(r);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  SockAddr address_;
};

void BM_Receive(benchmark::State& state) {
  const auto lanes = static_cast<uint64_t>(state.range(0));
  const auto mtu = static_cast<uint64_t>(state.range(1));
  const auto total_mbit = static_cast<double>(state.range(2));
  // Per lane; unpaced rows take the script's default, well above what a lane takes.
  const double rate = total_mbit > 0 ? total_mbit * 1e6 / 8 / static_cast<double>(lanes) : kPeerDefaultRate;
  const fs::path target = scratch().path() / "in" / "file.bin";
  // Each row starts as a fresh worker process would, without buffers from the last row.
  (void)release_write_buffers();

  double seconds = 0;
  // The first receive of a row makes the sink's write buffers afresh, as every receive
  // of a new worker process does; the later ones reuse the buffers the last sink left.
  double first_seconds = 0;
  double cpu = 0;
  double peer_cpu = 0;
  uint64_t bytes = 0;
  uint64_t datagram = 0;
  uint64_t dup_blocks = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(target, ec);
    std::optional<PeerChild> peer = PeerChild::start(source(), rate);
    if (!peer) {
      state.SkipWithError("the test peer did not start");
      return;
    }
    TransferSettings settings;
    settings.report = false;
    settings.mtu = mtu;
    settings.lanes = lanes;
    Result<std::vector<Conn>> conns =
        connect_udp_lanes(peer->address(), secret(), settings, 10 * kSecondNs, {}, ListenerCopyRequest{});
    if (!conns.ok()) {
      peer->stop();
      state.SkipWithError(("connect: " + conns.error().text()).c_str());
      return;
    }
    datagram = conns->front().datagram_size;
    ReceiveLanesSetup setup;
    setup.sink_opener =
        make_sink_opener(ReceiveDest{ReceiveDest::Named{(scratch().path() / "in").string(), "file.bin"}}, settings);
    setup.settings = settings;
    const double cpu_before = self_cpu_seconds();
    const ReceiveLanesRun run = run_receive_lanes(std::move(conns).value(), std::move(setup));
    cpu += self_cpu_seconds() - cpu_before;
    peer_cpu += peer->stop();
    if (!run.status.ok() || !run.outcome.verified) {
      state.SkipWithError(("receive: " + (run.status.ok() ? std::string("not verified") : run.status.error().text()))
                              .c_str());
      return;
    }
    for (const LaneStats& l : run.outcome.lanes) dup_blocks += l.duplicate_blocks;
    state.SetIterationTime(run.outcome.seconds);
    if (seconds == 0) first_seconds = run.outcome.seconds;
    seconds += run.outcome.seconds;
    bytes += run.outcome.bytes;
  }
  const double gb = static_cast<double>(bytes) / 1e9;
  state.counters["dgram"] = static_cast<double>(datagram);
  state.counters["GB/s"] = gb / seconds;
  state.counters["Gbit/s"] = gb * 8 / seconds;
  state.counters["first_Gbit/s"] = static_cast<double>(kSize) * 8 / 1e9 / first_seconds;
  state.counters["cpu_s/GB"] = cpu / gb;
  state.counters["peer_cpu_s/GB"] = peer_cpu / gb;
  state.counters["dup_blocks"] = static_cast<double>(dup_blocks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Receive)
    ->ArgNames({"lanes", "dgram", "mbit"})
    ->Args({1, 0, 5000})
    ->Args({4, 0, 15000})
    ->Args({1, 0, 0})
    ->Args({4, 0, 0})
    ->Args({1, 1500, 5000})
    ->Args({4, 1500, 15000})
    ->Args({1, 1500, 0})
    ->Args({4, 1500, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The baseline: the lane socket layer alone, one GSO send received with GRO on one
// thread, at the datagram sizes of the receives (loopback's probe gives 9001 - 28).
void BM_LaneGsoToGro(benchmark::State& state) {
  const auto datagram = static_cast<size_t>(state.range(0));
  const SockAddr lo = *SockAddr::parse("127.0.0.1:0");
  Result<LaneSocket> tx = udp_bind(lo);
  Result<LaneSocket> rx = udp_bind(lo);
  if (!tx.ok() || !rx.ok() || tx->gso_segments < 2 || rx->gro_segments < 2) {
    state.SkipWithError("no UDP GSO/GRO here");
    return;
  }
  const SockAddr to = *udp_local_addr(*rx);
  RecvPool pool = udp_recv_pool(rx->gro_segments, std::max<size_t>(datagram, 1500));
  const size_t run = udp_gso_run_max(*tx, datagram);
  std::vector<uint8_t> buf(run * datagram, 0x5a);
  const double cpu_before = self_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!udp_send(*tx, to, buf, true, datagram).ok()) {
      state.SkipWithError("send failed");
      return;
    }
    size_t got = 0;
    while (got < run) {
      Result<size_t> n = udp_recv(*rx, pool);
      if (!n.ok() || (*n == 0 && !udp_wait_readable(*rx, 100'000'000))) {
        state.SkipWithError("receive failed");
        return;
      }
      for (size_t i = 0; i < *n; ++i) {
        const RecvMeta& m = pool.meta(i);
        got += m.stride == 0 ? 1 : (m.len + m.stride - 1) / m.stride;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double gb = static_cast<double>(state.iterations() * run * datagram) / 1e9;
  state.counters["dgram"] = static_cast<double>(datagram);
  state.counters["GB/s"] = gb / seconds;
  state.counters["Gbit/s"] = gb * 8 / seconds;
  state.counters["cpu_s/GB"] = (self_cpu_seconds() - cpu_before) / gb;
}
BENCHMARK(BM_LaneGsoToGro)->ArgName("dgram")->Arg(8973)->Arg(1472)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
