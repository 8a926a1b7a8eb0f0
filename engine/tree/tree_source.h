// Offers a folder, or several chosen paths, to a sender as one packed payload (the
// index bytes, then every file's bytes in index order), cut into chunks that ignore
// file boundaries, with the BLAKE3 of the whole payload computed in order.
//
// It runs on the chunk pipeline of the file source; only the reader differs: each
// reader thread, and each lane's stream, reads through packed_read_at with an
// OpenFileCache of its own, so no descriptor is shared between threads. Held chunks
// are always read, since the hash covers every byte. The files' metadata is never
// looked at again: a file that grew is sent up to its listed size, one that shrank
// fails at the first chunk that reaches its missing bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "engine/data/chunk_pipeline.h"
#include "engine/data/data_source.h"
#include "engine/tree/packed_tree.h"

namespace tarlume {

// The modification stamp of a tree: the first 8 bytes of the BLAKE3 of its index
// bytes as a little-endian number, bit 63 cleared. It changes whenever any path,
// size, mode or time in the listing does. Cannot fail; any thread.
int64_t tree_stamp(std::span<const uint8_t> index_bytes);

class TreeSource final : public DataSource {
 public:
  // A source of `tree` (from tree_build; its index is never empty). Not started.
  // Cannot fail; any thread.
  explicit TreeSource(std::shared_ptr<const PackedTree> tree);
  TreeSource(const TreeSource&) = delete;
  TreeSource& operator=(const TreeSource&) = delete;
  // Stops the pipeline without waiting for its threads.
  ~TreeSource() override = default;

  // Index length plus the files' total.
  std::optional<uint64_t> size() const override { return tree_->payload_size(); }
  // The tree's root name.
  std::string name() const override { return tree_->name; }
  bool synthetic() const override { return false; }
  // Starts four "tarlume-tread" readers and one "tarlume-tmerge" merge thread. Fails
  // with the system's error when a thread cannot be started. Once; the sender's thread.
  Status start(uint64_t block_size) override;
  void skip_ranges(std::span<const ByteRange> ranges) override;
  // Fails with a chunk's read failure, "tree source not started", or "tree stream
  // ended early". One caller at a time.
  Result<ReadAtStatus> read_at(uint64_t offset, std::span<uint8_t> out) override;
  // A new TreeChunkStream. Fails with "tree source not started". The sender's thread.
  Result<std::unique_ptr<ChunkStream>> chunk_stream() override;
  uint64_t end_blocks() const override { return 0; }
  // Stops the pipeline and answers the BLAKE3 of the whole payload; none before start,
  // after a read failure and at a second call. Fails with "the tree was not read to
  // its end before the hash was asked for" when chunks had not all passed through
  // yet, and with "tree reader thread failed". The sender's thread.
  Result<std::optional<std::string>> finish() override;
  // 0755, whatever the folders' own modes (those travel in the index).
  std::optional<uint32_t> mode() const override { return 0755; }
  // tree_stamp of the index.
  std::optional<int64_t> mtime() const override { return stamp_; }
  uint64_t index_len() const override { return tree_->index_len(); }
  bool is_tree() const override { return true; }

  const PackedTree& tree() const { return *tree_; }
  // The pipeline's pool while started, for its counters.
  const BufferPool* buffer_pool() const { return pipeline_.pool(); }

 private:
  const std::shared_ptr<const PackedTree> tree_;
  const int64_t stamp_;
  const std::shared_ptr<SourceHeldRanges> held_ranges_;
  ChunkPipeline pipeline_;
};

// A lane's stream of a tree source's chunks.
class TreeChunkStream final : public ChunkStream {
 public:
  TreeChunkStream(ChunkCursorEnds ends, std::shared_ptr<const PackedTree> tree)
      : cursor_(std::move(ends)), tree_(std::move(tree)) {}

  NextChunk next_chunk() override { return cursor_.next_chunk(); }
  // Fails with "no chunk in hand for byte <offset>" or "byte <offset> is outside the
  // chunk in hand". The lane that owns the stream.
  Status read_in_hand(uint64_t offset, std::span<uint8_t> out) const override;
  // Reads the payload again through the stream's own open file. Fails with the cause
  // from packed_read_at under "read failed at packed byte <offset>". The lane that
  // owns the stream.
  Status read_from_disk(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  ChunkCursor cursor_;
  std::shared_ptr<const PackedTree> tree_;
  // The lane's own: read_from_disk is const to its callers, but keeps the file it read
  // last open for the next retransmission.
  mutable OpenFileCache cache_;
};

}  // namespace tarlume
