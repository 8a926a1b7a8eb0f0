// Remembers every packet a sender lane sent until an acknowledgement settles it,
// estimates the round-trip time, declares packets lost by count or by age, fires the
// probe timeout when acknowledgements stop, and queues the blocks of lost packets for
// resending, lowest block first: QUIC's loss detection with this program's constants.
//
// Time is an argument everywhere and no socket is known here, so a simulated link
// drives the same code as the lane loop. A LossRecovery belongs to one lane thread;
// only the group's bitmap, counters and credit are shared, through atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

#include "engine/net/bits.h"
#include "engine/net/ranges.h"
#include "engine/sender/send_group.h"

namespace tarlume {

enum class SentState : uint8_t { InFlight, Settled, Lost, Control };

struct SentPacket {
  uint64_t block = kNoBlock;
  uint64_t sent_ns = 0;
  uint32_t wire_bytes = 0;  // 0 for packets without a block
  SentState state = SentState::Settled;
};

// Sent packets in packet-number order: entry i is packet base_pn + i. A ring that
// starts with room for 65,536 entries and doubles when more are outstanding.
class SentRing {
 public:
  static constexpr size_t kInitialCapacity = 65536;

  // Fails: never; allocation failure ends the process. Thread: any; then the lane's.
  SentRing();

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  uint64_t base_pn() const { return base_pn_; }
  // The packet number after the last entry.
  uint64_t end_pn() const { return base_pn_ + count_; }
  size_t capacity() const { return slots_.size(); }
  SentPacket& at(size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const SentPacket& at(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  SentPacket& front() { return at(0); }
  // Starts an empty ring at `pn`.
  void rebase(uint64_t pn) { base_pn_ = pn; }
  // Inline: the lane enters every packet it sends.
  void push_back(const SentPacket& packet) {
    if (count_ == slots_.size()) grow();
    // Field by field: the caller has just stored the packet's fields one by one, and a
    // single wide load across two of those stores cannot be forwarded from them and
    // stalls every push. The fence only keeps the compiler from merging the two loads.
    SentPacket& slot = slots_[(head_ + count_) & (slots_.size() - 1)];
    slot.block = packet.block;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.sent_ns = packet.sent_ns;
    slot.wire_bytes = packet.wire_bytes;
    slot.state = packet.state;
    ++count_;
  }
  // Drops the front entry; base_pn moves up by one.
  void pop_front() {
    if (count_ == 0) return;
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    ++base_pn_;
  }

 private:
  // Doubles the room, keeping the entries in packet order.
  void grow();

  std::vector<SentPacket> slots_;  // a power of two long
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t base_pn_ = 0;
};

// One lane's loss-recovery and RTT state, with the counters it keeps.
struct LossRecovery {
  SentRing sent_packets;
  std::optional<uint64_t> largest_acked;
  uint64_t srtt_ns = 300'000'000;
  uint64_t rttvar_ns = 150'000'000;
  uint64_t min_rtt_ns = ~uint64_t{0};
  uint64_t latest_rtt_ns = 0;
  bool rtt_valid = false;
  std::optional<uint64_t> min_rtt_seen;
  double rtt_sum_ns = 0;
  uint64_t rtt_samples = 0;
  uint64_t inflight_bytes = 0;
  uint64_t lost = 0;
  uint64_t spurious = 0;
  // Blocks to send again, smallest first, each at most once (`queued`).
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> retransmit_queue;
  BlockSet queued;
  uint32_t pto_count = 0;
  uint32_t probes = 0;  // packets the lane may send beyond its window
  // The probe timeout's base: the last acknowledgement, or the last probe timeout.
  uint64_t last_ack_ns = 0;
  // When an acknowledgement last arrived; a probe timeout leaves it, so that a path
  // that carries nothing back is noticed while the probes back off.
  uint64_t last_acked_ns = 0;
  bool blocked = false;
};

// What one acknowledgement did.
struct AckApplied {
  uint64_t newly_acked = 0;
  uint64_t newly_lost = 0;
  uint64_t largest_sent_ns = 0;  // when `largest` was newly acknowledged, else 0
};

// Settles what the frame acknowledges (ranges newest first, clipped to the ring),
// counts acknowledged blocks into the group, takes an RTT sample when `largest` was
// newly acknowledged, declares losses, raises the group's credit to max_data and
// resets the probe timeout. The frame must have passed ack_frame_read and have its
// largest below the connection's next packet number.
// Fails: never. Thread: the lane's.
AckApplied apply_ack(LossRecovery& rec, SendLaneGroup& group, const AckFrame& frame,
                     uint64_t now_ns);

// Takes one RTT sample of `rtt_ns` with the receiver's acknowledgement delay.
// Fails: never. Thread: the lane's.
void rtt_sample(LossRecovery& rec, uint64_t rtt_ns, uint32_t ack_delay_us);

// Enters the packet `pn`: placeholders (Settled, no block) fill a gap after the ring's
// end; a number below the end is not recorded.
// Fails: never. Thread: the lane's.
void record_sent(LossRecovery& rec, uint64_t pn, const SentPacket& packet);

// Declares lost the in-flight packets three numbers below the largest acknowledged,
// or (while the minimum RTT is 2 ms or more) older than 9/8 of the RTT, queues their
// blocks and drops settled entries from the front. Returns how many were declared
// lost; 0 before any acknowledgement. Fails: never. Thread: the lane's.
uint64_t detect_losses(LossRecovery& rec, SendLaneGroup& group, uint64_t now_ns);

// Queues a block for resending unless it is "no block", already acknowledged in the
// group or already queued. Fails: never. Thread: the lane's.
void queue_retransmit(LossRecovery& rec, const SendLaneGroup& group, uint64_t block);

// When the probe timeout fires, or none while nothing is in flight.
// Fails: never. Thread: the lane's.
std::optional<uint64_t> pto_deadline(const LossRecovery& rec);

// At or after the deadline: queues the oldest in-flight block again, doubles the next
// timeout (at most six times), allows two probe packets beyond the window.
// Fails: never. Thread: the lane's.
void on_pto(LossRecovery& rec, const SendLaneGroup& group, uint64_t now_ns);

}  // namespace tarlume
