#include "engine/delta/gear_cut.h"

#include <algorithm>
#include <array>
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

GearCutter::GearCutter(uint32_t c, CutState from) : state_(from) {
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

bool GearCutter::step(uint8_t b, CutState& s) const {
  s.hash = (s.hash << 1) + GEAR_TABLE[b];
  ++s.length;
  const uint32_t limit = s.length < normal_ ? below_limit_ : above_limit_;
  if (s.hash >= limit && s.length != max_) return false;
  s = {};
  return true;
}

namespace {

// Bytes after which the rolling hash no longer depends on what came before them.
constexpr size_t kWindow = 32;

// Hash of the kWindow bytes before `end` (at least kWindow), rolled from 0.
uint32_t window_hash(const uint8_t* data, size_t end) {
  uint32_t h = 0;
  for (size_t i = end - kWindow; i < end; ++i) h = (h << 1) + GEAR_TABLE[data[i]];
  return h;
}

}  // namespace

ParallelGearCutter::ParallelGearCutter(uint32_t c, const ParallelCutOptions& options)
    : serial_(c),
      segment_bytes_(options.segment_bytes),
      pool_("tarlume-cut", options.threads > 1 ? options.threads - 1 : 0) {
  if (segment_bytes_ < kCutSegmentMin) fatal("ParallelGearCutter with segments under 64 bytes");
}

void ParallelGearCutter::scan(std::span<const uint8_t> bytes, std::vector<size_t>& cuts) {
  const size_t n = bytes.size();
  const size_t count = (n + segment_bytes_ - 1) / segment_bytes_;
  if (pool_.size() == 0 || count < 2) {
    serial_.scan(bytes, cuts);
    return;
  }
  if (segments_.size() < count) segments_.resize(count);
  // Each job rolls two neighbouring segments side by side.
  auto job = [&](size_t j) { scan_segments(bytes, 2 * j, std::min<size_t>(2, count - 2 * j)); };
  pool_.run((count + 1) / 2, job);
  all_.clear();
  for (size_t j = 0; j < count; ++j) {
    if (segments_[j].dense) {
      serial_.scan(bytes, cuts);
      return;
    }
    all_.insert(all_.end(), segments_[j].found.begin(), segments_[j].found.end());
  }
  // As the serial scan: every chunk but one that began before is longer than c/4.
  cuts.reserve(cuts.size() + n / (size_t{serial_.min_} + 1) + 1);
  resolve(bytes, cuts);
}

namespace {

// One segment's roll: the next byte to take, the end, and the hash so far.
struct SegmentRoll {
  size_t at = 0;
  size_t end = 0;
  uint32_t hash = 0;
};

// Rolls two segments in step until either meets `limit` or one is done; answers the
// bytes each took. Two independent hashes keep a core busy where one, a chain of
// dependent adds, leaves it waiting half the time.
size_t roll_pair(const uint8_t* data, SegmentRoll& x, SegmentRoll& y, uint32_t limit) {
  const size_t count = std::min(x.end - x.at, y.end - y.at);
  const uint8_t* const px = data + x.at;
  const uint8_t* const py = data + y.at;
  uint32_t hx = x.hash;
  uint32_t hy = y.hash;
  size_t i = 0;
  while (i < count) {
    hx = (hx << 1) + GEAR_TABLE[px[i]];
    hy = (hy << 1) + GEAR_TABLE[py[i]];
    ++i;
    if ((hx < limit) | (hy < limit)) [[unlikely]] break;
  }
  x.hash = hx;
  y.hash = hy;
  x.at += i;
  y.at += i;
  return i;
}

}  // namespace

void ParallelGearCutter::scan_segments(std::span<const uint8_t> bytes, size_t first, size_t count) {
  const uint8_t* const data = bytes.data();
  const uint32_t limit = serial_.above_limit_;
  std::array<SegmentRoll, 2> rolls;
  for (size_t j = 0; j < count; ++j) {
    Segment& seg = segments_[first + j];
    seg.found.clear();
    seg.dense = false;
    const size_t a = (first + j) * segment_bytes_;
    const size_t b = std::min(bytes.size(), a + segment_bytes_);
    // Ends from `from + 1` on have a full window inside the scan; the bytes before
    // `from` are lead-in only, noted by the segment that holds them.
    const size_t from = std::max(a, kWindow - 1);
    uint32_t hash = 0;
    for (size_t i = from - (kWindow - 1); i < from; ++i) hash = (hash << 1) + GEAR_TABLE[data[i]];
    rolls[j] = {from, b, hash};
    // Random bytes give one candidate per 2^(k-1) at most (32 KiB at k = 16).
    seg.found.reserve((b - a) / 512 + 16);
  }
  // Notes the end a roll stopped at when its hash met the limit; false once the
  // segment has too many.
  auto note = [&](size_t j) {
    Segment& seg = segments_[first + j];
    if (rolls[j].hash >= limit || seg.dense) return;
    if (seg.found.size() == seg.found.capacity()) {
      seg.dense = true;
      rolls[j].at = rolls[j].end;
      return;
    }
    seg.found.push_back({rolls[j].at, rolls[j].hash});
  };
  if (count == 2) {
    while (rolls[0].at < rolls[0].end && rolls[1].at < rolls[1].end) {
      roll_pair(data, rolls[0], rolls[1], limit);
      note(0);
      note(1);
    }
  }
  for (size_t j = 0; j < count; ++j) {
    SegmentRoll& r = rolls[j];
    while (r.at < r.end) {
      bool hit = false;
      r.at += roll(data + r.at, r.end - r.at, limit, r.hash, hit);
      if (hit) note(j);
    }
  }
}

void ParallelGearCutter::resolve(std::span<const uint8_t> bytes, std::vector<size_t>& cuts) {
  const GearCutter& g = serial_;
  const uint8_t* const data = bytes.data();
  const size_t n = bytes.size();
  CutState s = g.state_;
  size_t pos = 0;
  // From valid_from on, the window hash is the open chunk's own: kWindow of its bytes
  // are hashed, all of them inside this scan.
  size_t valid_from = (s.length >= g.min_ ? 0 : g.min_ - s.length) + kWindow;
  size_t next = 0;  // first candidate that may still matter
  while (pos < n) {
    if (s.length < g.min_) {
      const auto skip = static_cast<uint32_t>(std::min<size_t>(g.min_ - s.length, n - pos));
      pos += skip;
      s.length += skip;
      continue;
    }
    if (pos < valid_from) {
      const size_t to = std::min(valid_from, n);
      while (pos < to) {
        if (g.step(data[pos++], s)) {
          cuts.push_back(pos);
          valid_from = pos + g.min_ + kWindow;
          break;
        }
      }
      continue;
    }
    // The chunk is s.length + (e - pos) long at an end e: it must end at `forced`,
    // and from `loose` on the looser condition (which every candidate meets) holds.
    const size_t forced = pos + (g.max_ - s.length);
    const size_t loose = pos + (s.length < g.normal_ ? g.normal_ - s.length : 0);
    while (next < all_.size() && all_[next].end <= pos) ++next;
    size_t cut = forced;
    for (size_t k = next; k < all_.size() && all_[k].end < forced; ++k) {
      if (all_[k].end >= loose || all_[k].hash < g.below_limit_) {
        cut = all_[k].end;
        break;
      }
    }
    if (cut > n) {
      s.length += static_cast<uint32_t>(n - pos);
      s.hash = window_hash(data, n);
      break;
    }
    cuts.push_back(cut);
    pos = cut;
    s = {};
    valid_from = cut + g.min_ + kWindow;
  }
  serial_.state_ = s;
}

std::vector<size_t> gear_cut_all(std::span<const uint8_t> bytes, uint32_t c) {
  GearCutter cutter(c);
  std::vector<size_t> cuts;
  cutter.scan(bytes, cuts);
  return cuts;
}

}  // namespace tarlume
