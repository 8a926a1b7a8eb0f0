/*
 * Maps block numbers to bits, in a segmented bitmap that threads share and in a plain vector with
 * one owner. Shared operations first locate the bit, then fetch the segment's words; setters
 * allocate them on demand, while tests take a missing segment as clear. Setting returns what was
 * newly set, which lets concurrent callers settle who finished a block.
 */
#include "engine/net/bits.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string>

#include "base/fatal.h"

namespace tarlume {
namespace {

constexpr uint64_t kSegment0Words = 1024;

unsigned segment_of(uint64_t block) {
  // (b >> 16) + 1 cannot overflow: it is at most 2^48.
  return static_cast<unsigned>(std::bit_width((block >> 16) + 1) - 1);
}

uint64_t words_in(unsigned segment) { return kSegment0Words << segment; }

}  // namespace

BlockBitmap::~BlockBitmap() {
  // Destruction must not overlap other use, so a relaxed load is enough; free accepts the null of
  // an unused segment.
  for (Segment& s : segments_) std::free(s.words.load(std::memory_order_relaxed));
}

// The segments before s hold 1024 * (2^s - 1) words, which are subtracted from the overall word
// index. Block 200,005 has (b >> 16) + 1 = 4, so segment 2; its word is 3125 - 3072 = 53 and its
// bit 5.
BlockBit BlockBitmap::locate(uint64_t block) {
  const unsigned s = segment_of(block);
  return BlockBit{
      .segment = s,
      .word = (block >> 6) - kSegment0Words * ((uint64_t{1} << s) - 1),
      .bit = static_cast<unsigned>(block & 63),
  };
}

uint64_t* BlockBitmap::words_for(unsigned segment) {
  Segment& s = segments_[segment];
  uint64_t* words = s.words.load(std::memory_order_acquire);
  if (words) return words;
  std::call_once(s.once, [&] {
    // calloc: the pages of a large segment cost nothing until a bit in them is set.
    void* mem = std::calloc(words_in(segment), sizeof(uint64_t));
    if (!mem) fatal("cannot allocate block bitmap segment " + std::to_string(segment));
    s.words.store(static_cast<uint64_t*>(mem), std::memory_order_release);
  });
  // call_once has returned, so the pointer is there whichever thread allocated it.
  return s.words.load(std::memory_order_acquire);
}

void BlockBitmap::reserve(uint64_t block_count) {
  const unsigned last = segment_of(block_count);
  for (unsigned s = 0; s <= last; ++s) (void)words_for(s);
}

bool BlockBitmap::test(uint64_t block) const {
  const BlockBit at = locate(block);
  uint64_t* words = segments_[at.segment].words.load(std::memory_order_acquire);
  if (!words) return false;
  const uint64_t word = std::atomic_ref<uint64_t>(words[at.word]).load(std::memory_order_relaxed);
  return (word >> at.bit & 1) != 0;
}

bool BlockBitmap::set(uint64_t block) {
  const BlockBit at = locate(block);
  if (at.word >= words_in(at.segment)) fatal("block bitmap word index out of range");
  uint64_t* words = words_for(at.segment);
  const uint64_t mask = uint64_t{1} << at.bit;
  // fetch_or hands back the old word in the same atomic step; a separate load could let two
  // threads both see the bit clear.
  const uint64_t before =
      std::atomic_ref<uint64_t>(words[at.word]).fetch_or(mask, std::memory_order_seq_cst);
  return (before & mask) == 0;
}

uint64_t BlockBitmap::set_mask(uint64_t block, uint64_t mask) {
  const BlockBit at = locate(block);
  if (at.word >= words_in(at.segment)) fatal("block bitmap word index out of range");
  uint64_t* words = words_for(at.segment);
  const uint64_t before =
      std::atomic_ref<uint64_t>(words[at.word]).fetch_or(mask, std::memory_order_seq_cst);
  // With mask 0b0110 and an old word of 0b0010, the result is 0b0100.
  return mask & ~before;
}

bool BlockBitmap::allocated(unsigned segment) const {
  return segment < kSegments && segments_[segment].words.load(std::memory_order_acquire) != nullptr;
}

bool BlockSet::test(uint64_t block) const {
  const uint64_t w = block >> 6;
  if (w >= words_.size()) return false;
  return (words_[w] >> (block & 63) & 1) != 0;
}

void BlockSet::set(uint64_t block) {
  const uint64_t w = block >> 6;
  // Block 300 lies in word 4: with 4 words held the set grows to 8, and an empty set to 5.
  if (w >= words_.size()) {
    // Doubling keeps a lane that marks ever higher blocks at amortised constant cost.
    words_.resize(std::max<uint64_t>(w + 1, 2 * uint64_t{words_.size()}), 0);
  }
  words_[w] |= uint64_t{1} << (block & 63);
}

void BlockSet::clear(uint64_t block) {
  const uint64_t w = block >> 6;
  if (w < words_.size()) words_[w] &= ~(uint64_t{1} << (block & 63));
}

}  // namespace tarlume
