/*
 * Turns byte sizes and offsets into chunk and block counts.
 */
#include "engine/data/data_source.h"

namespace tarlume {

uint64_t chunk_size_for(uint64_t block_size) { return CHUNK_BLOCKS * block_size; }

uint64_t chunk_count(uint64_t size, uint64_t chunk_size) {
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

NextChunk NextChunk::of(const SourceChunk& chunk, uint64_t block_size) {
  // Exact division: the offset is a multiple of CHUNK_BLOCKS blocks; only the length may round up.
  return NextChunk::chunk(chunk.offset / block_size, chunk_count(chunk.length, block_size));
}

}  // namespace tarlume
