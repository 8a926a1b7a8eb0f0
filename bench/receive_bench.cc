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

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/peer_bench.h"
#include "engine/receiver/receive_lanes.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// Per lane, for the unpaced rows: the peer's own default, well above what a lane takes.
constexpr double kPeerDefaultRate = 1.25e9;

using bench::BM_LaneGsoToGro;
using bench::kSize;
using bench::PeerChild;
using bench::scratch;
using bench::self_cpu_seconds;
using bench::source;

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
    std::optional<PeerChild> peer = PeerChild::start(test::program_path("tarlume-test-peer"),
                                                     {"--send", source().string(), "--rate",
                                                      std::to_string(static_cast<uint64_t>(rate))});
    if (!peer) {
      state.SkipWithError("the test peer did not start");
      return;
    }
    const TransferSettings settings = bench::bench_transfer(mtu, lanes);
    Result<std::vector<Conn>> conns = bench::connect_to_peer(*peer, settings);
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
  bench::set_transfer_counters(state, datagram, bytes, seconds, cpu, peer_cpu);
  state.counters["first_Gbit/s"] = static_cast<double>(kSize) * 8 / 1e9 / first_seconds;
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

// The baseline beside the receives, at their datagram sizes.
BENCHMARK(BM_LaneGsoToGro)->ArgName("dgram")->Arg(8973)->Arg(1472)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
