// Turns a local file into its ChunkList (and, when asked, its whole BLAKE3) in one
// pass, and matches two lists into the runs a new file can take from an old one.
//
// The pipeline: a reader thread ("tarlume-chread") reads blocks, a seekable file's in
// pieces side by side on "tarlume-chpiece" threads of its own, the calling thread
// cuts them on a pool of "tarlume-cut" threads of its own, a hashing thread
// ("tarlume-chunk") digests each block's chunks on a pool of "tarlume-digest" threads
// of its own, which also hash the leaves of the whole-file BLAKE3, joined by two
// channels of capacity 1. Buffers move with the messages and go back to the reader
// when dropped; chunks are never copied for hashing, only the tail of a block after
// its last cut is kept as the carry of the next chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "engine/delta/chunk_list.h"
#include "engine/delta/delta_types.h"
#include "engine/delta/gear_cut.h"
#include "engine/treehash/blake3_subtree.h"

namespace tarlume {

inline constexpr size_t BASIS_BLOCK_BYTES = 16 * 1024 * 1024;
inline constexpr unsigned MAX_HASH_THREADS = 8;
inline constexpr size_t MAX_REUSE_GROUPS = 40;

// Step number that the chunking reports to its progress function.
inline constexpr uint32_t CHUNK_STEP_HASH = 1;

// Told after every block read: the step, the bytes read so far and `total`, which
// the caller binds in (usually the file size). Answers whether to go on. An empty
// `report` always goes on. Called on the thread that started the chunking.
struct ChunkProgress {
  uint64_t total = 0;
  std::function<bool(uint32_t step, uint64_t done, uint64_t total)> report;
};

using BlockStorage = std::unique_ptr<uint8_t[]>;

// One block read from the file; every block but the last is full. Dropped, its
// storage goes back to the reader that filled it (while that reader runs), so that a
// file costs a handful of allocations and page faults rather than one per block.
struct BasisBlock {
  BasisBlock() = default;
  BasisBlock(BlockStorage storage, size_t bytes, std::optional<Sender<BlockStorage>> back = {})
      : data(std::move(storage)), size(bytes), home(std::move(back)) {}
  BasisBlock(BasisBlock&&) noexcept = default;
  BasisBlock& operator=(BasisBlock&&) noexcept = default;
  ~BasisBlock() {
    if (data && home) static_cast<void>(home->try_send(std::move(data)));
  }

  std::span<const uint8_t> bytes() const { return {data.get(), size}; }

  BlockStorage data;
  size_t size = 0;
  std::optional<Sender<BlockStorage>> home;
};

// What the cutter hands the hashing thread for every block read.
struct ChunkBatch {
  std::vector<uint8_t> carry;  // bytes of the chunk open when the block began; empty
                               // when no chunk ends in this block
  BasisBlock block;
  std::vector<size_t> cuts;    // end offsets within block of chunks ending in it, ascending
};

// One chunk as two slices: `head` from earlier blocks (possibly empty), then `body`.
struct ChunkSpan {
  std::span<const uint8_t> head;
  std::span<const uint8_t> body;
  size_t size() const { return head.size() + body.size(); }
};

// The hashing thread's result: every chunk that ended at a cut, in order, and the
// whole-file BLAKE3 when it was asked for.
struct HashedChunks {
  std::vector<ChunkEnt> entries;
  std::optional<Blake3Hash> file_hash;
};

// A file's list with its whole BLAKE3 when that was asked for.
struct FileChunks {
  ChunkList list;
  std::optional<Blake3Hash> file_hash;
};

struct ChunkHashOptions {
  bool with_file_hash = false;
  size_t block_bytes = BASIS_BLOCK_BYTES;  // at least 1
  unsigned threads = 0;                    // digest threads per block, and cutting
                                           // threads; 0: available_cpus(), at most
                                           // MAX_HASH_THREADS
  size_t cut_segment_bytes = kCutSegmentBytes;  // at least kCutSegmentMin
};

// Cuts and hashes the file `fd` from its current position to its end (callers pass a
// freshly opened file) with chunk size c, the one pipeline of every chunk list in the
// program. Returns only after every thread it started has been joined.
// Fails with "a chunk size of <c> bytes is not one this version uses", the file's
// read error as it came, "stopped" when the progress answers false, the system's
// error when a pipeline thread cannot be started, or a ThreadPanic when one ended by
// an exception. The caller's thread, which it blocks; the progress runs on it.
Result<FileChunks> file_chunks_hash(int fd, uint32_t c, const ChunkProgress& progress,
                                    const ChunkHashOptions& options = {});

// The basis of a download: file_chunks_hash without the whole-file BLAKE3.
// Same failures and thread as file_chunks_hash.
Result<ChunkList> basis_chunks_hash(int fd, uint32_t c, const ChunkProgress& progress);

// Body of the reader thread: sends `fd`'s blocks of `block_bytes` (the last one
// shorter) until the end of the file, a read error (sent, then the end) or a send
// that finds no receiver. Dropping `out` on return tells the cutter the file is done.
// Storage of dropped blocks comes back to it for the next reads.
// Cannot fail; its own thread.
void basis_block_reader(int fd, size_t block_bytes, Sender<Result<BasisBlock>> out);

// Body of the hashing thread: digests the chunks of every batch on `threads` threads
// (itself and a WorkerPool it keeps until it returns) in the groups of
// chunk_digests_parallel and, with `with_file_hash`, feeds each whole block in order
// into the file's BLAKE3, whose leaves the pool hashes beside the digests (on one
// thread more); returns when the channel closes.
// Cannot fail; its own thread.
HashedChunks basis_hash_thread(Receiver<ChunkBatch> in, unsigned threads, bool with_file_hash);

// Digests of the spans in span order, spread over at most `threads` threads in groups
// of about equal bytes: the calling thread and a WorkerPool started for the call.
// Cannot fail (a thread that cannot start leaves its groups to the others); any
// thread.
std::vector<ChunkDigest> chunk_digests_parallel(std::span<const ChunkSpan> spans, unsigned threads);

// The same on the calling thread alone. Cannot fail; any thread.
std::vector<ChunkDigest> chunk_digest(std::span<const ChunkSpan> spans);

// Runs by which the new file can take bytes from the basis, ascending in `at`: every
// new entry whose (digest, len) occurs in the basis maps to that entry's first place,
// neighbours that follow each other in both files make one run, and of more than
// MAX_REUSE_GROUPS groups of runs that touch in the new file only the longest are
// kept (ties in file order). Cannot fail; any thread.
std::vector<Reuse> chunk_table_build(std::span<const ChunkEnt> new_entries,
                                     std::span<const ChunkEnt> basis_entries);

}  // namespace tarlume
