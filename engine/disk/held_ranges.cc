/*
 * Keeps track of which bytes of a file are held, as a prefix growing from 0 plus a map of later
 * ranges that melt into the prefix once it reaches them. Inserts leave overlaps between map
 * entries alone, so the code that lists or sums them merges while walking in start order. The
 * plain list functions work on that merged form: they cut pieces out, check its shape, turn it
 * into whole blocks or trim it to the longest ranges. HeldMap puts one mutex around the map and
 * its spare nodes.
 */
#include "engine/disk/held_ranges.h"

#include <algorithm>

#include "base/fatal.h"

namespace tarlume {
namespace {

// Without the overflow of (n + d - 1) / d near 2^64.
uint64_t div_ceil(uint64_t n, uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Nodes kept for reuse per map; more than the writer ever absorbs at once is waste.
constexpr size_t kSpareNodes = 64;

}  // namespace

std::vector<ByteRange> range_map_to_list(const RangeMap& map) {
  std::vector<ByteRange> out;
  out.reserve(map.ranges.size() + 1);
  if (map.prefix > 0) out.emplace_back(0, map.prefix);
  for (const auto& [start, end] : map.ranges) {
    // Starts ascend, so a new entry can only meet the last range written; the larger end is kept
    // because an entry may lie wholly inside it.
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
    // The start rounds up and the end down, so partly covered blocks drop out. With block 100 and
    // size 250, [50, 250) gives blocks 1 to 2, while [50, 150) gives first = stop = 1 and so
    // nothing.
    const uint64_t first = div_ceil(start, block);
    const uint64_t stop = end >= size ? blocks : end / block;
    if (stop > first) out.emplace_back(first, stop - 1);
  }
  return out;
}

void ranges_remove(std::vector<ByteRange>& list, uint64_t start, uint64_t end) {
  if (start >= end) return;
  // Searching by end works because the ends of a sorted, disjoint list ascend too. A range ending
  // exactly at `start` is passed over.
  auto it = std::upper_bound(list.begin(), list.end(), start,
                             [](uint64_t at, const ByteRange& r) { return at < r.second; });
  while (it != list.end() && it->first < end) {
    const ByteRange r = *it;
    if (r.first < start && r.second > end) {
      // The removed range splits this one in two.
      it->second = start;
      list.insert(it + 1, ByteRange{end, r.second});
      return;
    }
    if (r.first < start) {
      it->second = start;
      ++it;
    } else if (r.second > end) {
      it->first = end;
      return;
    } else {
      it = list.erase(it);
    }
  }
}

bool ranges_fit(const std::vector<ByteRange>& ranges, uint64_t size) {
  uint64_t floor = 0;
  for (const auto& [start, end] : ranges) {
    if (start < floor || end <= start || end > size) return false;
    floor = end;
  }
  return true;
}

void range_map_insert(RangeMap& map, uint64_t start, uint64_t end,
                      std::vector<std::map<uint64_t, uint64_t>::node_type>* spare) {
  if (start >= end) return;
  if (map.prefix < start) {
    const auto it = map.ranges.find(start);
    if (it != map.ranges.end()) {
      it->second = std::max(it->second, end);
    } else if (spare != nullptr && !spare->empty()) {
      std::map<uint64_t, uint64_t>::node_type node = std::move(spare->back());
      spare->pop_back();
      node.key() = start;
      node.mapped() = end;
      map.ranges.insert(std::move(node));
    } else {
      map.ranges.emplace(start, end);
    }
  } else {
    map.prefix = std::max(map.prefix, end);
  }
  // Each absorbed entry can bring the next within reach: with prefix 10 and entries 20->30 and
  // 30->40, inserting [10, 20) moves the prefix to 20, 30, then 40.
  while (!map.ranges.empty() && map.ranges.begin()->first <= map.prefix) {
    const auto first = map.ranges.begin();
    map.prefix = std::max(map.prefix, first->second);
    if (spare != nullptr && spare->size() < kSpareNodes) {
      spare->push_back(map.ranges.extract(first));
    } else {
      map.ranges.erase(first);
    }
  }
}

void HeldMap::insert(uint64_t start, uint64_t end) {
  std::lock_guard lock(mu_);
  // Reserved up front so that handing back a node never reallocates the vector.
  if (spare_.capacity() < kSpareNodes) spare_.reserve(kSpareNodes);
  range_map_insert(map_, start, end, &spare_);
}

std::vector<ByteRange> HeldMap::list() const {
  std::lock_guard lock(mu_);
  return range_map_to_list(map_);
}

uint64_t HeldMap::total() const {
  std::lock_guard lock(mu_);
  // The list form's sum, walked in place: entries may overlap one another.
  uint64_t sum = map_.prefix;
  uint64_t reach = map_.prefix;
  for (const auto& [start, end] : map_.ranges) {
    // An entry inside what is already counted adds nothing: prefix 10 with 20->50, 30->40 and
    // 45->60 sums to 10 + 30 + 0 + 10 = 50.
    if (end <= reach) continue;
    sum += end - std::max(start, reach);
    reach = end;
  }
  return sum;
}

uint64_t HeldMap::prefix() const {
  std::lock_guard lock(mu_);
  return map_.prefix;
}

RangeMap HeldMap::snapshot() const {
  std::lock_guard lock(mu_);
  return map_;
}

std::vector<ByteRange> accept_ranges(std::vector<ByteRange> held) {
  if (held.size() > kAcceptHeldRanges) {
    std::stable_sort(held.begin(), held.end(), [](const ByteRange& a, const ByteRange& b) {
      return a.second - a.first > b.second - b.first;
    });
    held.resize(kAcceptHeldRanges);
  }
  std::sort(held.begin(), held.end());
  return held;
}

}  // namespace tarlume
