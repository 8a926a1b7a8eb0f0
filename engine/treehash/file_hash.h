// The whole-file BLAKE3 of a local file, which an upload sends with its finish and the
// desktop keeps beside its checksums: read in pieces on several threads, each piece
// hashed as a subtree of the file's tree and joined in the tree hash, so memory stays
// at one piece per thread whatever the file's size.
//
//   caller ──┬── piece k ── pread ── treehash_add ──┐
//   workers ─┘   (taken in order from one counter)  ├─ merge (one lock) ── root
//                                                   ┘
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/treehash/blake3_subtree.h"

namespace tarlume {

// Bytes of one piece: big enough that a piece is one subtree hashed with the widest
// SIMD path, small enough that eight threads' pieces stay in the caches.
inline constexpr uint64_t kFileHashPieceBytes = uint64_t{1} << 20;
// Threads at most, however many processors there are.
inline constexpr unsigned kFileHashThreadsMax = 16;

struct FileHashOptions {
  unsigned threads = 0;                       // 0: available_cpus(), at most kFileHashThreadsMax
  uint64_t piece_bytes = kFileHashPieceBytes; // a power of two of at least 1024
};

// Told the bytes hashed so far and the file's size; answers whether to go on.
using HashProgress = std::function<bool(uint64_t done, uint64_t size)>;

// The BLAKE3 of the file at `path` (followed if a link) over the size it has when
// opened, as 64 lower-case hexadecimal characters. `keep_going` (may be empty) is asked
// on the calling thread after each piece the calling thread hashed, with the bytes of
// every piece hashed so far; false stops every thread. An empty file gives the hash of
// no input without asking it.
// Fails: never; nothing when the file cannot be opened, looked at or read (a file that
// shrinks while hashed included), or when `keep_going` answered false. Thread: any; it
// blocks the caller, and its helper threads end before it returns.
std::optional<std::string> file_blake3_hex(const std::filesystem::path& path, const HashProgress& keep_going,
                                           const FileHashOptions& options = {});

// The same over the opened file `fd` (read with pread only, so its offset is neither
// used nor moved, and another reader of it may run at once), over the size fstat gives
// at the start: an upload that opened its file without following a link hashes that
// very file. Some text is the hash; none only when `keep_going` answered false.
// Fails: the system's error of fstat or of a read; "failed to fill whole buffer" when
// the file ends first. Thread: any; it blocks the caller, and its helper threads end
// before it returns.
Result<std::optional<std::string>> file_blake3_hex(int fd, const HashProgress& keep_going,
                                                   const FileHashOptions& options = {});

// The BLAKE3 of the `length` bytes of `fd` at `offset`, as an input of their own (the
// checksum of one part of a file), on the calling thread, in reads of at most
// `piece_bytes` into `buffer` (grown to one read when smaller, never beyond).
// Fails: the system's error of a read, "failed to fill whole buffer" when the file
// ends first. Thread: any.
Result<Blake3Hash> range_blake3(int fd, uint64_t offset, uint64_t length, std::vector<uint8_t>& buffer,
                                uint64_t piece_bytes = kFileHashPieceBytes);

}  // namespace tarlume
