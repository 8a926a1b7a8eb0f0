/*
 * Checks the counters that the lanes of one send share: how a payload is cut into blocks, that
 * each block is counted once however often it is acknowledged, that credit never falls, and that
 * the first failure is kept. Two tests run real threads against one group, released together by a
 * latch and joined before the results are read.
 */
#include "engine/sender/send_group.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

namespace tarlume {
namespace {

TEST(SendLaneGroupTest, CutsThePayloadIntoBlocksWithAShortLastOne) {
  const struct {
    uint64_t block_size;
    uint64_t payload;
    uint64_t count;
    std::vector<uint64_t> bytes;  // of blocks 0, 1, ... up to one past the last
  } cases[] = {
      {4, 10, 3, {4, 4, 2, 0}},
      {4, 8, 2, {4, 4, 0}},
      {4, 0, 0, {0}},
      {1424, 1, 1, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " in " + std::to_string(c.block_size));
    const SendLaneGroup group(2, c.block_size, c.payload);
    EXPECT_EQ(group.block_count, c.count);
    for (size_t b = 0; b < c.bytes.size(); ++b) EXPECT_EQ(group.block_bytes(b), c.bytes[b]) << b;
    // At this index the block's byte offset no longer fits 64 bits for the larger block sizes used
    // here, and the answer must still be 0.
    EXPECT_EQ(group.block_bytes(std::numeric_limits<uint64_t>::max() / 2), 0u);
    EXPECT_EQ(group.lane_stats.size(), 2u);
    EXPECT_TRUE(group.acked.allocated(0));
  }
}

TEST(SendLaneGroupTest, ReservesTheBitmapForEveryBlock) {
  // 196,608 is 3 x 65,536, and exactly parts 0 to 2 exist: a count that fills its last part
  // reserves no spare one.
  const SendLaneGroup group(1, 1, 196'608);
  EXPECT_TRUE(group.acked.allocated(1));
  EXPECT_TRUE(group.acked.allocated(2));
  EXPECT_FALSE(group.acked.allocated(3));
}

TEST(SendLaneGroupTest, MarkAckedCountsTheShortLastBlockOnce) {
  SendLaneGroup group(1, 4, 10);
  EXPECT_TRUE(group.mark_acked(2));
  EXPECT_FALSE(group.mark_acked(2));
  // kNoBlock is accepted as an argument and counts nothing. The total of 6 bytes is block 0 with 4
  // and the short block 2 with 2.
  EXPECT_FALSE(group.mark_acked(kNoBlock));
  EXPECT_TRUE(group.mark_acked(0));
  EXPECT_EQ(group.acked_blocks.load(), 2u);
  EXPECT_EQ(group.acked_bytes.load(), 6u);
}

// Once the receiver's Done says it has everything, an acknowledgement that comes
// later must not count its blocks a second time.
TEST(SendLaneGroupTest, AfterMarkingAllALateAcknowledgementCountsNothing) {
  // The payloads give 0, 64, 64 and 200 blocks, so the count is tried both as a multiple of 64 and
  // not, with full and one-byte last blocks.
  for (const uint64_t payload : {uint64_t{0}, uint64_t{4 * 63 + 1}, uint64_t{4 * 64}, uint64_t{4 * 200 - 3}}) {
    SCOPED_TRACE(payload);
    SendLaneGroup group(1, 4, payload);
    // One block is counted beforehand, so marking all must add only the others.
    if (group.block_count > 1) group.mark_acked(1);
    group.mark_all_acked();
    for (uint64_t b = 0; b < group.block_count; ++b) EXPECT_FALSE(group.mark_acked(b)) << b;
    EXPECT_FALSE(group.acked.test(group.block_count)) << "past the end stays clear";
    EXPECT_EQ(group.acked_blocks.load(), group.block_count);
    EXPECT_EQ(group.acked_bytes.load(), payload);
  }
}

TEST(SendLaneGroupTest, TwoLanesMarkingTheSameBlocksCountEachOnce) {
  constexpr uint64_t kBlocks = 20'000;
  SendLaneGroup group(2, 3, kBlocks * 3 - 1);
  std::vector<uint8_t> won[2] = {std::vector<uint8_t>(kBlocks), std::vector<uint8_t>(kBlocks)};
  std::latch start(2);
  const auto lane = [&](int i) {
    start.arrive_and_wait();
    for (uint64_t b = 0; b < kBlocks; ++b) won[i][b] = group.mark_acked(b);
  };
  std::thread a(lane, 0);
  std::thread b(lane, 1);
  a.join();
  b.join();
  size_t not_once = 0;
  // Exactly one of the two calls for a block may return true: a sum of 0 means nobody counted it,
  // 2 that both did.
  for (uint64_t blk = 0; blk < kBlocks; ++blk) not_once += won[0][blk] + won[1][blk] != 1;
  EXPECT_EQ(not_once, 0u);
  EXPECT_EQ(group.acked_blocks.load(), kBlocks);
  EXPECT_EQ(group.acked_bytes.load(), kBlocks * 3 - 1);
}

TEST(SendLaneGroupTest, CreditOnlyRisesEvenWhenLanesRace) {
  SendLaneGroup group(2, 1, 1);
  group.raise_credit(100);
  group.raise_credit(50);
  EXPECT_EQ(group.credit.load(), 100u);
  std::latch start(2);
  const auto lane = [&](uint64_t from) {
    start.arrive_and_wait();
    // One lane offers even values and the other odd ones, so they keep overtaking each other. A
    // plain store could end on the smaller 99,998; the result must be the highest offer, 99,999.
    for (uint64_t v = from; v < 100'000; v += 2) group.raise_credit(v);
  };
  std::thread a(lane, 0);
  std::thread b(lane, 1);
  a.join();
  b.join();
  EXPECT_EQ(group.credit.load(), 99'999u);
}

TEST(SendLaneGroupTest, KeepsTheFirstFailureAsItWasAndEndsTheSend) {
  SendLaneGroup group(3, 1, 1);
  EXPECT_FALSE(group.failure.failed());
  EXPECT_FALSE(group.failure.stop_requested());
  // Added context goes in front of the text but leaves the system error code readable. The later
  // record must replace neither.
  group.failure.record(Error::os(EIO, "short read").context("lane 2: reading the source"));
  group.failure.record(Error::msg("lane 1: later"));
  EXPECT_TRUE(group.failure.stop_requested());
  const std::optional<Error> kept = group.failure.take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text(), "lane 2: reading the source: short read");
  EXPECT_EQ(kept->os_code(), EIO);
}

}  // namespace
}  // namespace tarlume
