// A sender lane as the benchmarks drive one: takes chunks from its own stream until the
// source ends and copies every block out once, as a lane copies blocks into packets.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

#include "engine/data/data_source.h"

namespace tarlume::bench {

// The stream sender's block.
inline constexpr uint64_t kLaneBlock = 1424;

// Drains `stream` of a source of `size` bytes started with kLaneBlock. False when a
// chunk failed or a block could not be copied. The lane's thread.
inline bool drain_chunks(ChunkStream& stream, uint64_t size) {
  std::array<uint8_t, kLaneBlock> packet;
  for (;;) {
    const NextChunk next = stream.next_chunk();
    if (next.kind == NextChunk::Kind::Finished) return true;
    if (next.kind == NextChunk::Kind::Failed) return false;
    if (next.kind == NextChunk::Kind::NotReady) {
      // A lane waits a little and goes on pacing; spinning would take the cores
      // the readers and the merge thread need.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      continue;
    }
    const uint64_t offset = next.first_block * kLaneBlock;
    const uint64_t end = std::min(size, offset + next.block_count * kLaneBlock);
    for (uint64_t at = offset; at < end; at += kLaneBlock) {
      const auto part = std::span<uint8_t>(packet).first(std::min(kLaneBlock, end - at));
      if (!stream.read_in_hand(at, part).ok()) return false;
      asm volatile("" : : "r"(packet.data()) : "memory");
    }
  }
}

}  // namespace tarlume::bench
