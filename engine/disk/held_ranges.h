// The byte ranges a receiver holds, in one room: the sinks' map and its locked HeldMap,
// the plain sorted list with its checks and cuts, and the whole blocks announced to a
// sender.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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

// Held ranges an Accept names at most.
inline constexpr size_t kAcceptHeldRanges = 40;

// The held ranges an Accept names: the kAcceptHeldRanges longest (equal lengths in
// their order) when there are more, then sorted by start. Cannot fail; any thread.
std::vector<ByteRange> accept_ranges(std::vector<ByteRange> held);

// Removes [start, end) from a sorted, disjoint list; each range keeps its parts outside.
// Cannot fail; any thread.
void ranges_remove(std::vector<ByteRange>& list, uint64_t start, uint64_t end);

// Whether `ranges` is sorted, disjoint, free of empty ranges and within [0, size]: the
// shape every stored resume record must have. Cannot fail; any thread.
bool ranges_fit(const std::vector<ByteRange>& ranges, uint64_t size);

// Inserts [start, end) into a held-range map: it extends the prefix when it reaches it
// (then absorbing every entry the prefix now reaches), else it is stored under its
// start (keeping the larger end). An empty range changes nothing. Allocates a map node
// only when `spare` has none. Cannot fail; one thread at a time per map.
void range_map_insert(RangeMap& map, uint64_t start, uint64_t end,
                      std::vector<std::map<uint64_t, uint64_t>::node_type>* spare = nullptr);

// The byte ranges that a part file holds, behind one lock (never held while taking
// another). Only grows.
class HeldMap {
 public:
  // Adds [start, end) as range_map_insert does. Cannot fail; any thread.
  void insert(uint64_t start, uint64_t end);
  // The sorted, disjoint list form (range_map_to_list). Cannot fail; any thread.
  std::vector<ByteRange> list() const;
  // Bytes covered, the sum over the list form; 0..the highest end. Cannot fail; any
  // thread.
  uint64_t total() const;
  // Every byte of [0, prefix) is held. Cannot fail; any thread.
  uint64_t prefix() const;
  // A copy of the map (tests). Cannot fail; any thread.
  RangeMap snapshot() const;

 private:
  mutable std::mutex mu_;
  RangeMap map_;
  // Nodes of absorbed entries, reused by later inserts so the writer allocates nothing
  // per run once the map has reached its working size.
  std::vector<std::map<uint64_t, uint64_t>::node_type> spare_;
};

}  // namespace tarlume
