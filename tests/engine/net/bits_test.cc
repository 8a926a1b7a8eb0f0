/*
 * Checks two bit sets indexed by block number. BlockBitmap is shared between threads and allocates
 * its segments on first use or through reserve; set and set_mask report which bits the caller was
 * the first to set, so that two threads never both claim a block. BlockSet is a plain list of
 * 64-bit words that grows when a bit beyond its end is set.
 */
#include "engine/net/bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

namespace tarlume {
namespace {

TEST(BlockBitmapTest, MapsBlocksAcrossSegmentBoundaries) {
  // Segment s holds 1024 << s words of 64 bits and starts at block (2^s - 1) * 65536. Segment 1
  // therefore covers blocks 65536 to 196607 in 2048 words, and segment 2 starts at 196608.
  const struct {
    uint64_t block;
    BlockBit at;
  } cases[] = {
      {0, {0, 0, 0}},
      {63, {0, 0, 63}},
      {64, {0, 1, 0}},
      {65535, {0, 1023, 63}},
      {65536, {1, 0, 0}},
      {196607, {1, 2047, 63}},
      {196608, {2, 0, 0}},
      // Last block of segment 47 and first of segment 48.
      {((uint64_t{1} << 48) - 1) * 65536 - 1, {47, (uint64_t{1024} << 47) - 1, 63}},
      {((uint64_t{1} << 48) - 1) * 65536, {48, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block));
    EXPECT_EQ(BlockBitmap::locate(c.block), c.at);
  }
}

TEST(BlockBitmapTest, SetAnswersNewlySetOnceAndTestReadsIt) {
  BlockBitmap bitmap;
  for (const uint64_t b :
       {uint64_t{0}, uint64_t{65535}, uint64_t{65536}, uint64_t{196607}, uint64_t{754032}}) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(bitmap.test(b));
    EXPECT_TRUE(bitmap.set(b));
    EXPECT_TRUE(bitmap.test(b));
    EXPECT_FALSE(bitmap.set(b)) << "already set";
    EXPECT_TRUE(bitmap.test(b));
  }
  // Neighbours stay clear.
  EXPECT_FALSE(bitmap.test(1));
  EXPECT_FALSE(bitmap.test(65534));
  EXPECT_FALSE(bitmap.test(65537));
  EXPECT_FALSE(bitmap.test(196606));
  EXPECT_FALSE(bitmap.test(196608));
}

TEST(BlockBitmapTest, TestNeverAllocatesAndSetAllocatesOnlyItsSegment) {
  BlockBitmap bitmap;
  for (unsigned s = 0; s < BlockBitmap::kSegments; ++s) EXPECT_FALSE(bitmap.allocated(s));
  EXPECT_FALSE(bitmap.test(0));
  EXPECT_FALSE(bitmap.test(10'000'000));
  // This block, 2^64 - 2, lies in segment 48, which starts at 2^64 - 65536. Reading it must answer
  // false without creating that segment.
  EXPECT_FALSE(bitmap.test(std::numeric_limits<uint64_t>::max() - 1));
  for (unsigned s = 0; s < BlockBitmap::kSegments; ++s) EXPECT_FALSE(bitmap.allocated(s));

  EXPECT_TRUE(bitmap.set(196608));  // segment 2
  EXPECT_FALSE(bitmap.allocated(0));
  EXPECT_FALSE(bitmap.allocated(1));
  EXPECT_TRUE(bitmap.allocated(2));
  EXPECT_FALSE(bitmap.allocated(3));
}

TEST(BlockBitmapTest, ReserveAllocatesUpToTheSegmentOfTheCount) {
  // The segment of the count itself is included, not just that of the last block, count - 1. A
  // count of 0 therefore still allocates segment 0.
  const struct {
    uint64_t count;
    unsigned last_segment;
  } cases[] = {
      {0, 0},      {65535, 0},  {65536, 1},  // the count is the first block of segment 1
      {196607, 1}, {754033, 3},              // a 1 GiB payload in 1424-byte blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    BlockBitmap bitmap;
    bitmap.reserve(c.count);
    for (unsigned s = 0; s < 6; ++s) EXPECT_EQ(bitmap.allocated(s), s <= c.last_segment) << s;
  }
}

// Both threads walk the same blocks, including a segment neither has touched, so they
// race on the segment's allocation as well as on each bit.
TEST(BlockBitmapTest, TwoThreadsSettingTheSameBlocksGetExactlyOneNewlySetEach) {
  constexpr uint64_t kFirst = 60000;  // crosses from segment 0 into segment 1
  constexpr uint64_t kBlocks = 20000;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh bitmap per round repeats the race for the first allocation.
    BlockBitmap bitmap;
    // Each thread writes its own list, so the lists need no lock and are read after both joins.
    std::vector<uint8_t> won[2] = {std::vector<uint8_t>(kBlocks), std::vector<uint8_t>(kBlocks)};
    std::latch start(2);
    auto body = [&](int who) {
      start.arrive_and_wait();
      for (uint64_t i = 0; i < kBlocks; ++i) won[who][i] = bitmap.set(kFirst + i) ? 1 : 0;
    };
    std::thread a(body, 0);
    std::thread b(body, 1);
    a.join();
    b.join();
    for (uint64_t i = 0; i < kBlocks; ++i) {
      // A sum of 0 would mean a lost answer, and 2 that both threads claimed the block.
      ASSERT_EQ(won[0][i] + won[1][i], 1) << "round " << round << " block " << kFirst + i;
      ASSERT_TRUE(bitmap.test(kFirst + i));
    }
  }
}

TEST(BlockBitmapTest, SetMaskSetsOneWordAndAnswersOnlyTheNewBits) {
  BlockBitmap bitmap;
  // Block 65,541 lies in the word of blocks 65,536..65,599, the first of segment 1.
  EXPECT_EQ(bitmap.set_mask(65541, 0b1010), 0b1010u);
  // The block number picks the word and the mask picks bits within it, counted from the word's
  // start: 0b1010 sets 65536 + 1 and 65536 + 3.
  EXPECT_FALSE(bitmap.test(65536));
  EXPECT_TRUE(bitmap.test(65537));
  EXPECT_TRUE(bitmap.test(65539));
  EXPECT_FALSE(bitmap.set(65539));
  // Bits 1 and 3 were set before, so of 0b1110 only bit 2 is new.
  EXPECT_EQ(bitmap.set_mask(65599, 0b1110), 0b0100u);
  EXPECT_EQ(bitmap.set_mask(65536, uint64_t{1} << 63), uint64_t{1} << 63);
  EXPECT_TRUE(bitmap.test(65599));
  EXPECT_FALSE(bitmap.test(65535));
  EXPECT_FALSE(bitmap.test(65600));
}

TEST(BlockBitmapTest, TwoThreadsSettingOverlappingMasksGetEachBitOnce) {
  constexpr uint64_t kWords = 4096;  // crosses from segment 0 into segment 1
  BlockBitmap bitmap;
  std::vector<uint64_t> won[2] = {std::vector<uint64_t>(kWords), std::vector<uint64_t>(kWords)};
  // The second mask covers the first, so together the threads must win all 64 bits of every word.
  const uint64_t masks[2] = {0x00ff'ff00'ffff'0f0fu, ~uint64_t{0}};
  std::latch start(2);
  auto body = [&](int who) {
    start.arrive_and_wait();
    for (uint64_t w = 0; w < kWords; ++w) won[who][w] = bitmap.set_mask(w * 64, masks[who]);
  };
  std::thread a(body, 0);
  std::thread b(body, 1);
  a.join();
  b.join();
  size_t wrong = 0;
  for (uint64_t w = 0; w < kWords; ++w) {
    wrong += (won[0][w] & won[1][w]) != 0 || (won[0][w] | won[1][w]) != ~uint64_t{0};
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(BlockSetTest, GrowsByDoublingAndClearsOnlyWhatItHolds) {
  BlockSet set;
  EXPECT_EQ(set.word_count(), 0u);
  EXPECT_FALSE(set.test(0));
  set.clear(5);  // beyond the list: nothing
  EXPECT_EQ(set.word_count(), 0u);

  // Bit 130 is in word 2, so three words are needed.
  set.set(130);
  EXPECT_EQ(set.word_count(), 3u);
  EXPECT_TRUE(set.test(130));
  EXPECT_FALSE(set.test(129));
  EXPECT_FALSE(set.test(131));

  set.set(200);  // needs 4 words; twice 3 is more
  EXPECT_EQ(set.word_count(), 6u);
  set.set(1000);  // needs 16 words, more than twice 6
  EXPECT_EQ(set.word_count(), 16u);
  // Growing must keep the bits set earlier.
  EXPECT_TRUE(set.test(200));
  EXPECT_TRUE(set.test(1000));

  set.clear(130);
  EXPECT_FALSE(set.test(130));
  EXPECT_TRUE(set.test(200));
  set.clear(1'000'000);
  EXPECT_EQ(set.word_count(), 16u);
  EXPECT_FALSE(set.test(1'000'000));
}

}  // namespace
}  // namespace tarlume
