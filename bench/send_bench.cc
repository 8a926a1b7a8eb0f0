// Whole 1 GiB sends over Tarlume UDP to the loopback test peer, encrypted and verified
// by the peer's check, under the auto policy as a send session sets it up, and under
// the fixed policy at 10 % above the goal beside it, with the socket layer's
// GSO-to-GRO loop at the same datagram sizes in the same run. The peer receives in a
// child process, so this process's CPU time is the sender's alone (lanes, the source's
// readers and hasher); the peer's own time is shown beside it.
//
// Send rows: lanes / datagram (0: loopback's probed size) / total fixed rate in
// Mbit/s (0: the auto policy). The goals are 5 Gbit/s on one lane and 15 Gbit/s on
// four. With TARLUME_BENCH_TRACE=<prefix>, lane 0 writes the FalconTrace lines of the
// n-th send of the run to <prefix>.<n>.
//
//   build/release/bench/send_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/peer_bench.h"
#include "engine/data/file_source.h"
#include "engine/sender/sender_lanes.h"
#include "engine/config/transfer_settings.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

using bench::BM_LaneGsoToGro;
using bench::PeerChild;
using bench::scratch;
using bench::self_cpu_seconds;
using bench::source;

// Sends of the run so far, for the trace files.
uint64_t sends = 0;

void BM_Send(benchmark::State& state) {
  const auto lanes = static_cast<uint64_t>(state.range(0));
  const auto mtu = static_cast<uint64_t>(state.range(1));
  const double fixed_rate = static_cast<double>(state.range(2)) * 1e6 / 8;  // the whole transfer's
  const char* trace = std::getenv("TARLUME_BENCH_TRACE");
  const fs::path folder = scratch().path() / "in";

  double seconds = 0;
  double cpu = 0;
  double peer_cpu = 0;
  uint64_t bytes = 0;
  uint64_t datagram = 0;
  uint64_t retransmitted = 0;
  uint64_t lost = 0;
  double lag_s = 0;
  double blocked_s = 0;
  uint64_t cuts = 0;
  uint64_t loss_cuts = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directory(folder);
    std::optional<PeerChild> peer = PeerChild::start(test::program_path("tarlume-test-peer"),
                                                     {"--receive", folder.string()});
    if (!peer) {
      state.SkipWithError("the test peer did not start");
      return;
    }
    TransferSettings transfer = bench::bench_transfer(mtu, lanes);
    if (fixed_rate > 0) {
      transfer.policy = RatePolicy::Fixed;
      transfer.max_rate = fixed_rate;
      transfer.start_rate = fixed_rate;
    }
    Result<std::vector<Conn>> conns = bench::connect_to_peer(*peer, transfer);
    if (!conns.ok()) {
      state.SkipWithError(("connect: " + conns.error().text()).c_str());
      return;
    }
    datagram = conns->front().datagram_size;
    Result<std::unique_ptr<FileSource>> file = FileSource::open(source());
    if (!file.ok()) {
      state.SkipWithError(("source: " + file.error().text()).c_str());
      return;
    }
    ++sends;
    const SendLaneSettings settings =
        bench::bench_send_settings(transfer, trace != nullptr ? trace + ("." + std::to_string(sends)) : "");
    const double cpu_before = self_cpu_seconds();
    SendRun run = sender_run_lanes(std::move(conns).value(), **file, settings);
    cpu += self_cpu_seconds() - cpu_before;
    peer_cpu += peer->stop();
    if (!run.outcome.ok()) {
      state.SkipWithError(("send: " + run.outcome.error().text()).c_str());
      return;
    }
    const SendOutcome& out = *run.outcome;
    if (!out.closed || out.hash_state != HashState::Match) {
      state.SkipWithError("send: not closed with matching hashes");
      return;
    }
    state.SetIterationTime(out.seconds);
    seconds += out.seconds;
    bytes += out.acked_bytes;
    retransmitted += out.retransmitted;
    lost += out.lost;
    lag_s = std::max(lag_s, out.max_pacing_lag_s);
    blocked_s = std::max(blocked_s, out.max_blocked_s);
    cuts += out.cuts;
    loss_cuts += out.loss_cuts;
  }
  const auto iterations = static_cast<double>(state.iterations());
  bench::set_transfer_counters(state, datagram, bytes, seconds, cpu, peer_cpu);
  state.counters["retx"] = static_cast<double>(retransmitted) / iterations;
  state.counters["lost"] = static_cast<double>(lost) / iterations;
  // Where a short row lost its time: a lane behind its pacing (the sender's CPU), or
  // stopped by its window or the receiver's credit (the receiver).
  state.counters["max_lag_s"] = lag_s;
  state.counters["max_blocked_s"] = blocked_s;
  state.counters["cuts"] = static_cast<double>(cuts) / iterations;
  state.counters["loss_cuts"] = static_cast<double>(loss_cuts) / iterations;
}
BENCHMARK(BM_Send)
    ->ArgNames({"lanes", "dgram", "mbit"})
    ->Args({1, 0, 0})
    ->Args({4, 0, 0})
    ->Args({1, 1500, 0})
    ->Args({4, 1500, 0})
    ->Args({1, 0, 5500})
    ->Args({4, 0, 16500})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The baseline beside the sends, at their datagram sizes.
BENCHMARK(BM_LaneGsoToGro)->ArgName("dgram")->Arg(8973)->Arg(1472)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
