// What the lanes of one send share: the block layout of the payload, the bitmap of
// blocks the receiver has, the credit it granted, each lane's published figures, the
// first lane failure with the stop flag beside it, and the flags that start the send.
//
// Lane 0 runs on the session's thread, lanes 1 and up on "tarlume-lane<i>" threads;
// they meet only here, through atomics, the bitmap and two short mutexes that are
// never held together. Nothing here touches a socket, so a simulated sender builds
// one too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/first_failure.h"
#include "engine/cc/falcon.h"
#include "engine/net/bits.h"
#include "engine/net/sock_addr.h"

namespace tarlume {

// "No block": the block of a packet that carried none.
inline constexpr uint64_t kNoBlock = ~uint64_t{0};
// Bytes a data packet adds to its block on the wire: header, the fixed payload fields
// and the tag (48), and the IPv4 and UDP headers (28).
inline constexpr uint64_t kDataPacketOverhead = 48;
inline constexpr uint64_t kDataWireOverhead = 76;

// What one lane publishes each turn. Readers accept a torn or slightly old view, so
// every field is a relaxed atomic.
struct SendLaneStats {
  std::atomic<double> pacing_rate{0};  // bytes per second
  std::atomic<double> btl_bw{0};       // bytes per second
  std::atomic<uint64_t> inflight{0};   // bytes
  std::atomic<uint64_t> sent{0};       // packets
  std::atomic<uint64_t> retransmitted{0};
  std::atomic<uint64_t> lost{0};
};

struct SendLaneGroup {
  // A group for `lanes` lanes over a payload of `payload_size` bytes in blocks of
  // `block_size` (at least 1); the bitmap is reserved for every block, so no lane
  // allocates bitmap memory while sending. Fails: never. Thread: any.
  SendLaneGroup(uint64_t lanes, uint64_t block_size, uint64_t payload_size);

  // Bytes of block b: min(block_size, payload_size - b * block_size), 0 past the end.
  uint64_t block_bytes(uint64_t block) const;

  // Sets block b in `acked` and, when this call set it, counts it into acked_blocks
  // and acked_bytes; true then. Fails: never. Thread: any lane.
  bool mark_acked(uint64_t block);

  // The receiver has everything: sets every block and the counts to the whole payload.
  // Fails: never. Thread: any lane.
  void mark_all_acked();

  // Raises the credit to `max_data` (an atomic maximum; never lowers it).
  void raise_credit(uint64_t max_data);

  std::vector<SendLaneStats> lane_stats;  // index = lane number
  const uint64_t block_size;
  const uint64_t block_count;  // ceil(payload_size / block_size)
  const uint64_t payload_size;
  BlockBitmap acked;
  std::atomic<uint64_t> acked_blocks{0};
  std::atomic<uint64_t> acked_bytes{0};
  std::atomic<uint64_t> credit{0};
  std::atomic<uint64_t> claimed_bytes{0};
  // Bytes of the blocks the receiver's Accept said it holds; written by lane 0 before
  // `accepted` is raised. The credit is an offset in the file, so lanes compare it
  // with claimed_bytes + skipped_bytes.
  std::atomic<uint64_t> skipped_bytes{0};
  // A lane's failure as the Error it was, kept for lane 0 to take once the lanes have
  // ended; its stop flag ends every lane at its next turn, also when lane 0 is done.
  FirstFailure failure;
  std::mutex wake_mutex;
  std::vector<SockAddr> wake_addrs;  // under wake_mutex: lanes 1 and up
  std::atomic<bool> accepted{false};
  std::atomic<bool> all_handed{false};
};

}  // namespace tarlume
