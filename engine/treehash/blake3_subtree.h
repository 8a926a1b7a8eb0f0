// Hashes BLAKE3 subtrees at any input offset and joins their chaining values.
//
// The one place that reaches into the BLAKE3 C implementation's internals, so that
// the out-of-order file hash can build the tree from pieces hashed apart, with the
// same SIMD paths a one-shot hasher uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarlume {

// Bytes in one BLAKE3 chunk, the leaf of the tree.
inline constexpr uint64_t kBlake3ChunkLen = 1024;

// A subtree's 32-byte chaining value (never finalised as root).
using ChainingValue = std::array<uint8_t, 32>;
// A finished 32-byte BLAKE3 hash.
using Blake3Hash = std::array<uint8_t, 32>;

// The largest subtree that may start at `offset` (a multiple of 1024): the worth of
// its lowest set bit; at offset 0 there is no limit (UINT64_MAX).
// Cannot fail; any thread.
constexpr uint64_t blake3_max_subtree_at(uint64_t offset) {
  return offset == 0 ? UINT64_MAX : offset & (~offset + 1);
}

// Chaining value of the subtree whose bytes start at input offset `offset`; the chunk
// counter starts at offset / 1024. `bytes` holds 1 .. blake3_max_subtree_at(offset)
// bytes. An offset that is not a multiple of 1024, an empty or an oversized subtree is
// a programming error (fatal). Allocates nothing.
// Cannot fail; any thread.
ChainingValue blake3_subtree_cv(uint64_t offset, std::span<const uint8_t> bytes);

// Chaining value of the parent of two children (not root).
// Cannot fail; any thread.
ChainingValue blake3_parent_cv(const ChainingValue& left, const ChainingValue& right);

// Hash of the whole input whose root node has these two children.
// Cannot fail; any thread.
Blake3Hash blake3_root_hash(const ChainingValue& left, const ChainingValue& right);

// Plain one-shot BLAKE3 of `bytes` (the hash of the empty input for none).
// Cannot fail; any thread.
Blake3Hash blake3_hash(std::span<const uint8_t> bytes);

}  // namespace tarlume
