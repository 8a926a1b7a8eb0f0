// A sender lane's acknowledgement work per 64 data packets, beside the seal of one
// data packet in the same run: applying one acknowledgement of 64 packets to the ring
// of sent packets, and a receiver writing an acknowledgement of 200 ranges. Both should
// cost less than four seals, or acknowledgements would eat into the lane's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "bench/seal_one.h"
#include "engine/net/ranges.h"
#include "engine/sender/loss_recovery.h"
#include "engine/sender/send_group.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

constexpr size_t kBlock = 1424;
constexpr uint64_t kAckedPackets = 64;
constexpr uint64_t kRanges = 200;
constexpr uint64_t kDatagram = 1472;

void BM_SealOne1424(benchmark::State& state) { bench::seal_one_1424(state); }
BENCHMARK(BM_SealOne1424);

// Each round enters 64 data packets and applies the acknowledgement that covers them,
// so the ring stays warm and nothing is allocated after the first rounds.
void BM_ApplyAck64(benchmark::State& state) {
  // A payload of 1 TiB, so that every round acknowledges blocks not yet set.
  SendLaneGroup group(1, kBlock, uint64_t{1} << 40);
  LossRecovery rec;
  AckFrame frame;
  frame.ranges.reserve(kAckMaxRanges);
  uint64_t pn = 0;
  uint64_t now = 1'000'000'000;
  for (auto _ : state) {
    const uint64_t first = pn;
    for (uint64_t i = 0; i < kAckedPackets; ++i, ++pn) {
      record_sent(rec, pn,
                  SentPacket{pn % group.block_count, now, kBlock + kDataWireOverhead,
                             SentState::InFlight});
      rec.inflight_bytes += kBlock + kDataWireOverhead;
    }
    now += 1'000'000;
    frame.fields.largest = pn - 1;
    frame.fields.max_data = pn * kBlock;
    frame.ranges.clear();
    frame.ranges.push_back(PnRange{first, pn - 1});
    benchmark::DoNotOptimize(apply_ack(rec, group, frame, now));
  }
  if (rec.inflight_bytes != 0) state.SkipWithError("packets left in flight");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyAck64);

// A receiver lane that loses every other packet: between two acknowledgements 67 new
// ranges arrive, and each acknowledgement lists those of the last three, 200 at most.
// Only ack_write is timed; recording the packets is the receive loop's cost.
void BM_AckWrite200(benchmark::State& state) {
  AckRanges ranges;
  AckCounters counters;
  ReceiveCredit credit(kBlock, 1);
  uint64_t pn = 0;
  uint64_t now = 1'000'000'000;
  size_t listed = 0;
  const auto send = [&](std::span<const uint8_t> payload) -> Status {
    benchmark::DoNotOptimize(payload.data());
    return {};
  };
  const auto arrive = [&] {
    for (uint64_t i = 0; i < (kRanges + 2) / 3; ++i, pn += 2) {
      ack_note_packet(counters, record_packet(ranges, pn), now);
    }
    now += 1'000'000;
  };
  // Until the oldest ranges are forgotten as fast as new ones come, as on a long
  // transfer.
  for (int i = 0; i < 1000; ++i) {
    arrive();
    if (!ack_write(ranges, counters, credit, pn * kBlock, now, kDatagram, send).ok()) return;
  }
  for (auto _ : state) {
    arrive();
    const auto start = std::chrono::steady_clock::now();
    const Status sent = ack_write(ranges, counters, credit, pn * kBlock, now, kDatagram, send);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    if (!sent.ok()) {
      state.SkipWithError("ack failed");
      break;
    }
  }
  AckFrame frame;
  if (ack_frame_read(ranges.payload(), frame).ok()) listed = frame.ranges.size();
  if (listed != kRanges) state.SkipWithError("the acknowledgement did not list 200 ranges");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckWrite200)->UseManualTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
