#include "engine/sender/loss_recovery.h"

#include <algorithm>
#include <bit>

namespace tarlume {
namespace {

constexpr uint64_t kPacketThreshold = 3;
constexpr uint64_t kTimeThresholdFloorNs = 1'000'000;
// Below this minimum RTT, scheduling jitter outweighs the path, so age says nothing.
constexpr uint64_t kAgeLossMinRttNs = 2'000'000;
constexpr uint64_t kGranularityNs = 1'000'000;
constexpr uint64_t kMaxAckDelayNs = 25'000'000;
constexpr uint64_t kInitialPtoNs = 925'000'000;
constexpr uint32_t kMaxPtoShift = 6;
constexpr uint32_t kPtoProbes = 2;

// Blocks one acknowledgement settles. A lane sends runs of neighbouring blocks, so they
// are set in the bitmap a word at a time and counted into the group once at the end:
// a few atomic operations per acknowledgement instead of three per block. Lane 0 reads
// the totals only between turns.
class AckTally {
 public:
  explicit AckTally(SendLaneGroup& group) : group_(group) {}

  void settle(uint64_t block) {
    if (block == kNoBlock) return;
    if (mask_ != 0 && block >> 6 != word_) flush();
    word_ = block >> 6;
    mask_ |= uint64_t{1} << (block & 63);
  }

  void publish() {
    flush();
    if (blocks_ == 0) return;
    group_.acked_blocks.fetch_add(blocks_, std::memory_order_relaxed);
    group_.acked_bytes.fetch_add(bytes_, std::memory_order_relaxed);
  }

 private:
  void flush() {
    if (mask_ == 0) return;
    const uint64_t first = word_ << 6;
    const uint64_t fresh = group_.acked.set_mask(first, mask_);
    mask_ = 0;
    const auto n = static_cast<uint64_t>(std::popcount(fresh));
    blocks_ += n;
    if (first + 64 < group_.block_count) {
      bytes_ += n * group_.block_size;
      return;
    }
    // The word holding the short last block.
    for (uint64_t bits = fresh; bits != 0; bits &= bits - 1) {
      bytes_ += group_.block_bytes(first + static_cast<uint64_t>(std::countr_zero(bits)));
    }
  }

  SendLaneGroup& group_;
  uint64_t word_ = 0;
  uint64_t mask_ = 0;
  uint64_t blocks_ = 0;
  uint64_t bytes_ = 0;
};

// Index of the first in-flight entry, or the ring's size when there is none. Settled
// entries leave the front after every acknowledgement, so this stops almost at once.
size_t first_in_flight(const SentRing& ring) {
  for (size_t i = 0; i < ring.size(); ++i) {
    if (ring.at(i).state == SentState::InFlight) return i;
  }
  return ring.size();
}

}  // namespace

SentRing::SentRing() : slots_(kInitialCapacity) {}

void SentRing::grow() {
  // Unrolled into the new ring from its front, so the order stays packet order.
  std::vector<SentPacket> grown(slots_.size() * 2);
  for (size_t i = 0; i < count_; ++i) grown[i] = at(i);
  slots_.swap(grown);
  head_ = 0;
}

void rtt_sample(LossRecovery& rec, uint64_t rtt_ns, uint32_t ack_delay_us) {
  const uint64_t delay_ns = uint64_t{ack_delay_us} * 1000;
  rec.latest_rtt_ns = rtt_ns;
  if (!rec.rtt_valid) {
    // The first sample stands alone: the receiver's delay is not trusted yet.
    rec.min_rtt_ns = rtt_ns;
    rec.srtt_ns = rtt_ns;
    rec.rttvar_ns = rtt_ns / 2;
    rec.rtt_valid = true;
  } else {
    rec.min_rtt_ns = std::min(rec.min_rtt_ns, rtt_ns);
    // The delay is subtracted only when that cannot take the sample below the minimum.
    const uint64_t adjusted = rtt_ns > rec.min_rtt_ns + delay_ns ? rtt_ns - delay_ns : rtt_ns;
    const uint64_t deviation =
        rec.srtt_ns > adjusted ? rec.srtt_ns - adjusted : adjusted - rec.srtt_ns;
    rec.rttvar_ns = (3 * rec.rttvar_ns + deviation) / 4;
    rec.srtt_ns = (7 * rec.srtt_ns + adjusted) / 8;
  }
  rec.min_rtt_seen = rec.min_rtt_seen ? std::min(*rec.min_rtt_seen, rtt_ns) : rtt_ns;
  rec.rtt_sum_ns += static_cast<double>(rtt_ns);
  ++rec.rtt_samples;
}

AckApplied apply_ack(LossRecovery& rec, SendLaneGroup& group, const AckFrame& frame,
                     uint64_t now_ns) {
  AckApplied applied;
  const uint64_t largest = frame.fields.largest;
  SentRing& ring = rec.sent_packets;
  AckTally tally(group);
  bool largest_newly_acked = false;
  uint64_t largest_sent_ns = 0;
  if (!ring.empty()) {
    const uint64_t base = ring.base_pn();
    const uint64_t last = ring.end_pn() - 1;
    for (const PnRange& r : frame.ranges) {
      // Newest first: once a range lies below the ring, so do all after it.
      if (r.end < base) break;
      const uint64_t lo = std::max(r.start, base);
      const uint64_t hi = std::min(r.end, last);
      if (lo > hi) continue;
      for (uint64_t pn = lo; pn <= hi; ++pn) {
        SentPacket& p = ring.at(static_cast<size_t>(pn - base));
        switch (p.state) {
          case SentState::InFlight:
            p.state = SentState::Settled;
            rec.inflight_bytes -= std::min<uint64_t>(rec.inflight_bytes, p.wire_bytes);
            tally.settle(p.block);
            ++applied.newly_acked;
            if (pn == largest) {
              largest_newly_acked = true;
              largest_sent_ns = p.sent_ns;
            }
            break;
          case SentState::Lost:
            // Declared lost too early: its resend is wasted, but the block is home.
            p.state = SentState::Settled;
            ++rec.spurious;
            tally.settle(p.block);
            break;
          case SentState::Control:
            p.state = SentState::Settled;
            break;
          case SentState::Settled:
            break;
        }
      }
    }
  }
  tally.publish();
  rec.largest_acked = rec.largest_acked ? std::max(*rec.largest_acked, largest) : largest;
  if (largest_newly_acked) {
    const uint64_t rtt = now_ns > largest_sent_ns ? now_ns - largest_sent_ns : 0;
    rtt_sample(rec, rtt, frame.fields.ack_delay_us);
    applied.largest_sent_ns = largest_sent_ns;
  }
  applied.newly_lost = detect_losses(rec, group, now_ns);
  group.raise_credit(frame.fields.max_data);
  rec.last_ack_ns = now_ns;
  rec.last_acked_ns = now_ns;
  rec.pto_count = 0;
  rec.blocked = false;
  return applied;
}

void record_sent(LossRecovery& rec, uint64_t pn, const SentPacket& packet) {
  SentRing& ring = rec.sent_packets;
  if (ring.empty()) ring.rebase(pn);
  if (pn < ring.end_pn()) return;
  // Numbers this lane does not track (control packets sent elsewhere) still need an
  // entry, so that entry i stays packet base_pn + i.
  const SentPacket placeholder{kNoBlock, packet.sent_ns, 0, SentState::Settled};
  while (ring.end_pn() < pn) ring.push_back(placeholder);
  ring.push_back(packet);
}

uint64_t detect_losses(LossRecovery& rec, SendLaneGroup& group, uint64_t now_ns) {
  if (!rec.largest_acked) return 0;
  const uint64_t largest = *rec.largest_acked;
  const uint64_t threshold =
      std::max(9 * std::max(rec.srtt_ns, rec.latest_rtt_ns) / 8, kTimeThresholdFloorNs);
  const bool by_age = rec.min_rtt_ns >= kAgeLossMinRttNs;
  // Without the age rule only numbers at least three below the largest can be lost,
  // so the walk ends there.
  const uint64_t walk_end =
      by_age ? largest : (largest >= kPacketThreshold ? largest - kPacketThreshold + 1 : 0);
  SentRing& ring = rec.sent_packets;
  uint64_t lost = 0;
  // Settled entries at the front cannot be lost; dropping them first keeps the walk
  // to the packets still in flight.
  while (!ring.empty() && ring.front().state != SentState::InFlight) ring.pop_front();
  const uint64_t base = ring.base_pn();
  for (size_t i = 0; i < ring.size() && base + i < walk_end; ++i) {
    SentPacket& p = ring.at(i);
    if (p.state != SentState::InFlight) continue;
    const uint64_t pn = base + i;
    const uint64_t age = now_ns > p.sent_ns ? now_ns - p.sent_ns : 0;
    if (pn + kPacketThreshold > largest && !(by_age && age > threshold)) continue;
    p.state = SentState::Lost;
    rec.inflight_bytes -= std::min<uint64_t>(rec.inflight_bytes, p.wire_bytes);
    ++rec.lost;
    ++lost;
    queue_retransmit(rec, group, p.block);
  }
  while (!ring.empty() && ring.front().state != SentState::InFlight) ring.pop_front();
  return lost;
}

void queue_retransmit(LossRecovery& rec, const SendLaneGroup& group, uint64_t block) {
  if (block == kNoBlock || group.acked.test(block) || rec.queued.test(block)) return;
  rec.queued.set(block);
  rec.retransmit_queue.push(block);
}

std::optional<uint64_t> pto_deadline(const LossRecovery& rec) {
  if (rec.inflight_bytes == 0) return std::nullopt;
  const size_t first = first_in_flight(rec.sent_packets);
  if (first == rec.sent_packets.size()) return std::nullopt;
  const uint64_t base = std::max(rec.last_ack_ns, rec.sent_packets.at(first).sent_ns);
  const uint64_t pto =
      rec.rtt_valid ? rec.srtt_ns + std::max(4 * rec.rttvar_ns, kGranularityNs) + kMaxAckDelayNs
                    : kInitialPtoNs;
  return base + (pto << std::min(rec.pto_count, kMaxPtoShift));
}

void on_pto(LossRecovery& rec, const SendLaneGroup& group, uint64_t now_ns) {
  const std::optional<uint64_t> deadline = pto_deadline(rec);
  if (!deadline || now_ns < *deadline) return;
  const SentRing& ring = rec.sent_packets;
  for (size_t i = first_in_flight(ring); i < ring.size(); ++i) {
    const SentPacket& p = ring.at(i);
    if (p.state == SentState::InFlight && p.block != kNoBlock) {
      // The entry stays in flight: the probe resends its block, it does not replace it.
      queue_retransmit(rec, group, p.block);
      break;
    }
  }
  ++rec.pto_count;
  rec.probes = kPtoProbes;
  rec.blocked = false;
  rec.last_ack_ns = now_ns;
}

}  // namespace tarlume
