// What the whole-transfer benchmarks share: a tmpfs scratch folder, the 1 GiB source in
// it, CPU seconds, the test peer's program in a child process, and the socket layer's
// GSO-to-GRO loop that every transfer figure stands beside.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine/net/lane_socket.h"
#include "engine/sender/send_lane.h"
#include "engine/session/udp_connect.h"
#include "engine/config/transfer_settings.h"
#include "proto/crypto.h"
#include "proto/hex.h"

extern char** environ;

namespace tarlume::bench {

namespace fs = std::filesystem;

inline constexpr uint64_t kSize = uint64_t{1} << 30;
inline constexpr uint64_t kSecondNs = 1'000'000'000;

inline std::array<uint8_t, kSecretLen> secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x5c + i);
  return s;
}

// A folder on tmpfs for the run (with "in" for what arrives), removed when the program
// ends.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = "/dev/shm/tarlume-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    fs::create_directory(path_ / "in");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline Scratch& scratch() {
  static Scratch s;
  return s;
}

// The 1 GiB source, written once.
inline const fs::path& source() {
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

inline double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

inline double self_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// The test peer's program (`program`, with the session secret and `args`) in a child
// process: it says where it listens on its standard output and runs until its standard
// input closes. Spawned, not forked, so that this process's pages never turn
// copy-on-write under it. A session peer (`session`) says its ticket on the next line.
class PeerChild {
 public:
  static std::optional<PeerChild> start(const std::string& program, std::vector<std::string> args,
                                        bool session = false) {
    int told[2];
    int hold[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(told[0]);
      ::close(told[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, told[1], STDOUT_FILENO);
    std::string path = program;
    args.insert(args.begin(), {"--secret", hex_encode(secret())});
    std::vector<char*> argv{path.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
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
    // "ticket <text>"
    constexpr std::string_view kTicket = "ticket ";
    while (session && child.ticket_.size() < 4096 && ::read(told[0], &c, 1) == 1 && c != '\n') {
      child.ticket_.push_back(c);
    }
    ::close(told[0]);
    if (session && !child.ticket_.starts_with(kTicket)) {
      child.stop();
      return std::nullopt;
    }
    if (session) child.ticket_.erase(0, kTicket.size());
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

  PeerChild(PeerChild&& o) noexcept
      : pid_(o.pid_), hold_(o.hold_), address_(o.address_), ticket_(std::move(o.ticket_)) {
    o.pid_ = -1;
    o.hold_ = -1;
  }
  PeerChild& operator=(PeerChild&&) = delete;
  ~PeerChild() { stop(); }

  const SockAddr& address() const { return address_; }
  // A session peer's ticket; empty for the others.
  const std::string& ticket() const { return ticket_; }

  // Ends the child; its CPU seconds.
  double stop() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ <= 0) return 0;
    int status = 0;
    rusage r{};
    ::wait4(pid_, &status, 0, &r);
    pid_ = -1;
    return cpu_seconds(r);
  }

 private:
  PeerChild() = default;
  pid_t pid_ = -1;
  int hold_ = -1;
  SockAddr address_;
  std::string ticket_;
};

// The settings of a benchmark transfer: no progress line, `mtu` (0: probe) and `lanes`.
inline TransferSettings bench_transfer(uint64_t mtu, uint64_t lanes) {
  TransferSettings s;
  s.report = false;
  s.mtu = mtu;
  s.lanes = lanes;
  return s;
}

// The lane settings a send session builds from `settings` (its policy and rates), with
// lane 0's FalconTrace lines going to `trace` when it is not empty.
inline SendLaneSettings bench_send_settings(const TransferSettings& settings, const std::string& trace) {
  SendLaneSettings s;
  s.controller.policy = settings.policy;
  s.controller.max_rate = settings.max_rate;
  s.controller.min_rate = settings.min_rate;
  s.controller.start_rate = settings.start_rate;
  s.controller.expect_rate = settings.expect_rate;
  s.fixed = settings.policy == RatePolicy::Fixed;
  s.gso_limit = settings.gso;
  s.rate_cap = settings.drain_rate;
  s.resume = settings.resume;
  if (!trace.empty()) {
    if (Result<TraceWriter> w = TraceWriter::open(trace); w.ok()) s.trace = std::make_shared<TraceWriter>(std::move(w).value());
  }
  return s;
}

// The lanes of one transfer, connected to the peer child.
inline Result<std::vector<Conn>> connect_to_peer(const PeerChild& peer, const TransferSettings& settings) {
  return connect_udp_lanes(peer.address(), secret(), settings, 10 * kSecondNs, {}, ListenerCopyRequest{});
}

// The figures every whole-transfer row shows: its datagram size, the rate over the
// timed seconds, and the CPU seconds per GB of this process and of the peer.
inline void set_transfer_counters(benchmark::State& state, uint64_t datagram, uint64_t bytes, double seconds,
                                  double cpu, double peer_cpu) {
  const double gb = static_cast<double>(bytes) / 1e9;
  state.counters["dgram"] = static_cast<double>(datagram);
  state.counters["GB/s"] = gb / seconds;
  state.counters["Gbit/s"] = gb * 8 / seconds;
  state.counters["cpu_s/GB"] = cpu / gb;
  state.counters["peer_cpu_s/GB"] = peer_cpu / gb;
}

// The baseline: the lane socket layer alone, one GSO send received with GRO on one
// thread, at the datagram size of the transfers beside it (loopback's probe gives
// 9001 - 28).
inline void BM_LaneGsoToGro(benchmark::State& state) {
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

}  // namespace tarlume::bench
