#include "engine/disk/held_ranges.h"

#include <algorithm>

#include "base/fatal.h"

namespace tarlume {
namespace {

// Without the overflow of (n + d - 1) / d near 2^64.
uint64_t div_ceil(uint64_t n, uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

}  // namespace

std::vector<ByteRange> range_map_to_list(const RangeMap& map) {
  std::vector<ByteRange> out;
  out.reserve(map.ranges.size() + 1);
  if (map.prefix > 0) out.emplace_back(0, map.prefix);
  for (const auto& [start, end] : map.ranges) {
    if (!out.empty() && out.back().second >= start) {
      out.back().second = std::max(out.back().second, end);
    } else {
      out.emplace_back(start, end);
    }
  }
  return out;
}

std::vector<BlockRange> ranges_to_whole_blocks(std::span<const ByteRange> ranges, uint64_t block, uint64_t size) {
  if (block == 0) fatal("ranges_to_whole_blocks: block size 0");
  const uint64_t blocks = div_ceil(size, block);
  std::vector<BlockRange> out;
  for (const auto& [start, end] : ranges) {
    const uint64_t first = div_ceil(start, block);
    const uint64_t stop = end >= size ? blocks : end / block;
    if (stop > first) out.emplace_back(first, stop - 1);
  }
  return out;
}

}  // namespace tarlume
