#include "engine/treehash/blake3_subtree.h"

#include <bit>
#include <cstring>

// Pulled in first so that the C header's own includes of them stay outside the
// extern "C" block below.
#include <assert.h>
#include <immintrin.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern "C" {
#include "blake3_impl.h"
}

#include "base/fatal.h"

namespace tarlume {
namespace {

constexpr size_t kChunkLen = BLAKE3_CHUNK_LEN;
constexpr size_t kBlockLen = BLAKE3_BLOCK_LEN;
constexpr size_t kOutLen = BLAKE3_OUT_LEN;
// Room for the chaining values of one tree level as the wide recursion returns them.
constexpr size_t kMaxCvs = MAX_SIMD_DEGREE_OR_2;

constexpr uint8_t kChunkStart = static_cast<uint8_t>(CHUNK_START);
constexpr uint8_t kChunkEnd = static_cast<uint8_t>(CHUNK_END);
constexpr uint8_t kParent = static_cast<uint8_t>(PARENT);
constexpr uint8_t kRoot = static_cast<uint8_t>(ROOT);

size_t simd_degree() {
  static const size_t degree = blake3_simd_degree();
  return degree;
}

// Bytes in the left child of a node of len > 1024 bytes: the largest power-of-two
// number of chunks that leaves at least one byte for the right child.
size_t left_len(size_t len) { return std::bit_floor((len - 1) / kChunkLen) * kChunkLen; }

ChainingValue cv_bytes(uint32_t words[8]) {
  ChainingValue out;
  store_cv_words(out.data(), words);
  return out;
}

// Chaining value of one chunk of 1..1024 bytes, never the root.
void chunk_cv(const uint8_t* in, size_t len, uint64_t counter, uint8_t* out) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  uint8_t flags = kChunkStart;
  while (len > kBlockLen) {
    blake3_compress_in_place(cv, in, kBlockLen, counter, flags);
    flags = 0;
    in += kBlockLen;
    len -= kBlockLen;
  }
  // The last block carries CHUNK_END and is zero-padded.
  uint8_t last[kBlockLen] = {};
  std::memcpy(last, in, len);
  blake3_compress_in_place(cv, last, static_cast<uint8_t>(len), counter,
                           static_cast<uint8_t>(flags | kChunkEnd));
  store_cv_words(out, cv);
}

// Hashes up to simd_degree() chunks side by side; the last may be partial. Returns
// the number of chaining values written to out.
size_t chunks_parallel(const uint8_t* in, size_t len, uint64_t counter, uint8_t* out) {
  const uint8_t* chunks[MAX_SIMD_DEGREE];
  const size_t whole = len / kChunkLen;
  for (size_t i = 0; i < whole; ++i) chunks[i] = in + i * kChunkLen;
  if (whole > 0) {
    blake3_hash_many(chunks, whole, kChunkLen / kBlockLen, IV, counter, true, 0, kChunkStart,
                     kChunkEnd, out);
  }
  if (len % kChunkLen == 0) return whole;
  chunk_cv(in + whole * kChunkLen, len % kChunkLen, counter + whole, out + whole * kOutLen);
  return whole + 1;
}

// Joins adjacent pairs of n >= 2 chaining values side by side; an odd last one moves
// up unchanged. Returns the number written to out, which must not overlap cvs.
size_t parents_parallel(const uint8_t* cvs, size_t n, uint8_t* out) {
  const uint8_t* pairs[kMaxCvs];
  const size_t count = n / 2;
  for (size_t i = 0; i < count; ++i) pairs[i] = cvs + 2 * i * kOutLen;
  // Parents always use counter 0 and no chunk flags.
  blake3_hash_many(pairs, count, 1, IV, 0, false, kParent, 0, 0, out);
  if (n % 2 == 0) return count;
  std::memcpy(out + count * kOutLen, cvs + 2 * count * kOutLen, kOutLen);
  return count + 1;
}

// Hashes a subtree of len >= 1 bytes down to one tree level of at most
// max(simd_degree(), 2) chaining values, keeping every SIMD lane busy on the way up.
// With a degree of 1 a subtree of more than one chunk still yields two values, so
// that the top is always joined by the caller.
size_t subtree_wide(const uint8_t* in, size_t len, uint64_t counter, uint8_t* out) {
  const size_t degree = simd_degree();
  if (len <= degree * kChunkLen) return chunks_parallel(in, len, counter, out);

  const size_t left = left_len(len);
  // The left child is a power-of-two number of chunks, at least the degree, so it
  // always fills its slots: the right child's values go right after them.
  const size_t left_slots = (left > kChunkLen && degree == 1) ? 2 : degree;
  uint8_t cvs[2 * kMaxCvs * kOutLen];
  const size_t left_n = subtree_wide(in, left, counter, cvs);
  const size_t right_n =
      subtree_wide(in + left, len - left, counter + left / kChunkLen, cvs + left_slots * kOutLen);
  if (left_n == 1) {
    // Degree 1 at chunk level: hand both chunks up unjoined.
    std::memcpy(out, cvs, 2 * kOutLen);
    return 2;
  }
  return parents_parallel(cvs, left_n + right_n, out);
}

ChainingValue parent_with_flags(const ChainingValue& left, const ChainingValue& right,
                                uint8_t flags) {
  uint8_t block[kBlockLen];
  std::memcpy(block, left.data(), kOutLen);
  std::memcpy(block + kOutLen, right.data(), kOutLen);
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, kBlockLen, 0, flags);
  return cv_bytes(cv);
}

}  // namespace

ChainingValue blake3_subtree_cv(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset % kChunkLen != 0) fatal("BLAKE3 subtree at an offset that is not chunk-aligned");
  if (bytes.empty()) fatal("empty BLAKE3 subtree");
  if (bytes.size() > blake3_max_subtree_at(offset)) fatal("BLAKE3 subtree too long for its offset");

  const uint64_t counter = offset / kChunkLen;
  ChainingValue out;
  if (bytes.size() <= kChunkLen) {
    chunk_cv(bytes.data(), bytes.size(), counter, out.data());
    return out;
  }
  uint8_t cvs[kMaxCvs * kOutLen];
  uint8_t joined[kMaxCvs * kOutLen];
  size_t n = subtree_wide(bytes.data(), bytes.size(), counter, cvs);
  // The subtree is never the root, so its top node is joined like any other parent.
  while (n > 1) {
    n = parents_parallel(cvs, n, joined);
    std::memcpy(cvs, joined, n * kOutLen);
  }
  std::memcpy(out.data(), cvs, kOutLen);
  return out;
}

ChainingValue blake3_parent_cv(const ChainingValue& left, const ChainingValue& right) {
  return parent_with_flags(left, right, kParent);
}

Blake3Hash blake3_root_hash(const ChainingValue& left, const ChainingValue& right) {
  // The first 32 bytes of the root output are the chaining value words of the root
  // compression itself.
  return parent_with_flags(left, right, static_cast<uint8_t>(kParent | kRoot));
}

Blake3Hash blake3_hash(std::span<const uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Blake3Hash out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace tarlume
