// Describes a file as content-defined chunks (length and digest each), and reads and
// writes that description in its "ZKD1" binary form.
//
// The same bytes travel to and from the server and sit in the desktop's chunk-list
// cache, so the layout is fixed: all integers little-endian, 20 header bytes, then 20
// bytes per entry with the length before the digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace tarlume {

// First 16 bytes of the SHA-256 of a chunk's bytes.
using ChunkDigest = std::array<uint8_t, 16>;

struct ChunkEnt {
  ChunkDigest digest{};
  uint32_t len = 0;
  bool operator==(const ChunkEnt&) const = default;
};

struct ChunkList {
  std::vector<ChunkEnt> entries;  // in file order
  uint64_t size = 0;              // file size: the sum of the entry lengths
  uint32_t chunk = 0;             // chunk size c the list was cut with
  bool operator==(const ChunkList&) const = default;
};

inline constexpr uint32_t MIN_CHUNK_SIZE = 65'536;
inline constexpr uint32_t MAX_CHUNK_SIZE = 4'194'304;
inline constexpr size_t CHUNK_LIST_HEADER_BYTES = 20;
inline constexpr size_t CHUNK_LIST_ENTRY_BYTES = 20;

// Succeeds when c is a power of two from 64 KiB to 4 MiB.
// Fails with "a chunk size of <c> bytes is not one this version uses". Any thread.
Status chunk_size_check(uint64_t c);

// The chunk size the program picks itself for a local file of `file_size` bytes: the
// smallest power of two at or above file_size / 100,000, raised to 64 KiB or lowered
// to 4 MiB. Only files of at least 8 MiB get a list of the program's choosing, but
// any size answers. Cannot fail; any thread.
uint32_t chunk_size_for_file(uint64_t file_size);

// The binary form: 20 + 20 x entries bytes; the count written is the number of
// entries. Cannot fail; any thread.
std::vector<uint8_t> chunk_list_encode(const ChunkList& list);

// Reads and checks a binary chunk list. The first failing check decides:
// "not a chunk list this version reads" (under 20 bytes or another magic), "a chunk
// size of <c> bytes is not one this version uses", "the chunk list is cut short or too
// long", "the chunk list has a chunk of an impossible size" (0, above 4c, or below c/4
// anywhere but last), "the chunk list does not add up to the file's size".
// Any thread.
Result<ChunkList> chunk_list_decode(std::span<const uint8_t> bytes);

}  // namespace tarlume
