// Converts the byte ranges a receiver holds: from the sinks' map into a plain list, and
// into the whole blocks announced to a sender.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace tarlume {

// Bytes [first, second), end exclusive.
using ByteRange = std::pair<uint64_t, uint64_t>;
// Block numbers [first, second], both inclusive.
using BlockRange = std::pair<uint64_t, uint64_t>;

// What a sink holds: bytes [0, prefix), plus the ranges after it as start -> end
// (exclusive). Entries may touch or overlap one another and the prefix.
struct RangeMap {
  uint64_t prefix = 0;
  std::map<uint64_t, uint64_t> ranges;
};

// The held ranges, ascending, with touching and overlapping ranges joined. Cannot fail;
// any thread.
std::vector<ByteRange> range_map_to_list(const RangeMap& map);

// The blocks of size `block` that `ranges` cover completely, in input order; a range that
// reaches `size` also covers the file's last, possibly short, block. A range holding no
// whole block gives nothing. A zero block size is a programming error (fatal). Cannot
// fail; any thread.
std::vector<BlockRange> ranges_to_whole_blocks(std::span<const ByteRange> ranges, uint64_t block, uint64_t size);

}  // namespace tarlume
