// Knows which blocks of a transfer are done: a lock-free bitmap shared by all lanes,
// and a plain bit set owned by one lane.
//
// `BlockBitmap` grows in 49 segments of doubling size, each allocated once on first
// use and never moved, so a bit's word stays where it is while other lanes set and
// test bits next to it. `BlockSet` is a growable vector of words without any
// synchronisation.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarlume {

// Where one block's bit lives inside a `BlockBitmap`.
struct BlockBit {
  unsigned segment = 0;  // 0..48
  uint64_t word = 0;     // index inside the segment, below 1024 << segment
  unsigned bit = 0;      // 0..63, bit 0 the least significant

  bool operator==(const BlockBit&) const = default;
};

// One bit per block, set with atomic operations; bits are never cleared.
//
// Segment s holds 65,536 << s bits and covers blocks from (2^s - 1) * 65,536 on. Every
// 64-bit block number maps to a bit except 2^64 - 1, which callers use for "no block"
// and never set or test.
class BlockBitmap {
 public:
  static constexpr unsigned kSegments = 49;

  // Allocates nothing. Fails: never. Thread: any.
  BlockBitmap() = default;
  BlockBitmap(const BlockBitmap&) = delete;
  BlockBitmap& operator=(const BlockBitmap&) = delete;
  ~BlockBitmap();

  // The segment, word and bit of block b.
  // Fails: never. Thread: any.
  static BlockBit locate(uint64_t block);

  // Allocates every segment up to the one that block number `block_count` maps to, so
  // that later sets below the count never allocate.
  // Fails: never; an allocation failure ends the process. Thread: any.
  void reserve(uint64_t block_count);

  // Whether the block's bit is set. A relaxed load: it may miss a bit another lane
  // sets at the same moment. An unallocated segment reads as all clear; never
  // allocates.
  // Fails: never. Thread: any.
  bool test(uint64_t block) const;

  // Sets the block's bit, allocating its segment first if needed; true when the bit
  // was clear before. Two threads setting the same bit get exactly one true.
  // Fails: never; an allocation failure ends the process. Thread: any.
  bool set(uint64_t block);

  // Sets the bits `mask` of the word that holds block `block`, bit i standing for block
  // (block & ~63) + i, with one atomic operation; returns those of them that were clear
  // before. Two threads setting the same bit: exactly one gets it in its result. For a
  // lane that settles runs of neighbouring blocks at once.
  // Fails: never; an allocation failure ends the process. Thread: any.
  uint64_t set_mask(uint64_t block, uint64_t mask);

  // Whether segment s has been allocated (for tests and memory reports).
  // Fails: never. Thread: any.
  bool allocated(unsigned segment) const;

 private:
  struct Segment {
    // Published with release once its zeroed words exist; null until then.
    std::atomic<uint64_t*> words{nullptr};
    // Exactly one allocator per segment; the others wait on it.
    std::once_flag once;
  };

  uint64_t* words_for(unsigned segment);

  std::array<Segment, kSegments> segments_;
};

// A growable bit set owned by one thread (a sender lane's "already queued" marks).
class BlockSet {
 public:
  // False when the block lies beyond the words held.
  // Fails: never. Thread: the owner.
  bool test(uint64_t block) const;

  // Sets the block's bit; when its word lies beyond the n words held, the set first
  // grows to max(word + 1, 2 * n) words.
  // Fails: never; an allocation failure ends the process. Thread: the owner.
  void set(uint64_t block);

  // Clears the block's bit; a block beyond the words held is left alone.
  // Fails: never. Thread: the owner.
  void clear(uint64_t block);

  size_t word_count() const { return words_.size(); }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace tarlume
