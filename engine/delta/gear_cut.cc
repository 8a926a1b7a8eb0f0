#include "engine/delta/gear_cut.h"

#include <algorithm>
#include <bit>

#include "base/fatal.h"
#include "engine/delta/chunk_list.h"

namespace tarlume {
namespace {

static_assert(GEAR_TABLE[0] == 0xF6F7F43E && GEAR_TABLE[7] == 0x37A2BAB3);
static_assert(GEAR_TABLE[252] == 0x6D0958CE && GEAR_TABLE[255] == 0xAA55F91F);
// Below 2^15, the largest "cut now" limit of the stricter condition (k = 16).
static_assert(detail::kGearMin >= (uint32_t{1} << 15));

// Feeds bytes into the hash until one meets `limit` or `count` bytes are taken;
// answers how many were taken, the cutting byte included. The whole cost of cutting
// is here: one shift, one table add and one compare per byte.
inline size_t roll(const uint8_t* p, size_t count, uint32_t limit, uint32_t& hash, bool& cut) {
  uint32_t h = hash;
  size_t i = 0;
  while (i < count) {
    h = (h << 1) + GEAR_TABLE[p[i]];
    ++i;
    if (h < limit) [[unlikely]] {
      cut = true;
      break;
    }
  }
  hash = h;
  return i;
}

}  // namespace

GearCutter::GearCutter(uint32_t c) {
  if (!chunk_size_check(c).ok()) fatal("GearCutter with a chunk size outside 64 KiB..4 MiB");
  const int k = std::countr_zero(c);
  min_ = c / 4;
  normal_ = c;
  max_ = c * 4;
  below_limit_ = uint32_t{1} << (31 - k);
  above_limit_ = uint32_t{1} << (33 - k);
}

void GearCutter::scan(std::span<const uint8_t> bytes, std::vector<size_t>& cuts) {
  const uint8_t* const data = bytes.data();
  const size_t n = bytes.size();
  // Every chunk but one that began before this block is longer than c/4.
  cuts.reserve(cuts.size() + n / (size_t{min_} + 1) + 1);
  uint32_t hash = state_.hash;
  uint32_t length = state_.length;
  size_t i = 0;
  while (i < n) {
    const size_t left = n - i;
    if (length < min_) {
      const uint32_t skip = static_cast<uint32_t>(std::min<size_t>(min_ - length, left));
      i += skip;
      length += skip;
      continue;
    }
    bool cut = false;
    size_t took;
    // The condition is chosen by the length with the byte added: the stricter one
    // for bytes that bring the chunk to at most c - 1.
    if (length < normal_ - 1) {
      took = roll(data + i, std::min<size_t>(normal_ - 1 - length, left), below_limit_, hash, cut);
    } else {
      took = roll(data + i, std::min<size_t>(max_ - length, left), above_limit_, hash, cut);
    }
    i += took;
    length += static_cast<uint32_t>(took);
    if (cut || length == max_) {
      cuts.push_back(i);
      hash = 0;
      length = 0;
    }
  }
  state_ = {hash, length};
}

std::vector<size_t> gear_cut_all(std::span<const uint8_t> bytes, uint32_t c) {
  GearCutter cutter(c);
  std::vector<size_t> cuts;
  cutter.scan(bytes, cuts);
  return cuts;
}

}  // namespace tarlume
