// The packet-number record of a receiver lane, in the orders a peer can choose.
//
// InOrder is the common case and the baseline: every number one above the last. A
// lossy lane loses every 16th packet and acknowledges every 64, as a real lane does.
// HolesFilledFromTheBottom is the worst order a peer can force: N numbers with a hole
// after each, then the holes filled lowest first, so every fill lands below all N
// ranges; the figure is the cost of one such fill (only the lowest 1,000 are timed,
// which are the dearest).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>

#include "engine/net/ranges.h"

namespace tarlume {
namespace {

constexpr uint64_t kTimedFills = 1000;

void BM_RecordInOrder(benchmark::State& state) {
  AckRanges ranges;
  uint64_t pn = 0;
  for (auto _ : state) benchmark::DoNotOptimize(record_packet(ranges, pn++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordInOrder);

void BM_RecordLossyLaneWithAcks(benchmark::State& state) {
  AckRanges ranges;
  AckCounters counters;
  ReceiveCredit credit(1204, 4);
  uint64_t pn = 0;
  uint64_t now = 0;
  for (auto _ : state) {
    if (pn % 16 == 5) ++pn;
    now += 10000;
    ack_note_packet(counters, record_packet(ranges, pn), now);
    ack_note_data(counters, static_cast<uint32_t>(now / 1000), 0, 1232);
    if (counters.data_since_ack >= kAckEveryData) {
      const Status sent = ack_write(ranges, counters, credit, pn * 1204, now, 1472,
                                    [](std::span<const uint8_t> p) -> Status {
                                      benchmark::DoNotOptimize(p.data());
                                      return {};
                                    });
      if (!sent.ok()) state.SkipWithError("ack failed");
    }
    ++pn;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordLossyLaneWithAcks);

void BM_RecordHolesFilledFromTheBottom(benchmark::State& state) {
  const auto holes = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto ranges = std::make_unique<AckRanges>();
    for (uint64_t k = 0; k < holes; ++k) record_packet(*ranges, 2 * k + 1);
    state.ResumeTiming();
    for (uint64_t k = 0; k < kTimedFills; ++k) benchmark::DoNotOptimize(record_packet(*ranges, 2 * k));
    state.PauseTiming();
    ranges.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTimedFills));
}
BENCHMARK(BM_RecordHolesFilledFromTheBottom)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
