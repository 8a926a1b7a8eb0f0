// One acknowledgement step of the rate controller with its windows full, in Cruise
// and in Compete, beside the seal of one data packet in the same run. An
// acknowledgement covers up to 64 packets, so a step should cost less than 8 seals.
//
// The lane acknowledged here is on a 20 ms path and sees an ack every 250 us (about
// 3 Gbit/s of packets acked by 64s): 2 s of delivery records (8,000), and 4,096 pacing
// records and delay samples, the limits; or every 80 us (about 10 Gbit/s), where the
// 80 ms that the delay slope looks back over hold 1,000 samples. (A pass over those
// samples cost 1.6 us an ack; the controller's kept sums make it two look-ups.)
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/seal_one.h"
#include "engine/cc/falcon.h"

namespace tarlume {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kRtt = 20 * kMs;

void BM_SealOne1424(benchmark::State& state) { bench::seal_one_1424(state); }
BENCHMARK(BM_SealOne1424);

// Acknowledgements of a path that delivers 100 MB/s with a standing queue of 2 ms and
// some jitter; every 2 s one sample sees the empty queue, so the base stays put.
class AckStream {
 public:
  explicit AckStream(uint64_t every_ns) : every_(every_ns) {}

  FalconAck next() {
    ++i_;
    a_.now_ns += every_;
    a_.largest_sent_ns = a_.now_ns - kRtt / 2;
    a_.recv_clock_us += static_cast<uint32_t>(every_ / 1'000);
    a_.bytes_received += every_ / 10;  // about 100 MB/s
    a_.newly_lost = i_ % 31 == 0 ? 1 : 0;
    const uint32_t queue = i_ % 8'000 == 0 ? 0 : 2'000 + static_cast<uint32_t>((i_ * 7'919) % 600);
    a_.min_clock_offset_us = 40'000 + queue;
    return a_;
  }

 private:
  uint64_t every_;
  uint64_t i_ = 0;
  FalconAck a_{.now_ns = 1'000'000'000,
               .srtt_ns = kRtt,
               .min_rtt_ns = kRtt,
               .newly_acked = 17,
               .data_packets = 17};
};

void run_acks(benchmark::State& state, FalconPhase phase) {
  Falcon f(FalconConfig{.expect_rate = {}, .max_rate = 1e9, .start_rate = 50e6}, nullptr);
  const uint64_t every = static_cast<uint64_t>(state.range(0)) * 1'000;
  AckStream acks(every);
  const auto keep_phase = [&](uint64_t now) {
    if (phase == FalconPhase::Compete && f.phase() != FalconPhase::Compete) f.enter_compete(now);
  };
  // 12 s: past Startup, every window at its limit, the 10 s of delay buckets too.
  const uint64_t warm = 12'000 * kMs / every;
  for (uint64_t i = 0; i < warm; ++i) {
    const FalconAck a = acks.next();
    f.on_ack(a);
    if (i > warm - warm / 6) keep_phase(a.now_ns);
  }
  if (f.phase() != phase) {
    state.SkipWithError("the controller is not in the phase measured");
    return;
  }
  uint64_t left_phase = 0;
  for (auto _ : state) {
    const FalconAck a = acks.next();
    f.on_ack(a);
    benchmark::DoNotOptimize(f.pacing_rate());
    if (f.phase() != phase) {
      ++left_phase;
      keep_phase(a.now_ns);
    }
  }
  state.counters["left_phase"] = static_cast<double>(left_phase);
  state.SetItemsProcessed(state.iterations());
}

void BM_FalconAckCruise(benchmark::State& state) { run_acks(state, FalconPhase::Cruise); }
BENCHMARK(BM_FalconAckCruise)->ArgName("ack_every_us")->Arg(250)->Arg(80);

void BM_FalconAckCompete(benchmark::State& state) { run_acks(state, FalconPhase::Compete); }
BENCHMARK(BM_FalconAckCompete)->ArgName("ack_every_us")->Arg(250)->Arg(80);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
