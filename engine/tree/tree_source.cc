/*
 * Feeds a packed tree's bytes to the chunk pipeline and derives the tree's stamp from its index.
 * Pipeline readers and a stream's read_from_disk both end in packed_read_at, with separate file
 * caches. Each holds a share of the tree, which therefore lives as long as they do.
 */
#include "engine/tree/tree_source.h"

#include <array>
#include <string_view>
#include <utility>

#include "blake3.h"

namespace tarlume {
namespace {

// Matched to SourceTexts by position, so the order matters.
constexpr SourceTexts kTreeTexts{
    "tarlume-tread",
    "tarlume-tmerge",
    "read failed at packed byte ",
    "tree source not started",
    "tree stream ended early",
    " is outside the chunk in hand",
    "tree reader thread failed",
    "the tree was not read to its end before the hash was asked for",
};

}  // namespace

// Head bytes 01 02 followed by zeros give 0x0201, or 513; clearing bit 63 keeps the result
// non-negative.
int64_t tree_stamp(std::span<const uint8_t> index_bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, index_bytes.data(), index_bytes.size());
  std::array<uint8_t, 8> head{};
  blake3_hasher_finalize(&h, head.data(), head.size());
  uint64_t v = 0;
  for (size_t i = 0; i < head.size(); ++i) v |= uint64_t{head[i]} << (8 * i);
  return static_cast<int64_t>(v & ~(uint64_t{1} << 63));
}

// The base reads `tree` before the move empties it; stamp_ must then use tree_, which is declared
// ahead of it.
TreeSource::TreeSource(std::shared_ptr<const PackedTree> tree)
    : PipelineSource(kTreeTexts, tree->payload_size(), std::nullopt),
      tree_(std::move(tree)),
      stamp_(tree_stamp(tree_->index)) {}

std::function<ChunkReader()> TreeSource::reader_maker() const {
  return [tree = tree_] {
    // Made on the reader's own thread; it closes with the reader.
    auto cache = std::make_shared<OpenFileCache>();
    return ChunkReader([tree, cache](uint64_t offset, std::span<uint8_t> out) {
      return packed_read_at(*tree, *cache, out, offset);
    });
  };
}

std::unique_ptr<ChunkStream> TreeSource::make_stream(ChunkCursorEnds ends) const {
  return std::make_unique<TreeChunkStream>(std::move(ends), tree_);
}

TreeChunkStream::TreeChunkStream(ChunkCursorEnds ends, std::shared_ptr<const PackedTree> tree)
    : PipelineChunkStream(std::move(ends), kTreeTexts.outside_in_hand), tree_(std::move(tree)) {}

// The offset reported is where the request starts, not necessarily the byte that failed.
Status TreeChunkStream::read_from_disk(uint64_t offset, std::span<uint8_t> out) const {
  return packed_read_at(*tree_, cache_, out, offset).context(std::string(kTreeTexts.read_failed) + std::to_string(offset));
}

}  // namespace tarlume
