// Finds content-defined chunk boundaries with a rolling gear hash and normalised cut
// conditions, carrying its state from one block of a file to the next.
//
// Boundaries depend only on the bytes, the chunk size c and GEAR_TABLE, never on how
// the file is split into blocks: every producer of chunk lists that are compared with
// each other (the server's included) must cut with exactly this table and rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/thread.h"

namespace tarlume {

namespace detail {

inline constexpr uint32_t kGearMin = 0x00D15256;
inline constexpr uint32_t kGearMax = 0xFE07FA1E;
// "ZKD1GEAR" as a big-endian word.
inline constexpr uint64_t kGearSeed = 0x5A4B443147454152;

constexpr uint64_t splitmix64(uint64_t& state) {
  state += 0x9E3779B97F4A7C15;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// The table's rule, fixed for good since chunk boundaries depend on every entry:
// bytes 0-7 and 252-255 hold the published values, byte 8 the smallest value and
// byte 251 the largest. Bytes 9-250 in order take the top 32 bits of successive
// splitmix64 outputs from kGearSeed, skipping a value that is not strictly between
// the smallest and the largest or that the table already holds.
constexpr std::array<uint32_t, 256> make_gear_table() {
  std::array<uint32_t, 256> t{};
  constexpr std::array<uint32_t, 8> head = {0xF6F7F43E, 0x3438B8A5, 0x9BA9295C, 0xE2C00712,
                                            0x6567F35A, 0xB871F479, 0x9D5725A2, 0x37A2BAB3};
  constexpr std::array<uint32_t, 4> tail = {0x6D0958CE, 0x2B880539, 0x147DC842, 0xAA55F91F};
  for (size_t i = 0; i < head.size(); ++i) t[i] = head[i];
  for (size_t i = 0; i < tail.size(); ++i) t[252 + i] = tail[i];
  t[8] = kGearMin;
  t[251] = kGearMax;
  uint64_t state = kGearSeed;
  for (size_t i = 9; i < 251; ++i) {
    for (;;) {
      const auto v = static_cast<uint32_t>(splitmix64(state) >> 32);
      bool fits = v > kGearMin && v < kGearMax;
      // Unset slots hold 0, which no candidate equals.
      for (size_t j = 0; fits && j < t.size(); ++j) fits = t[j] != v;
      if (fits) {
        t[i] = v;
        break;
      }
    }
  }
  return t;
}

}  // namespace detail

// Added into the rolling hash, indexed by byte value. All distinct; the smallest is
// 00D15256, so the first hashed byte of a chunk never ends it at any chunk size.
inline constexpr std::array<uint32_t, 256> GEAR_TABLE = detail::make_gear_table();

// The cutter's state between blocks: the rolling hash and the bytes of the open chunk
// so far (0..4c). Both are 0 at the start of a file and after every cut.
struct CutState {
  uint32_t hash = 0;
  uint32_t length = 0;
  bool operator==(const CutState&) const = default;
};

// Cuts one file, block by block, for a chunk size c = 2^k (k from 16 to 22):
// - the first c/4 bytes of a chunk join it unhashed;
// - each later byte b makes hash = hash * 2 + GEAR_TABLE[b] (mod 2^32);
// - the chunk ends after a byte when its length (with the byte) is below c and
//   hash < 2^(31-k), or is c or more and hash < 2^(33-k), or has reached 4c.
// One owner thread.
class GearCutter {
 public:
  // c must be a valid chunk size (chunk_size_check); any other is a programming
  // error (fatal). `from` is the state of a chunk left open by an earlier cutter.
  // Cannot fail; any thread.
  explicit GearCutter(uint32_t c, CutState from = {});

  // Scans the next `bytes` of the file, appending to `cuts` the end offset, relative
  // to bytes.data(), of every chunk that ends in them, ascending. Grows `cuts` at most
  // once per call, before scanning. Cannot fail; the owner thread.
  void scan(std::span<const uint8_t> bytes, std::vector<size_t>& cuts);

  // Bytes of the chunk still open after the last scan and the hash over them.
  const CutState& state() const { return state_; }
  uint32_t chunk_size() const { return normal_; }

 private:
  friend class ParallelGearCutter;

  // One hashed byte joins the open chunk (whose length is at least c/4); true when
  // the chunk ends after it, the state then reset.
  bool step(uint8_t b, CutState& s) const;

  uint32_t min_;          // c/4: unhashed head of each chunk
  uint32_t normal_;       // c: the stricter condition holds below it
  uint32_t max_;          // 4c: forced cut
  uint32_t below_limit_;  // 2^(31-k)
  uint32_t above_limit_;  // 2^(33-k)
  CutState state_;
};

// The smallest segment a ParallelGearCutter takes (tests use it to put segment ends
// everywhere), and the one it uses unless told otherwise: big enough that a round of
// the pool costs little beside it, small enough that a 16 MiB block keeps eight
// threads busy to the end.
inline constexpr size_t kCutSegmentMin = 64;
inline constexpr size_t kCutSegmentBytes = size_t{1} << 20;

struct ParallelCutOptions {
  unsigned threads = 1;                     // the calling thread and threads - 1 workers
  size_t segment_bytes = kCutSegmentBytes;  // at least kCutSegmentMin
};

// Finds exactly the cuts of GearCutter, spreading each scan over threads.
//
// The rolling hash forgets a byte 32 steps after it: once 32 bytes of a chunk are
// hashed, its hash is a function of the last 32 bytes alone, wherever the chunk began.
// So the segments of a scan are rolled on the pool's threads, two side by side on
// each (with 31 bytes of the one before as lead-in), noting the rare ends whose hash
// meets the looser condition; then the calling thread walks the chunks in order with
// the real state, rolling only the first 32 hashed bytes of each and taking the rest
// of its decisions from the noted ends. A segment with implausibly many such ends (a short pattern repeated)
// makes the whole scan fall back to the serial cutter, so that memory stays small.
// One owner thread; the pool's threads ("tarlume-cut") are its own.
class ParallelGearCutter {
 public:
  // c as GearCutter; a segment size below kCutSegmentMin is a programming error
  // (fatal). Threads that cannot be started leave their segments to the others.
  // Cannot fail; the owner thread.
  ParallelGearCutter(uint32_t c, const ParallelCutOptions& options);

  // As GearCutter::scan. Cannot fail; the owner thread.
  void scan(std::span<const uint8_t> bytes, std::vector<size_t>& cuts);

  const CutState& state() const { return serial_.state(); }

 private:
  // An end whose window hash is below the looser limit.
  struct Candidate {
    size_t end = 0;
    uint32_t hash = 0;
  };
  struct Segment {
    std::vector<Candidate> found;
    bool dense = false;  // gave up: too many candidates
  };

  // Notes the candidates of `count` (1 or 2) segments from `first` on.
  void scan_segments(std::span<const uint8_t> bytes, size_t first, size_t count);
  void resolve(std::span<const uint8_t> bytes, std::vector<size_t>& cuts);

  GearCutter serial_;  // the limits, the state between scans, and the fallback
  size_t segment_bytes_;
  std::vector<Segment> segments_;  // kept between scans, so they stop allocating
  std::vector<Candidate> all_;     // every segment's candidates in order
  WorkerPool pool_;
};

// Cut offsets of a whole buffer, as one file, relative to its start.
// Same contract as GearCutter. Cannot fail; any thread.
std::vector<size_t> gear_cut_all(std::span<const uint8_t> bytes, uint32_t c);

}  // namespace tarlume
