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
#include <functional>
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

// A PipelineSource over a packed tree; held chunks are always read, since the hash
// covers every byte. Its threads are four "tarlume-tread" readers and one
// "tarlume-tmerge" merge thread. finish answers the BLAKE3 of the whole payload; none
// before start, after a read failure and at a second call. The failure texts: "tree
// source not started" (read_at and chunk_stream before start or after finish), "tree
// stream ended early" (read_at), "read failed at packed byte <offset>: <cause>" (a
// chunk's read), "the tree was not read to its end before the hash was asked for"
// (finish before every chunk had gone out) and "tree reader thread failed" (finish,
// when the merge thread ended abnormally).
class TreeSource final : public PipelineSource {
 public:
  // A source of `tree` (from tree_build; its index is never empty), whose payload is
  // the index length plus the files' total. Not started. Cannot fail; any thread.
  explicit TreeSource(std::shared_ptr<const PackedTree> tree);

  // The tree's root name.
  std::string name() const override { return tree_->name; }
  bool synthetic() const override { return false; }
  // 0755, whatever the folders' own modes (those travel in the index).
  std::optional<uint32_t> mode() const override { return 0755; }
  // tree_stamp of the index.
  std::optional<int64_t> mtime() const override { return stamp_; }
  uint64_t index_len() const override { return tree_->index_len(); }
  bool is_tree() const override { return true; }

  const PackedTree& tree() const { return *tree_; }

 private:
  std::function<ChunkReader()> reader_maker() const override;
  std::unique_ptr<ChunkStream> make_stream(ChunkCursorEnds ends) const override;

  const std::shared_ptr<const PackedTree> tree_;
  const int64_t stamp_;
};

// A lane's stream of a tree source's chunks. read_in_hand's remark is " is outside
// the chunk in hand".
class TreeChunkStream final : public PipelineChunkStream {
 public:
  TreeChunkStream(ChunkCursorEnds ends, std::shared_ptr<const PackedTree> tree);

  // Reads the payload again through the stream's own open file. Fails with the cause
  // from packed_read_at under "read failed at packed byte <offset>". The lane that
  // owns the stream.
  Status read_from_disk(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  std::shared_ptr<const PackedTree> tree_;
  // The lane's own: read_from_disk is const to its callers, but keeps the file it read
  // last open for the next retransmission.
  mutable OpenFileCache cache_;
};

}  // namespace tarlume
