#include "engine/disk/held_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace tarlume {
namespace {

TEST(RangeMapToListTest, JoinsTouchingAndOverlappingRanges) {
  const struct {
    const char* name;
    uint64_t prefix;
    std::vector<ByteRange> entries;
    std::vector<ByteRange> list;
  } cases[] = {
      {"prefix and overlaps", 100, {{100, 200}, {300, 400}, {350, 500}}, {{0, 200}, {300, 500}}},
      {"nothing held", 0, {}, {}},
      {"prefix only", 64, {}, {{0, 64}}},
      {"no prefix", 0, {{5, 10}, {20, 30}}, {{5, 10}, {20, 30}}},
      {"prefix swallows entries", 500, {{100, 200}, {300, 600}}, {{0, 600}}},
      {"entry inside the last one", 0, {{0, 100}, {10, 20}, {100, 101}}, {{0, 101}}},
      {"gap of one byte kept", 0, {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeMap map{c.prefix, {}};
    for (const auto& [start, end] : c.entries) map.ranges[start] = end;
    EXPECT_EQ(range_map_to_list(map), c.list);
  }
}

TEST(RangesToWholeBlocksTest, CountsOnlyCompleteBlocks) {
  constexpr uint64_t B = 1'048'576;
  constexpr uint64_t S = 2'621'440;  // 2.5 blocks
  const struct {
    const char* name;
    std::vector<ByteRange> ranges;
    uint64_t block;
    uint64_t size;
    std::vector<BlockRange> blocks;
  } cases[] = {
      {"whole file", {{0, S}}, B, S, {{0, 2}}},
      {"first two blocks", {{0, 2'097'152}}, B, S, {{0, 1}}},
      {"starts mid-block", {{524'288, 2'097'152}}, B, S, {{1, 1}}},
      {"no whole block", {{524'288, 1'048'576}}, B, S, {}},
      {"short last block", {{2'097'152, 3'000'000}}, B, S, {{2, 2}}},
      {"unaligned start to the end", {{1, S}}, B, S, {{1, 2}}},
      {"input order kept", {{2'097'152, S}, {0, B}}, B, S, {{2, 2}, {0, 0}}},
      {"size a whole number of blocks", {{0, 4 * B}}, B, 4 * B, {{0, 3}}},
      {"empty file", {{0, 0}}, B, 0, {}},
      {"block of one byte", {{3, 7}}, 1, 10, {{3, 6}}},
      {"near the top of the range", {{UINT64_MAX - 10, UINT64_MAX}}, 4, UINT64_MAX, {{(UINT64_MAX - 10) / 4 + 1, UINT64_MAX / 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranges_to_whole_blocks(c.ranges, c.block, c.size), c.blocks);
  }
}

TEST(RangesToWholeBlocksDeathTest, ZeroBlockSizeIsABug) {
  const std::vector<ByteRange> ranges = {{0, 10}};
  EXPECT_DEATH((void)ranges_to_whole_blocks(ranges, 0, 10), "block size 0");
}

TEST(HeldMap, GrowsThePrefixAndAbsorbsWhatItReaches) {
  HeldMap held;
  struct Step {
    ByteRange insert;
    uint64_t prefix;
    std::map<uint64_t, uint64_t> ranges;
  };
  const std::vector<Step> steps = {
      {{0, 10}, 10, {}},
      {{20, 30}, 10, {{20, 30}}},
      {{10, 20}, 30, {}},
      {{5, 8}, 30, {}},
      {{40, 50}, 30, {{40, 50}}},
      {{40, 45}, 30, {{40, 50}}},
      {{40, 60}, 30, {{40, 60}}},
      {{45, 70}, 30, {{40, 60}, {45, 70}}},
      {{80, 80}, 30, {{40, 60}, {45, 70}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "insert [" << s.insert.first << ", " << s.insert.second << ")");
    held.insert(s.insert.first, s.insert.second);
    const RangeMap now = held.snapshot();
    EXPECT_EQ(now.prefix, s.prefix);
    EXPECT_EQ(now.ranges, s.ranges);
  }
  EXPECT_EQ(held.list(), (std::vector<ByteRange>{{0, 30}, {40, 70}}));
  EXPECT_EQ(held.total(), 60u) << "overlapping entries count once";
  EXPECT_EQ(held.prefix(), 30u);
  held.insert(30, 40);
  EXPECT_EQ(held.list(), (std::vector<ByteRange>{{0, 70}}));
  EXPECT_EQ(held.total(), 70u);
}

TEST(RangesRemove, KeepsThePartsOutsideTheRemovedRange) {
  struct Case {
    std::vector<ByteRange> list;
    ByteRange removed;
    std::vector<ByteRange> want;
  };
  const std::vector<Case> cases = {
      {{{0, 100}}, {20, 30}, {{0, 20}, {30, 100}}},
      {{{0, 10}, {20, 30}, {40, 50}}, {5, 45}, {{0, 5}, {45, 50}}},
      {{{0, 10}, {20, 30}}, {10, 20}, {{0, 10}, {20, 30}}},
      {{{0, 10}, {20, 30}}, {0, 30}, {}},
      {{{10, 20}}, {0, 15}, {{15, 20}}},
      {{{10, 20}}, {15, 25}, {{10, 15}}},
      {{{10, 20}}, {5, 5}, {{10, 20}}},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> list = c.list;
    ranges_remove(list, c.removed.first, c.removed.second);
    EXPECT_EQ(list, c.want) << "removing [" << c.removed.first << ", " << c.removed.second << ")";
  }
}

}  // namespace
}  // namespace tarlume
