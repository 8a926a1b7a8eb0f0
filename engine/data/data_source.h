// What a send session reads its one offer through: a file, or a folder packed into
// one payload, cut into chunks of CHUNK_BLOCKS blocks for the sender's lanes.
//
// A sender calls, in order: start, the describing operations (to fill the offer),
// skip_ranges once the receiver has answered (again with longer lists later), then
// either one chunk_stream per lane or read_at in order, and finish once every chunk
// has gone out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "engine/disk/held_ranges.h"
#include "engine/sys/huge_pages.h"

namespace tarlume {

// Blocks in one chunk. The sender's byte budget counts in the same unit, so a chunk
// is what a lane may take at once.
inline constexpr uint64_t CHUNK_BLOCKS = 736;
// Reader threads per started source.
inline constexpr std::size_t SOURCE_READERS = 4;

// One chunk's bytes: the buffer is the chunk size long and always zero-filled when
// made, so bytes past `length` are padding. In huge pages, since every send makes up to
// 256 MiB of them fresh.
using ChunkBuffer = HugeBytes;

// An item of the chunk channel: a chunk that the receiver does not hold.
struct SourceChunk {
  ChunkBuffer buffer;
  uint64_t offset = 0;  // chunk index x chunk size
  uint64_t length = 0;  // valid bytes: the chunk size except for the last chunk
};

// Chunk size for a block size: CHUNK_BLOCKS blocks. Cannot fail; any thread.
uint64_t chunk_size_for(uint64_t block_size);

// Chunks in a payload of `size` bytes: size / chunk_size rounded up, 0 when empty.
// chunk_size must be positive. Cannot fail; any thread.
uint64_t chunk_count(uint64_t size, uint64_t chunk_size);

// Answer of ChunkStream::next_chunk.
struct NextChunk {
  enum class Kind {
    Chunk,     // a new chunk is in hand
    NotReady,  // nothing yet; the caller tries again later
    Finished,  // every chunk has been taken
    Failed,    // the source could not read the next chunk (`error`)
  };
  Kind kind = Kind::NotReady;
  uint64_t first_block = 0;  // Chunk: the chunk's offset / block size
  uint64_t block_count = 0;  // Chunk: its valid length / block size, rounded up
  std::optional<Error> error;

  static NextChunk chunk(uint64_t first_block, uint64_t block_count) {
    return NextChunk{Kind::Chunk, first_block, block_count, std::nullopt};
  }
  static NextChunk not_ready() { return NextChunk{Kind::NotReady, 0, 0, std::nullopt}; }
  static NextChunk finished() { return NextChunk{Kind::Finished, 0, 0, std::nullopt}; }
  static NextChunk failed(Error e) { return NextChunk{Kind::Failed, 0, 0, std::move(e)}; }
  // The Chunk answer for a chunk taken in blocks of block_size (positive).
  static NextChunk of(const SourceChunk& chunk, uint64_t block_size);
};

// What one sender lane reads a source through. Each lane has its own stream; the
// chunks are shared out among all streams of a source. Destroying it gives the chunk
// in hand back to the source's pool.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;

  // Gives the chunk in hand back and takes the next one, never waiting.
  // Fails (as Failed) with the read failure of the chunk it stands for. From the lane
  // that owns the stream.
  virtual NextChunk next_chunk() = 0;

  // Copies out.size() bytes at `offset` from the chunk taken last (fresh blocks).
  // Fails with "no chunk in hand for byte <offset>", or with "byte <offset> is outside
  // the chunk in hand" and the source's remark. From the lane that owns the stream.
  virtual Status read_in_hand(uint64_t offset, std::span<uint8_t> out) const = 0;

  // Reads out.size() bytes at `offset` from the source's storage (retransmitted
  // blocks, whose chunk has been given back). Fails with the cause under "read failed
  // at byte <offset>" (the source's wording). From the lane that owns the stream.
  virtual Status read_from_disk(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// Answer of DataSource::read_at that is not a failure.
enum class ReadAtStatus {
  Served,  // the destination holds the bytes
  NotYet,  // the chunk is not ready; the caller asks again with the same arguments
};

// The interface of a source. The operations keep this order in every implementation.
class DataSource {
 public:
  virtual ~DataSource() = default;

  // 0. The payload size in bytes, when known. Any thread.
  virtual std::optional<uint64_t> size() const = 0;
  // 1. The name to offer. Any thread.
  virtual std::string name() const = 0;
  // 2. The offer's `synthetic` field. Any thread.
  virtual bool synthetic() const = 0;
  // 3. Starts the reader threads with the sender's block size (at least 1).
  // Fails with the operating system's error when a thread cannot be started. Once,
  // from the sender's thread.
  virtual Status start(uint64_t block_size) = 0;
  // 4. Byte ranges [start, end) the receiver holds, sorted and disjoint; the chunks
  // they contain whole are not sent. An empty list changes nothing. Cannot fail; from
  // the sender's thread.
  virtual void skip_ranges(std::span<const ByteRange> ranges) = 0;
  // 5. The n = out.size() bytes at `offset`, for a reader that asks in increasing
  // order and never across a chunk boundary. Fails with the read failure, or with the
  // source's "not started" and "ended early" texts. One caller at a time.
  virtual Result<ReadAtStatus> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
  // 6. A new stream for one lane. Fails with the source's "not started" text before
  // start or after finish. From the sender's thread.
  virtual Result<std::unique_ptr<ChunkStream>> chunk_stream() = 0;
  // 7. For a source without a size: the block count at which the payload ends.
  // Cannot fail; from the sender's thread.
  virtual uint64_t end_blocks() const = 0;
  // 8. Stops the readers and answers the lower-case hexadecimal BLAKE3 of the whole
  // payload, or none. Only after every chunk has gone out; fails otherwise, and when
  // the pipeline's merge thread ended abnormally. From the sender's thread.
  virtual Result<std::optional<std::string>> finish() = 0;
  // 9. Permission bits. Any thread.
  virtual std::optional<uint32_t> mode() const = 0;
  // 10. Modification stamp, compared for equality only. Any thread.
  virtual std::optional<int64_t> mtime() const = 0;
  // 11. Length of the tree index ahead of the packed bytes (0 for a file). Any thread.
  virtual uint64_t index_len() const = 0;
  // 12. The offer's `tree` field. Any thread.
  virtual bool is_tree() const = 0;
};

}  // namespace tarlume
