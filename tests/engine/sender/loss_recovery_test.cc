/*
 * Drives the sender's per-lane loss recovery with hand-picked packet numbers and times and checks
 * its state after each event. Packets enter a ring ordered by packet number; an acknowledgement
 * settles entries, gives round-trip samples, credits blocks to the group the lanes share and
 * declares older packets lost. Blocks of lost packets go into a queue for sending again, and the
 * probe timeout covers the case where no acknowledgement comes. Time is a plain argument
 * throughout, so every deadline can be checked to the nanosecond. The last tests cover the ring's
 * growth and that a steady load allocates no memory.
 */
#include "engine/sender/loss_recovery.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sender/send_group.h"
#include "tests/support/alloc_count.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::kMs;

// Every data packet counts this many bytes in flight, so the checks on inflight_bytes are packet
// counts times 1000.
constexpr uint32_t kLrWire = 1000;

// A lane's recovery state with the group it reports to: 1,000 blocks of 1,000 bytes.
struct LrLane {
  SendLaneGroup group{1, 1000, 1000 * 1000};
  LossRecovery rec;

  // Sends data packet `pn` carrying `block`, as the lane loop enters it.
  void send(uint64_t pn, uint64_t block, uint64_t at_ns) {
    // record_sent only enters the packet in the ring. The bytes in flight are the caller's to add,
    // and leaving that out would make the later subtraction on acknowledgement or loss come out
    // wrong.
    record_sent(rec, pn, SentPacket{block, at_ns, kLrWire, SentState::InFlight});
    rec.inflight_bytes += kLrWire;
  }

  // The ranges must not be empty and the highest must come first, as its end becomes the frame's
  // largest number. That is read before the vector is moved away.
  AckApplied ack(std::vector<PnRange> newest_first, uint64_t now_ns, uint32_t delay_us = 0,
                 uint64_t max_data = 0) {
    AckFrame frame;
    frame.fields.largest = newest_first.front().end;
    frame.fields.ack_delay_us = delay_us;
    frame.fields.max_data = max_data;
    frame.ranges = std::move(newest_first);
    return apply_ack(rec, group, frame, now_ns);
  }

  // Ring positions count from the base, so `pn` must still be in the ring: for a number below the
  // base the unsigned subtraction wraps.
  SentState state(uint64_t pn) { return rec.sent_packets.at(pn - rec.sent_packets.base_pn()).state; }

  // Pops only the queue itself. The marks in rec.queued stay set, so a block drained here still
  // counts as queued.
  std::vector<uint64_t> drain_queue() {
    std::vector<uint64_t> out;
    while (!rec.retransmit_queue.empty()) {
      out.push_back(rec.retransmit_queue.top());
      rec.retransmit_queue.pop();
    }
    return out;
  }
};

// The sample is 1040 - 1000 = 40 ms and the variation starts at half of it. Packet 1 stays
// unacknowledged on purpose: with nothing in flight there would be no deadline to check.
TEST(RttEstimateTest, FirstSampleSetsTheEstimateAndTheProbeTimeout) {
  LrLane lane;
  lane.send(0, 0, 1000 * kMs);
  lane.send(1, 1, 1000 * kMs);
  const AckApplied applied = lane.ack({{0, 0}}, 1040 * kMs, /*delay_us=*/30'000);
  EXPECT_EQ(applied.newly_acked, 1u);
  EXPECT_EQ(applied.largest_sent_ns, 1000 * kMs);
  EXPECT_TRUE(lane.rec.rtt_valid);
  EXPECT_EQ(lane.rec.srtt_ns, 40 * kMs) << "the first sample ignores the delay";
  EXPECT_EQ(lane.rec.rttvar_ns, 20 * kMs);
  EXPECT_EQ(lane.rec.min_rtt_ns, 40 * kMs);
  EXPECT_EQ(lane.rec.min_rtt_seen, 40 * kMs);
  EXPECT_EQ(lane.rec.rtt_samples, 1u);
  // 40 + max(4 x 20, 1) + 25 ms after the acknowledgement.
  EXPECT_EQ(pto_deadline(lane.rec), 1040 * kMs + 145 * kMs);
}

// The peer's delay is taken off only if the result stays above the minimum of 40 ms, so a wrong
// delay cannot push the estimate below it. With 45 ms the estimate is (280 + 45) / 8 = 40.625 ms
// and the variation (60 + 5) / 4 = 16.25 ms.
TEST(RttEstimateTest, LaterSamplesSubtractTheDelayOnlyAboveTheMinimum) {
  const struct {
    const char* name;
    uint32_t delay_us;
    uint64_t srtt_ns;    // (7 x 40 + adjusted) / 8
    uint64_t rttvar_ns;  // (3 x 20 + |40 - adjusted|) / 4
  } cases[] = {
      {"50 > 40 + 5 uses 45", 5'000, 40'625'000, 16'250'000},
      {"50 <= 40 + 15 uses 50", 15'000, 41'250'000, 17'500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LossRecovery rec;
    rtt_sample(rec, 40 * kMs, 0);
    rtt_sample(rec, 50 * kMs, c.delay_us);
    EXPECT_EQ(rec.srtt_ns, c.srtt_ns);
    EXPECT_EQ(rec.rttvar_ns, c.rttvar_ns);
    EXPECT_EQ(rec.latest_rtt_ns, 50 * kMs);
    EXPECT_EQ(rec.min_rtt_ns, 40 * kMs);
    EXPECT_EQ(rec.min_rtt_seen, 40 * kMs);
    EXPECT_EQ(rec.rtt_samples, 2u);
    // The latest value and the sum keep the raw samples, 40 + 50, whatever delay was taken off for
    // the estimate.
    EXPECT_DOUBLE_EQ(rec.rtt_sum_ns, 90.0 * kMs);
  }
}

TEST(ProbeTimeoutTest, DoublesFromNineHundredTwentyFiveMillisecondsAtMostSixTimes) {
  LrLane lane;
  EXPECT_EQ(pto_deadline(lane.rec), std::nullopt) << "nothing in flight";
  lane.send(0, 4, 0);
  lane.send(1, 5, 0);
  const uint64_t expected_pto_ms[] = {925, 1850, 3700, 7400, 14800, 29600, 59200, 59200, 59200};
  // Both packets leave at time 0, so the first timeout runs from there. Each expiry then moves
  // last_ack_ns to its own time, and the next timeout runs from that.
  uint64_t last_fire = 0;
  for (size_t i = 0; i < std::size(expected_pto_ms); ++i) {
    SCOPED_TRACE("expiry " + std::to_string(i));
    const std::optional<uint64_t> deadline = pto_deadline(lane.rec);
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - last_fire, expected_pto_ms[i] * kMs);
    on_pto(lane.rec, lane.group, *deadline - 1);
    EXPECT_EQ(lane.rec.pto_count, i) << "early call does nothing";
    // Set anew in each pass to show that an expiry lifts the block, so that the lane can send its
    // probes.
    lane.rec.blocked = true;
    on_pto(lane.rec, lane.group, *deadline);
    // The count goes on past six, up to nine here, while the factor stays at 2^6 = 64: 64 x 925 ms
    // = 59200 ms.
    EXPECT_EQ(lane.rec.pto_count, i + 1);
    // The probes are set to two, not added up: nobody uses them here, and still the number does
    // not grow.
    EXPECT_EQ(lane.rec.probes, 2u);
    EXPECT_FALSE(lane.rec.blocked);
    EXPECT_EQ(lane.rec.last_ack_ns, *deadline);
    last_fire = *deadline;
  }
  EXPECT_EQ(pto_deadline(lane.rec), last_fire + 64 * 925 * kMs);
  // The oldest block was queued once; both packets still count in flight.
  EXPECT_EQ(lane.drain_queue(), std::vector<uint64_t>{4});
  EXPECT_EQ(lane.state(0), SentState::InFlight);
  EXPECT_EQ(lane.rec.inflight_bytes, 2 * kLrWire);
  // An acknowledgement starts the doubling again.
  lane.ack({{1, 1}}, last_fire + 40 * kMs);
  EXPECT_EQ(lane.rec.pto_count, 0u);
}

TEST(LossDetectionTest, ByCountBelowTwoMillisecondsAndAlsoByAgeFromTwo) {
  // Packets 0..4 leave at 0 carrying blocks 100..104; one acknowledgement of `acked`
  // arrives one RTT later (the first sample), then losses are looked for at `later`.
  const struct {
    const char* name;
    uint64_t rtt_ns;
    uint64_t acked;
    uint64_t later_ns;
    std::vector<uint64_t> lost;
    uint64_t front;  // the first packet still in flight
  } cases[] = {
      {"1 ms: three above is lost", 1 * kMs, 3, 10'000 * kMs, {0}, 1},
      {"1 ms: two above is not, however old", 1 * kMs, 2, 10'000 * kMs, {}, 0},
      {"1 ms: all of three above", 1 * kMs, 4, 1 * kMs, {0, 1}, 2},
      {"2 ms: by count at once", 2 * kMs, 4, 2 * kMs, {0, 1}, 2},
      {"2 ms: not older than 9/8 RTT", 2 * kMs, 2, 2'250'000, {}, 0},
      {"2 ms: older than 9/8 RTT", 2 * kMs, 2, 2'250'001, {0, 1}, 3},
      {"1.5 ms: age is no sign yet", 3 * kMs / 2, 2, 10'000 * kMs, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LrLane lane;
    // All packets leave at 0, so `later_ns` is also their age.
    for (uint64_t pn = 0; pn < 5; ++pn) lane.send(pn, 100 + pn, 0);
    // Applying the acknowledgement already looks for losses. A case may lose its packets there or
    // in the later call, so the two counts are added up below.
    const AckApplied applied = lane.ack({{c.acked, c.acked}}, c.rtt_ns);
    const uint64_t later = detect_losses(lane.rec, lane.group, c.later_ns);
    EXPECT_EQ(applied.newly_lost + later, c.lost.size());
    EXPECT_EQ(lane.rec.lost, c.lost.size());
    // One of the five packets is acknowledged, which leaves four minus the lost ones. Packets
    // above the largest acknowledged one are not lost, however old: in the case just past 9/8 of
    // the RTT, 2.25 ms, packets 0 and 1 go while 3 and 4 stay.
    EXPECT_EQ(lane.rec.inflight_bytes, (4 - c.lost.size()) * kLrWire);
    std::vector<uint64_t> blocks;
    for (const uint64_t pn : c.lost) blocks.push_back(100 + pn);
    EXPECT_EQ(lane.drain_queue(), blocks);
    // Lost and settled entries at the front leave the ring; the first in-flight one stays.
    EXPECT_EQ(lane.rec.sent_packets.base_pn(), c.front);
    EXPECT_EQ(lane.state(c.front), SentState::InFlight);
  }
}

// Both loss rules compare with an acknowledged packet, so without one even a packet 100 s old
// stays in flight. Only the probe timeout can act then.
TEST(LossDetectionTest, NothingIsLostBeforeAnyAcknowledgement) {
  LrLane lane;
  lane.send(0, 0, 0);
  EXPECT_EQ(detect_losses(lane.rec, lane.group, 100'000 * kMs), 0u);
  EXPECT_EQ(lane.state(0), SentState::InFlight);
}

TEST(ApplyAckTest, SettlesTheRangesClippedToTheRingAndCountsBlocksOnce) {
  LrLane lane;
  lane.rec.blocked = true;
  lane.rec.pto_count = 3;
  lane.rec.sent_packets.rebase(10);
  for (uint64_t pn = 10; pn < 20; ++pn) lane.send(pn, pn, 0);
  lane.group.mark_acked(15);  // another lane had block 15 acknowledged
  // The ring holds 10 to 19, so {2, 11} shrinks to 10 and 11 and {0, 0} falls away. With 15, 16,
  // 18 and 19 that makes six packets.
  const AckApplied applied = lane.ack({{18, 19}, {15, 16}, {2, 11}, {0, 0}}, 1 * kMs, 0, 777);
  EXPECT_EQ(applied.newly_acked, 6u);
  EXPECT_EQ(applied.largest_sent_ns, 0u);
  // 12..14 are three or more below 19; 17 is not.
  EXPECT_EQ(applied.newly_lost, 3u);
  EXPECT_EQ(lane.rec.inflight_bytes, 1 * kLrWire);
  // Packet 15 is newly acknowledged for this lane, but its block was already counted for the
  // group, so it must not be added again.
  EXPECT_EQ(lane.group.acked_blocks.load(), 6u);
  EXPECT_EQ(lane.group.acked_bytes.load(), 6u * 1000);
  for (const uint64_t b : {10, 11, 15, 16, 18, 19}) EXPECT_TRUE(lane.group.acked.test(b)) << b;
  // Packets 10 to 16 are settled or lost and leave the front. Packet 17 is still in flight and
  // holds 18 and 19 behind it, though they are settled.
  EXPECT_EQ(lane.rec.sent_packets.base_pn(), 17u);
  EXPECT_EQ(lane.rec.largest_acked, 19u);
  EXPECT_EQ(lane.group.credit.load(), 777u);
  EXPECT_EQ(lane.rec.pto_count, 0u);
  EXPECT_FALSE(lane.rec.blocked);
  EXPECT_EQ(lane.rec.last_ack_ns, 1 * kMs);
  // An older, smaller acknowledgement neither lowers the largest nor the credit.
  lane.ack({{17, 17}}, 2 * kMs, 0, 5);
  EXPECT_EQ(lane.rec.largest_acked, 19u);
  EXPECT_EQ(lane.group.credit.load(), 777u);
  EXPECT_TRUE(lane.rec.sent_packets.empty());
}

TEST(ApplyAckTest, CountsRunsAcrossBitmapWordsAndTheShortLastBlock) {
  LrLane lane;
  // Used in place of the lane's own group, whose last block is full.
  SendLaneGroup group(1, 1000, 1000 * 1000 - 1);  // block 999 holds 999 bytes
  // Blocks 62 to 65 run across bit 64 of the bitmap, 998 and 999 end at the short block, and the
  // second 62 repeats one already acknowledged. Eight packets thus carry seven distinct blocks.
  const uint64_t blocks[] = {62, 63, 64, 65, 998, 999, 3, 62};
  for (uint64_t pn = 0; pn < std::size(blocks); ++pn) lane.send(pn, blocks[pn], 0);
  group.mark_acked(64);  // another lane's
  AckFrame frame;
  frame.fields.largest = std::size(blocks) - 1;
  frame.ranges = {{0, std::size(blocks) - 1}};
  EXPECT_EQ(apply_ack(lane.rec, group, frame, 1 * kMs).newly_acked, std::size(blocks));
  EXPECT_EQ(group.acked_blocks.load(), 7u);
  EXPECT_EQ(group.acked_bytes.load(), 6u * 1000 + 999);
  for (const uint64_t b : blocks) EXPECT_TRUE(group.acked.test(b)) << b;
  // The neighbours of both runs stay clear, so marking a whole run at once does not spill over its
  // ends.
  EXPECT_FALSE(group.acked.test(61));
  EXPECT_FALSE(group.acked.test(997));
}

TEST(ApplyAckTest, LostThenAcknowledgedCountsSpuriousAndItsBlockOnce) {
  LrLane lane;
  lane.send(0, 1, 0);
  // Entered directly as lost, without adding to the bytes in flight, which is the state a packet
  // has after its loss was declared.
  record_sent(lane.rec, 1, SentPacket{999, 0, kLrWire, SentState::Lost});
  lane.send(2, 3, 0);
  const AckApplied applied = lane.ack({{1, 1}}, 1 * kMs);
  EXPECT_EQ(applied.newly_acked, 0u);
  EXPECT_EQ(lane.rec.spurious, 1u);
  EXPECT_FALSE(lane.rec.rtt_valid) << "not a sample: its resend may be what arrived";
  EXPECT_TRUE(lane.group.acked.test(999));
  EXPECT_EQ(lane.group.acked_blocks.load(), 1u);
  EXPECT_EQ(lane.group.acked_bytes.load(), 1000u);
  EXPECT_EQ(lane.rec.inflight_bytes, 2 * kLrWire) << "it had left the flight already";
  // Packet 0 is still in flight at the front, so the entry of packet 1 remains in the ring and is
  // met again. It is settled by now and adds nothing.
  lane.ack({{1, 1}}, 2 * kMs);
  EXPECT_EQ(lane.rec.spurious, 1u);
  EXPECT_EQ(lane.group.acked_blocks.load(), 1u);
}

// A control packet carries no block and no counted bytes. It gives no round-trip sample either,
// though it is the largest number acknowledged.
TEST(ApplyAckTest, AControlEntryIsSettledWithoutTouchingTheFlight) {
  LrLane lane;
  record_sent(lane.rec, 0, SentPacket{kNoBlock, 0, 0, SentState::Control});
  lane.send(1, 0, 0);
  const AckApplied applied = lane.ack({{0, 0}}, 5 * kMs);
  EXPECT_EQ(applied.newly_acked, 0u);
  EXPECT_EQ(lane.rec.inflight_bytes, kLrWire);
  EXPECT_FALSE(lane.rec.rtt_valid);
  EXPECT_EQ(lane.group.acked_blocks.load(), 0u);
  EXPECT_EQ(lane.rec.sent_packets.base_pn(), 1u) << "settled entries leave the front";
}

TEST(RetransmitQueueTest, SkipsQueuedAckedAndNoBlockAndHandsOutTheSmallestFirst) {
  LrLane lane;
  lane.group.mark_acked(5);
  // Six requests leave two blocks: the repeats of 7 and 3 are stopped by their marks, 5 is already
  // acknowledged, and kNoBlock names nothing to send.
  for (const uint64_t b : {uint64_t{7}, uint64_t{3}, uint64_t{7}, kNoBlock, uint64_t{5},
                           uint64_t{3}}) {
    queue_retransmit(lane.rec, lane.group, b);
  }
  EXPECT_TRUE(lane.rec.queued.test(3));
  EXPECT_TRUE(lane.rec.queued.test(7));
  EXPECT_FALSE(lane.rec.queued.test(5));
  EXPECT_EQ(lane.drain_queue(), (std::vector<uint64_t>{3, 7}));
}

TEST(RecordSentTest, FillsGapsWithPlaceholdersAndIgnoresOldNumbers) {
  LrLane lane;
  lane.send(5, 50, 1);
  lane.send(6, 60, 2);
  // An entry is found by its distance from the base, so the skipped numbers 7 to 9 need entries
  // too. They are settled from the start and take the send time of packet 10, so they never count
  // as in flight or lost.
  lane.send(10, 100, 9);
  SentRing& ring = lane.rec.sent_packets;
  ASSERT_EQ(ring.base_pn(), 5u);
  ASSERT_EQ(ring.end_pn(), 11u);
  for (const uint64_t pn : {7, 8, 9}) {
    SCOPED_TRACE(pn);
    const SentPacket& p = ring.at(pn - 5);
    EXPECT_EQ(p.state, SentState::Settled);
    EXPECT_EQ(p.block, kNoBlock);
    EXPECT_EQ(p.wire_bytes, 0u);
    EXPECT_EQ(p.sent_ns, 9u);
  }
  EXPECT_EQ(ring.at(5).block, 100u);
  EXPECT_EQ(ring.at(5).state, SentState::InFlight);
  record_sent(lane.rec, 8, SentPacket{80, 10, kLrWire, SentState::InFlight});
  EXPECT_EQ(ring.end_pn(), 11u) << "a number below the end is not recorded";
  EXPECT_EQ(ring.at(3).block, kNoBlock);
}

// Without this rule the first packet would drag 42 placeholders, 0 to 41, into the ring.
TEST(RecordSentTest, AnEmptyRingStartsAtTheNumberSent) {
  LrLane lane;
  lane.send(42, 0, 0);
  EXPECT_EQ(lane.rec.sent_packets.base_pn(), 42u);
  EXPECT_EQ(lane.rec.sent_packets.size(), 1u);
}

TEST(SentRingTest, GrowsPastItsFirstCapacityInPacketOrder) {
  SentRing ring;
  ASSERT_EQ(ring.capacity(), SentRing::kInitialCapacity);
  // Wrap the head first, so the growth has to unroll the ring.
  for (uint64_t i = 0; i < 1000; ++i) ring.push_back(SentPacket{i, i, 0, SentState::Settled});
  for (uint64_t i = 0; i < 1000; ++i) ring.pop_front();
  ASSERT_EQ(ring.base_pn(), 1000u);
  // This many entries do not fit after one doubling, so the capacity has to reach four times the
  // first.
  const uint64_t outstanding = 2 * SentRing::kInitialCapacity + 5;
  for (uint64_t i = 0; i < outstanding; ++i) {
    // The block equals the packet number, so an entry that the growth put in the wrong place shows
    // up in the loop below.
    ring.push_back(SentPacket{1000 + i, 1000 + i, 1, SentState::InFlight});
  }
  EXPECT_EQ(ring.capacity(), 4 * SentRing::kInitialCapacity);
  ASSERT_EQ(ring.size(), outstanding);
  size_t out_of_order = 0;
  for (uint64_t i = 0; i < outstanding; ++i) {
    if (ring.at(i).block != ring.base_pn() + i) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0u);
  ring.pop_front();
  EXPECT_EQ(ring.front().block, 1001u);
  EXPECT_EQ(ring.end_pn(), 1000 + outstanding);
}

TEST(ApplyAckTest, SteadyRoundsOfSendAndAcknowledgeAllocateNothing) {
  LrLane lane;
  AckFrame frame;
  frame.ranges.reserve(kAckMaxRanges);
  uint64_t pn = 0;
  uint64_t now = 0;
  // Calls apply_ack directly with one reused frame, since LrLane::ack builds a new vector on each
  // call and would be counted. The reserved ranges let assign work without allocating, and the
  // remainder keeps the block numbers within the group's 1,000.
  const auto round = [&] {
    const uint64_t first = pn;
    for (int i = 0; i < 64; ++i, ++pn) lane.send(pn, pn % 1000, now);
    now += 1 * kMs;
    frame.fields.largest = pn - 1;
    frame.ranges.assign({PnRange{first, pn - 1}});
    apply_ack(lane.rec, lane.group, frame, now);
  };
  // The first rounds may still allocate while the containers grow to their working size, so
  // counting starts only after them.
  for (int i = 0; i < 4; ++i) round();
  const test::AllocationCount allocations;
  for (int i = 0; i < 2000; ++i) round();  // wraps the ring
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_TRUE(lane.rec.sent_packets.empty());
  EXPECT_EQ(lane.rec.inflight_bytes, 0u);
}

}  // namespace
}  // namespace tarlume
