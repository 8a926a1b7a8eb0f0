#include "engine/sender/send_group.h"

namespace tarlume {

SendLaneGroup::SendLaneGroup(uint64_t lanes, uint64_t block_size_, uint64_t payload_size_)
    : lane_stats(lanes),
      block_size(block_size_ == 0 ? 1 : block_size_),
      block_count(payload_size_ / block_size + (payload_size_ % block_size != 0 ? 1 : 0)),
      payload_size(payload_size_) {
  // Reserved up front so that no lane allocates bitmap memory while sending.
  acked.reserve(block_count);
}

uint64_t SendLaneGroup::block_bytes(uint64_t block) const {
  // Checked first: block * block_size may overflow past the end.
  if (block >= block_count) return 0;
  const uint64_t rest = payload_size - block * block_size;
  return rest < block_size ? rest : block_size;
}

bool SendLaneGroup::mark_acked(uint64_t block) {
  if (block == kNoBlock || !acked.set(block)) return false;
  // Only the lane whose set returned true counts the block, so it counts once.
  acked_blocks.fetch_add(1, std::memory_order_relaxed);
  acked_bytes.fetch_add(block_bytes(block), std::memory_order_relaxed);
  return true;
}

void SendLaneGroup::mark_all_acked() {
  // Every bit first, so that an acknowledgement arriving later counts nothing more.
  for (uint64_t word = 0; word < block_count; word += 64) {
    const uint64_t left = block_count - word;
    acked.set_mask(word, left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1);
  }
  acked_blocks.store(block_count);
  acked_bytes.store(payload_size);
}

void SendLaneGroup::raise_credit(uint64_t max_data) {
  uint64_t seen = credit.load(std::memory_order_relaxed);
  while (max_data > seen &&
         !credit.compare_exchange_weak(seen, max_data, std::memory_order_relaxed)) {
  }
}

}  // namespace tarlume
