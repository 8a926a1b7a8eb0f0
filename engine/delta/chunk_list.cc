/*
 * Converts between a ChunkList in memory and its fixed little-endian byte form, and holds the rule
 * for which chunk sizes are allowed. Encoding writes the list as it stands and checks none of its
 * values. Decoding takes nothing on faith: it proves the header, the chunk size and the total
 * length before it allocates, then checks each entry and finally their sum.
 */
#include "engine/delta/chunk_list.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace tarlume {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {0x5A, 0x4B, 0x44, 0x31};  // "ZKD1"

void put_u32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte, so the first byte in memory ends up lowest: 00 00 01 00 reads as
// 65,536 on a host of either byte order.
uint32_t get_u32(const uint8_t* in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
uint64_t get_u64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

Status chunk_size_check(uint64_t c) {
  if (!std::has_single_bit(c) || c < MIN_CHUNK_SIZE || c > MAX_CHUNK_SIZE) {
    return Error::msg("a chunk size of " + std::to_string(c) +
                      " bytes is not one this version uses");
  }
  return {};
}

// A file of 10,000,000,000 bytes gives 100,000, which rounds up to 131,072. Both clamp limits are
// powers of two themselves, so the answer passes chunk_size_check.
uint32_t chunk_size_for_file(uint64_t file_size) {
  const uint64_t wanted = std::bit_ceil(std::max<uint64_t>(file_size / 100'000, 1));
  return static_cast<uint32_t>(std::clamp<uint64_t>(wanted, MIN_CHUNK_SIZE, MAX_CHUNK_SIZE));
}

std::vector<uint8_t> chunk_list_encode(const ChunkList& list) {
  std::vector<uint8_t> out(CHUNK_LIST_HEADER_BYTES + CHUNK_LIST_ENTRY_BYTES * list.entries.size());
  // Never true, but GCC 12 at -O3 cannot see that the length does not wrap to 0 and
  // warns of a null data() below.
  if (out.size() < CHUNK_LIST_HEADER_BYTES) return out;
  uint8_t* p = out.data();
  std::memcpy(p, kMagic.data(), kMagic.size());
  put_u64(p + 4, list.size);
  put_u32(p + 12, list.chunk);
  put_u32(p + 16, static_cast<uint32_t>(list.entries.size()));
  p += CHUNK_LIST_HEADER_BYTES;
  for (const ChunkEnt& e : list.entries) {
    put_u32(p, e.len);
    std::memcpy(p + 4, e.digest.data(), e.digest.size());
    p += CHUNK_LIST_ENTRY_BYTES;
  }
  return out;
}

Result<ChunkList> chunk_list_decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < CHUNK_LIST_HEADER_BYTES ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return Error::msg("not a chunk list this version reads");
  }
  const uint8_t* p = bytes.data();
  ChunkList list;
  list.size = get_u64(p + 4);
  list.chunk = get_u32(p + 12);
  TL_TRY(chunk_size_check(list.chunk));
  const uint32_t count = get_u32(p + 16);
  // Checked before anything is allocated, so a forged count costs nothing.
  if (bytes.size() != CHUNK_LIST_HEADER_BYTES + uint64_t{CHUNK_LIST_ENTRY_BYTES} * count) {
    return Error::msg("the chunk list is cut short or too long");
  }
  // For a chunk size of 65,536 the lengths allowed run from 16,384 to 262,144.
  const uint64_t min_len = list.chunk / 4;
  const uint64_t max_len = uint64_t{list.chunk} * 4;
  list.entries.resize(count);
  uint64_t sum = 0;
  p += CHUNK_LIST_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i, p += CHUNK_LIST_ENTRY_BYTES) {
    ChunkEnt& e = list.entries[i];
    e.len = get_u32(p);
    // The last chunk ends where the file does, so it alone may be shorter than min_len. A list
    // without entries skips the loop and passes only with a size of 0.
    const bool last = i + 1 == count;
    if (e.len == 0 || e.len > max_len || (!last && e.len < min_len)) {
      return Error::msg("the chunk list has a chunk of an impossible size");
    }
    std::memcpy(e.digest.data(), p + 4, e.digest.size());
    // At most 2^32 entries of at most 2^24 bytes each: the sum cannot wrap.
    sum += e.len;
  }
  if (sum != list.size) return Error::msg("the chunk list does not add up to the file's size");
  return list;
}

}  // namespace tarlume
