/*
 * Implements the steps of one lane's turn: intake of datagrams, timers and end conditions, filling
 * a batch, charging it to the pacing clock, publishing figures and finding the next wake-up. The
 * lane's own state, such as its loss recovery, cursor and controller, is used without locks; what
 * lanes share goes through the group's atomics. send_batch_fill picks, reads, seals and records
 * packets, and send_batch_settle must follow it, since it acts on the pending_chunk flag and the
 * batch totals left behind. A lane that cannot send marks itself blocked until send_turn_unblock
 * sees a reason to try again.
 */
#include "engine/sender/send_lane.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "engine/data/data_source.h"
#include "engine/util/progress_line.h"
#include "proto/crypto.h"
#include "proto/peer_error.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

// reserved, send clock and block number between the header and the block bytes.
constexpr size_t kDataFieldsLen = 16;
// What a datagram of one segmentation-offload send may hold at most.
constexpr uint64_t kGsoBytes = 65000;
constexpr uint64_t kKeepaliveNs = 1'000'000'000;
// The controller's stand-in before the first RTT sample, which it recognises.
constexpr uint64_t kRttBeforeSampleNs = kFalconRttStandIn;
// Floor for the RTT in send_window, so that a tiny sample cannot shrink the rate's share of the
// window to almost nothing.
constexpr uint64_t kMinWindowRttNs = 100'000;
constexpr uint64_t kShortRttNs = 2'000'000;
constexpr uint64_t kMaxChunkBackoffNs = 10'000'000;
// The first wait when no chunk is ready. It doubles with each empty batch, 0.2, 0.4, 0.8, 1.6,
// 3.2, 6.4 ms, then stays at 10 ms; a chunk received sets it back.
constexpr uint64_t kChunkBackoffNs = 200'000;


// The 128-packet duplicate filter; true when the packet number is new.
bool note_received(SendLane& lane, uint64_t pn) {
  // Bit 0 of recent_low stands for the largest number seen, bit i for the one i below it;
  // recent_high carries on with 64 to 127 below. The first packet sets just bit 0.
  if (!lane.largest_received) {
    lane.largest_received = pn;
    lane.recent_low = 1;
    lane.recent_high = 0;
    return true;
  }
  const uint64_t largest = *lane.largest_received;
  if (pn > largest) {
    const uint64_t shift = pn - largest;
    // The jump leaves the whole old window behind. This case also keeps the shifts below within 64
    // bits, as a wider shift would be undefined.
    if (shift >= 128) {
      lane.recent_low = 0;
      lane.recent_high = 0;
    } else if (shift >= 64) {
      // Old low bits move entirely into the high word: after a jump of 70, the former largest
      // number sits at bit 6 of recent_high.
      lane.recent_high = lane.recent_low << (shift - 64);
      lane.recent_low = 0;
    } else {
      // The bits pushed out at the top of the low word enter the high word, so recent_high has to
      // be computed before recent_low is shifted. Here `shift` is 1 to 63, so 64 - shift is a
      // valid shift too.
      lane.recent_high = lane.recent_high << shift | lane.recent_low >> (64 - shift);
      lane.recent_low <<= shift;
    }
    lane.recent_low |= 1;
    lane.largest_received = pn;
    return true;
  }
  const uint64_t below = largest - pn;
  // Too old for the window to tell whether it was seen, so it is treated as a duplicate.
  if (below >= 128) return false;
  uint64_t& word = below < 64 ? lane.recent_low : lane.recent_high;
  // A number 70 below the largest is bit 6 of recent_high.
  const uint64_t bit = uint64_t{1} << (below & 63);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

// Applies an ACK to loss recovery first and then offers it to the controller, which needs the RTT
// figures and the acked and lost amounts that apply_ack leaves. An ACK that falcon_ack_for turns
// down as out of order has still been applied to recovery.
void take_ack(SendLane& lane, std::span<const uint8_t> payload, uint64_t now_ns) {
  Conn& conn = lane.conn;
  if (!ack_frame_read(payload, lane.ack).ok()) {
    ++conn.rejected;
    return;
  }
  const AckFields& f = lane.ack.fields;
  // A number not yet sent: a confused or forged frame, of no use for anything.
  if (f.largest >= conn.next_pn) return;
  const AckApplied applied = apply_ack(lane.rec, *lane.group, lane.ack, now_ns);
  if (const std::optional<FalconAck> ack =
          falcon_ack_for(lane.last_recv_clock, lane.rec, applied, f, now_ns)) {
    lane.controller.on_ack(*ack);
  }
}

double total_pacing_rate(const SendLaneGroup& g) {
  double sum = 0;
  for (const SendLaneStats& s : g.lane_stats) sum += s.pacing_rate.load(std::memory_order_relaxed);
  return sum;
}

// Remembers the credit at the moment of blocking, so that send_turn_unblock wakes the lane for a
// later raise and not for the credit that was already too small.
void set_blocked(SendLane& lane) {
  lane.rec.blocked = true;
  lane.blocked_credit = lane.group->credit.load(std::memory_order_acquire);
}

// Steps past the cursor's next block; the last block of the payload hands out the
// whole of it.
void advance_cursor(SendLane& lane) {
  // The cursor holds the next block and the exclusive end of the lane's chunk, and has to be set
  // when this is called. It is dropped with its last block, which makes pick_block ask for a new
  // chunk.
  auto& [next, end] = *lane.cursor;
  if (++next < end) return;
  if (end == lane.group->block_count) lane.group->all_handed.store(true, std::memory_order_release);
  lane.cursor.reset();
}

enum class Pick : uint8_t { Resend, Fresh, Stop };

// The next block to send, left where it is until the window lets it go: the smallest
// one to resend, else the cursor's next, else a new chunk while the credit allows one.
// Stop ends the batch (credit, no chunk ready, or none left).
// Fails: the chunk stream's failure.
Result<Pick> pick_block(SendLane& lane, uint64_t& block) {
  SendLaneGroup& g = *lane.group;
  LossRecovery& rec = lane.rec;
  for (;;) {
    // Blocks acked while they waited to be resent are dropped here, with their bit in `queued`
    // cleared so that they stay in step. A block that is returned stays on the queue until
    // send_batch_fill has read it.
    while (!rec.retransmit_queue.empty()) {
      const uint64_t b = rec.retransmit_queue.top();
      if (!g.acked.test(b)) {
        block = b;
        return Pick::Resend;
      }
      rec.retransmit_queue.pop();
      rec.queued.clear(b);
    }
    while (lane.cursor) {
      const uint64_t next = lane.cursor->first;
      if (next >= lane.cursor->second) {
        lane.cursor.reset();
        break;
      }
      if (!g.acked.test(next)) {
        block = next;
        return Pick::Fresh;
      }
      // The receiver holds it already: its bytes were claimed for nothing.
      g.claimed_bytes.fetch_sub(g.block_bytes(next), std::memory_order_relaxed);
      advance_cursor(lane);
    }
    // The credit is an offset in the file, so the bytes the receiver held before the
    // Accept count on the claimed side as well.
    const uint64_t credit = g.credit.load(std::memory_order_acquire);
    const uint64_t claimed = g.claimed_bytes.load(std::memory_order_relaxed) +
                             g.skipped_bytes.load(std::memory_order_acquire);
    // Asks for room for a full chunk before taking one, because its real size is known only
    // afterwards and a taken chunk is not handed back.
    if (claimed + CHUNK_BLOCKS * g.block_size > credit) {
      set_blocked(lane);
      return Pick::Stop;
    }
    NextChunk chunk = lane.chunks->next_chunk();
    switch (chunk.kind) {
      case NextChunk::Kind::Chunk: {
        const uint64_t first = chunk.first_block;
        const uint64_t end = first + chunk.block_count;
        const uint64_t end_byte = std::min(end * g.block_size, g.payload_size);
        const uint64_t first_byte = first * g.block_size;
        // Claims the chunk's real bytes, cut at the payload's end: with 1000-byte blocks and a
        // payload of 3500, a chunk of blocks 2 and 3 claims 1500.
        g.claimed_bytes.fetch_add(end_byte > first_byte ? end_byte - first_byte : 0, std::memory_order_relaxed);
        lane.cursor.emplace(first, end);
        lane.chunk_backoff_ns = kChunkBackoffNs;
        continue;
      }
      case NextChunk::Kind::NotReady:
        // Not marked as blocked: send_batch_settle sees the flag and retries after a short
        // backoff, as no credit raise would announce the chunk.
        lane.pending_chunk = true;
        return Pick::Stop;
      case NextChunk::Kind::Finished:
        g.all_handed.store(true, std::memory_order_release);
        // Keeps the lane from asking the finished stream again each turn; a block to resend lifts
        // the mark.
        set_blocked(lane);
        return Pick::Stop;
      case NextChunk::Kind::Failed:
        return std::move(*chunk.error);
    }
  }
}

}  // namespace

// Passing 0 as now_ns leaves start_ns at 0, which send_turn_begin takes as the sign to start this
// lane's clocks when it first sees the Accept.
SendLane::SendLane(uint64_t index, std::shared_ptr<SendLaneGroup> g, Conn c,
                   std::unique_ptr<ChunkStream> chunk_stream, const SendLaneSettings& settings,
                   uint64_t lanes, uint64_t now_ns)
    : conn(std::move(c)),
      controller(falcon_config_per_lane(settings.controller, lanes), settings.rate_cap),
      group(std::move(g)),
      lane_index(index),
      chunks(std::move(chunk_stream)),
      gso_limit(settings.gso_limit),
      gso_in_use(settings.gso_limit),
      start_ns(now_ns),
      next_send_ns(now_ns),
      fixed(settings.fixed),
      silence_ns(settings.silence_ns) {
  rec.last_ack_ns = now_ns;
  rec.last_acked_ns = now_ns;
}

// Divides the send's rates evenly, so that the lanes together keep to the configured totals: a
// max_rate of 100 over 4 lanes is 25 for each. A lane count of 0 is taken as 1 to avoid dividing
// by zero.
FalconConfig falcon_config_per_lane(FalconConfig c, uint64_t lanes) {
  const double n = static_cast<double>(lanes == 0 ? 1 : lanes);
  if (c.expect_rate) *c.expect_rate /= n;
  c.max_rate /= n;
  c.min_rate /= n;
  c.start_rate /= n;
  c.lanes = lanes == 0 ? 1 : lanes;
  return c;
}

std::optional<FalconAck> falcon_ack_for(std::optional<uint32_t>& last_recv_clock,
                                        const LossRecovery& rec, const AckApplied& applied,
                                        const AckFields& f, uint64_t now_ns) {
  // The 32-bit microsecond clock wraps after about 71 minutes, so order is judged by the signed
  // difference: from 0xFFFFFFF0 to 0x10 is 32 forward, not a step back. Equal clocks pass.
  if (last_recv_clock && static_cast<int32_t>(f.recv_clock_us - *last_recv_clock) < 0) {
    return std::nullopt;
  }
  last_recv_clock = f.recv_clock_us;
  FalconAck ack;
  ack.now_ns = now_ns;
  ack.srtt_ns = rec.rtt_valid ? rec.srtt_ns : kRttBeforeSampleNs;
  ack.min_rtt_ns = rec.rtt_valid ? rec.min_rtt_ns : kRttBeforeSampleNs;
  ack.largest_sent_ns = applied.largest_sent_ns;
  ack.newly_acked = applied.newly_acked;
  ack.newly_lost = applied.newly_lost;
  ack.recv_clock_us = f.recv_clock_us;
  ack.bytes_received = f.bytes_received;
  ack.min_clock_offset_us = f.min_clock_offset_us;
  ack.data_packets = f.data_packets;
  return ack;
}

// Returns how many packets one offloaded send may carry, the smallest of three limits and at least
// 1. For 1200-byte blocks, 65000 / 1248 gives 52, so a limit of 64 from both settings and socket
// still yields 52.
uint64_t gso_in_use_for(uint64_t gso_limit, uint64_t block_size, uint64_t socket_gso_segments) {
  if (gso_limit == 0) return 1;
  const uint64_t fit = std::max<uint64_t>(kGsoBytes / (block_size + kDataPacketOverhead), 1);
  return std::min({fit, gso_limit, std::max<uint64_t>(socket_gso_segments, 1)});
}

// About 250 microseconds' worth of packets at the pacing rate, rounded up. At 125,000,000 bytes
// per second and 1200-byte blocks, 31250 / 1276 is 24.5, so 25 packets unless batch_max is lower.
uint64_t batch_packets(double pacing_rate, uint64_t block_size, uint64_t batch_max) {
  const double n = std::ceil(pacing_rate * 0.00025 / static_cast<double>(block_size + kDataWireOverhead));
  const uint64_t top = std::max<uint64_t>(batch_max, 1);
  // Written as a negation so that NaN as well as a rate of zero gives one packet; converting NaN
  // to an integer would be undefined.
  if (!(n >= 1)) return 1;
  return n >= static_cast<double>(top) ? top : static_cast<uint64_t>(n);
}

// Twice the bandwidth-delay product plus 96000 bytes. At 12,500,000 bytes per second an RTT of 40
// ms gives 1,096,000 bytes; at 1 ms the short-RTT term adds 187,500 and the window is 308,500.
uint64_t send_window(const LossRecovery& rec, double btl_bw, double pacing_rate) {
  const double rate = std::max(btl_bw, pacing_rate);
  const uint64_t r = std::max(rec.rtt_valid ? rec.min_rtt_ns : rec.srtt_ns, kMinWindowRttNs);
  double cwnd = 2 * rate * static_cast<double>(r) / 1e9 + 96000;
  // Below 2 ms the product is too small to cover the batching and the acknowledgement
  // delay of the receiver.
  if (r < kShortRttNs) cwnd += 0.015 * rate;
  return static_cast<uint64_t>(cwnd);
}

// Writes the header and the fields and returns the gap where the block bytes go, leaving room for
// the tag behind it. The packet therefore has to be exactly the block's length plus
// kDataPacketOverhead.
std::span<uint8_t> data_packet_begin(std::span<uint8_t> packet, uint32_t conn_id, uint64_t pn,
                                     uint32_t send_clock_us, uint64_t block) {
  header_encode(PacketType::Data, 1, conn_id, pn, packet);
  uint8_t* fields = packet.data() + kHeaderLen;
  store_be32(fields, 0);
  store_be32(fields + 4, send_clock_us);
  store_be64(fields + 8, block);
  return packet.subspan(kHeaderLen + kDataFieldsLen, packet.size() - kDataPacketOverhead);
}

// Handles one datagram; only a Control packet can yield a message for the caller. Packets that
// fail to open are counted and reach neither the duplicate filter nor the silence timer, so they
// cannot shift the window or keep a dead connection alive.
std::optional<Msg> send_lane_intake(SendLane& lane, std::span<uint8_t> datagram, uint64_t now_ns) {
  Conn& conn = lane.conn;
  Result<OpenedPacket> opened = conn_open_packet(conn, datagram);
  if (!opened.ok()) {
    ++conn.rejected;
    return std::nullopt;
  }
  const OpenedPacket& packet = *opened;
  // A copy the network made, or one so old that it no longer means anything.
  if (!note_received(lane, packet.pn)) return std::nullopt;
  conn.last_recv_ns = now_ns;
  if (packet.type == PacketType::Control) return ctrl_take(conn, packet.payload, lane.peer_error);
  if (packet.type == PacketType::Ack) take_ack(lane, packet.payload, now_ns);
  return std::nullopt;
}

// Checks for the end of the send before any timer runs, with a report from the receiver ahead of
// the lane's own failure. A stop asked for by the group ends the lane as Done rather than as an
// error, since the failure itself is kept in the group.
Result<TurnEnd> send_turn_begin(SendLane& lane, uint64_t now_ns) {
  SendLaneGroup& g = *lane.group;
  LossRecovery& rec = lane.rec;
  Conn& conn = lane.conn;
  const uint64_t now = now_ns;
  // The receiver's report or a handler's failure; the end of the send.
  if (lane.peer_error) return *lane.peer_error;
  if (lane.failure) return *lane.failure;
  if (g.failure.stop_requested()) return TurnEnd::Done;
  const bool accepted = g.accepted.load(std::memory_order_acquire);
  // A lane other than lane 0 starts its clocks when it first sees the Accept.
  if (accepted && lane.start_ns == 0) {
    lane.start_ns = now;
    lane.next_send_ns = now;
    rec.last_ack_ns = now;
    rec.last_acked_ns = now;
  }
  // Timers.
  if (rec.inflight_bytes > 0) {
    // Runs before the loss check and before any packet is picked, so that blocks found missing can
    // go out in this same turn.
    if (const std::optional<uint64_t> pto = pto_deadline(rec); pto && now >= *pto) on_pto(rec, g, now);
    if (rec.largest_acked) lane.controller.add_lost(detect_losses(rec, g, now));
  }
  // Keepalive.
  if (now >= conn.last_send_ns + kKeepaliveNs) conn.ack_pending = true;
  // Silence.
  if (now > conn.last_recv_ns && now - conn.last_recv_ns > lane.silence_ns) {
    return Error::msg("no packets from the other side for 30 s; the path or the receiver is gone");
  }
  // Applies to a fixed rate, and only with data in flight: an idle lane has no acknowledgement to
  // wait for.
  if (lane.fixed && accepted && rec.inflight_bytes > 0 && now > rec.last_acked_ns &&
      now - rec.last_acked_ns > kFixedNoAckNs) {
    return Error::msg("fixed rate: no ACK for 10 s, stopping (the path cannot carry this rate?)");
  }
  if (rec.rtt_valid) conn.rto = std::max(2 * rec.srtt_ns, kCtrlMinRtoNs);
  return TurnEnd::Continue;
}

// Control packets take numbers from the same sequence as data, so they are recorded too, with no
// block and a size of 0: they take no room in the window and leave nothing to resend.
void send_turn_control_sent(SendLane& lane, uint64_t now_ns) {
  for (const uint64_t pn : lane.sent_pns) {
    record_sent(lane.rec, pn, SentPacket{kNoBlock, now_ns, 0, SentState::Control});
  }
}

// For an empty payload this holds as soon as the Accept is in, since the block count is 0.
bool send_all_acked(const SendLane& lane) {
  const SendLaneGroup& g = *lane.group;
  return g.accepted.load(std::memory_order_acquire) && g.acked_blocks.load(std::memory_order_acquire) >= g.block_count;
}

void send_turn_unblock(SendLane& lane) {
  LossRecovery& rec = lane.rec;
  // Resends are let through without new credit, because their bytes were claimed when they first
  // went out.
  if (rec.blocked &&
      (!rec.retransmit_queue.empty() || lane.group->credit.load(std::memory_order_acquire) > lane.blocked_credit)) {
    rec.blocked = false;
  }
}

bool send_possible(const SendLane& lane) {
  const SendLaneGroup& g = *lane.group;
  return g.accepted.load(std::memory_order_acquire) &&
         g.acked_blocks.load(std::memory_order_acquire) < g.block_count && !lane.rec.blocked;
}

// Packs sealed packets back to back into the lane's send buffer until the batch size, the window,
// the credit or the chunk supply ends it. An empty batch is a normal result; send_batch_settle
// works out what it means.
Result<SendBatch> send_batch_fill(SendLane& lane, uint64_t now_ns) {
  SendLaneGroup& g = *lane.group;
  LossRecovery& rec = lane.rec;
  Conn& conn = lane.conn;
  const uint64_t block_size = g.block_size;
  const uint64_t now = now_ns;
  SendBatch batch;
  batch.rate = lane.controller.pacing_rate();
  const uint64_t n = batch_packets(batch.rate, block_size, lane.batch_max);
  const uint64_t cwnd = send_window(rec, lane.controller.btl_bw(), batch.rate);
  const uint32_t send_clock_us = static_cast<uint32_t>(now / 1000);
  // Cleared for each batch, or an earlier shortage would make send_batch_settle back off again.
  lane.pending_chunk = false;
  while (batch.packets < n) {
    uint64_t block = 0;
    TL_ASSIGN(const Pick pick, pick_block(lane, block));
    if (pick == Pick::Stop) break;
    const uint64_t len = g.block_bytes(block);
    const uint64_t wire = len + kDataWireOverhead;
    // A packet beyond the window goes out only by spending a probe. The block was merely looked at
    // by pick_block, so stopping here loses nothing and the next batch picks it again.
    if (rec.inflight_bytes + wire > cwnd) {
      if (rec.probes == 0) {
        batch.window_full = true;
        break;
      }
      --rec.probes;
    }
    const bool resend = pick == Pick::Resend;
    const std::span<uint8_t> packet(lane.send_buffer.data() + batch.bytes, len + kDataPacketOverhead);
    // A resend takes a new number as well, so an ACK tells which copy of the block arrived.
    const uint64_t pn = conn.next_pn++;
    const std::span<uint8_t> bytes = data_packet_begin(packet, conn.conn_id, pn, send_clock_us, block);
    const uint64_t offset = block * block_size;
    // A resent block may come from a chunk the lane has moved on from, so it is read from disk,
    // while a fresh one comes from the chunk in hand.
    TL_TRY(resend ? lane.chunks->read_from_disk(offset, bytes) : lane.chunks->read_in_hand(offset, bytes));
    // Taken only once read: the last block hands out the payload, and lane 0 may then
    // finish the source.
    if (resend) {
      rec.retransmit_queue.pop();
      rec.queued.clear(block);
    } else {
      advance_cursor(lane);
    }
    // Sealing comes after the read, as it works on the finished packet in the buffer.
    conn.seal_keys.seal(pn, packet);
    record_sent(rec, pn, SentPacket{block, now, static_cast<uint32_t>(wire), SentState::InFlight});
    rec.inflight_bytes += wire;
    ++lane.sent;
    if (resend) ++lane.retransmitted;
    batch.wire_bytes += wire;
    batch.bytes += packet.size();
    ++batch.packets;
    // The payload's last block: a shorter datagram may only end an offloaded run.
    if (len < block_size) break;
  }
  return batch;
}

void send_batch_settle(SendLane& lane, const SendBatch& batch, uint64_t now_ns) {
  if (batch.packets > 0) {
    lane.wire_bytes += batch.wire_bytes;
    if (batch.rate > 0) {
      // Advances from the previous due time and not from now, so small delays are made up. A batch
      // of 12,760 wire bytes at 125,000,000 bytes per second moves the clock by 102,080 ns.
      lane.next_send_ns += static_cast<uint64_t>(static_cast<double>(batch.wire_bytes) * 1e9 / batch.rate);
    }
  }
  if (lane.pending_chunk) {
    lane.controller.set_limited();
    // The backoff is for batches with no packets at all; after a partial batch the pacing clock
    // alone sets the next try.
    if (batch.packets == 0) {
      lane.next_send_ns = now_ns + lane.chunk_backoff_ns;
      lane.chunk_backoff_ns = std::min(2 * lane.chunk_backoff_ns, kMaxChunkBackoffNs);
    }
  }
  // Nothing fitted the window, so sending is paused; without the mark send_wait_deadline would
  // keep waking the lane at its pacing time.
  if (batch.window_full && batch.packets == 0) {
    set_blocked(lane);
    lane.next_send_ns = std::max(lane.next_send_ns, now_ns);
  }
}

// Limits how much lateness a lane may make up, or a long pause would be followed by one large
// burst. The part given up is added to pacing_lag_ns, which has to happen before next_send_ns is
// moved; kPacingKeepNs of the debt remains.
void send_pacing_catch_up(SendLane& lane, uint64_t now_ns) {
  if (lane.next_send_ns + kPacingDebtNs < now_ns) {
    lane.pacing_lag_ns += now_ns - kPacingKeepNs - lane.next_send_ns;
    lane.next_send_ns = now_ns - kPacingKeepNs;
    lane.controller.set_limited();
  }
}

// Also keeps the blocked-time account: a stretch opens at the first publish that finds the lane
// blocked and is added to blocked_ns at the first that finds it free.
void send_publish(SendLane& lane, uint64_t now_ns) {
  if (lane.rec.blocked) {
    lane.controller.set_limited();
    if (!lane.blocked_since) lane.blocked_since = now_ns;
  } else if (lane.blocked_since) {
    if (now_ns > *lane.blocked_since) lane.blocked_ns += now_ns - *lane.blocked_since;
    lane.blocked_since.reset();
  }
  // Running totals are stored, not added, so publishing twice counts nothing twice.
  SendLaneStats& s = lane.group->lane_stats[lane.lane_index];
  s.pacing_rate.store(lane.controller.pacing_rate(), std::memory_order_relaxed);
  s.btl_bw.store(lane.controller.btl_bw(), std::memory_order_relaxed);
  s.inflight.store(lane.rec.inflight_bytes, std::memory_order_relaxed);
  s.sent.store(lane.sent, std::memory_order_relaxed);
  s.retransmitted.store(lane.retransmitted, std::memory_order_relaxed);
  s.lost.store(lane.rec.lost, std::memory_order_relaxed);
}

// The earliest of the events that can give this lane work, with kSendMaxWaitNs as the ceiling. The
// result may lie in the past, which means not to wait.
uint64_t send_wait_deadline(const SendLane& lane, uint64_t now_ns, bool hash_due) {
  if (hash_due) return now_ns;
  uint64_t deadline = now_ns + kSendMaxWaitNs;
  // The pacing time counts only while the lane can send; for a blocked or finished lane it would
  // soon lie in the past and the loop would spin.
  if (send_possible(lane)) deadline = std::min(deadline, lane.next_send_ns);
  if (lane.rec.inflight_bytes > 0) {
    if (const std::optional<uint64_t> pto = pto_deadline(lane.rec)) deadline = std::min(deadline, *pto);
  }
  if (lane.conn.in_flight) deadline = std::min(deadline, lane.conn.sent_at + lane.conn.rto);
  return deadline;
}

Status fixed_loss_check(SendLane& lane, uint64_t now_ns) {
  if (!lane.fixed || !lane.group->accepted.load(std::memory_order_acquire)) return {};
  if (now_ns < lane.loss_window_ns + kFixedLossWindowNs) return {};
  const uint64_t sent = lane.sent - lane.loss_window_sent;
  const uint64_t lost = lane.rec.lost - lane.loss_window_lost;
  // The window restarts before the verdict, so a stretch with too few packets is not carried into
  // the next one.
  lane.loss_window_ns = now_ns;
  lane.loss_window_sent = lane.sent;
  lane.loss_window_lost = lane.rec.lost;
  // Strictly more than half has to be lost: given enough packets, 500 lost of 1000 passes and 501
  // fails, reported as 50%.
  if (sent < kFixedLossMinPackets || 2 * lost <= sent) return {};
  return Error::msg("fixed rate: " + std::to_string(lost * 100 / sent) +
                    "% of packets were lost in the last 5 s; the path cannot carry " +
                    format_bit_rate(total_pacing_rate(*lane.group)) +
                    ". Use a lower --max-rate or --policy auto");
}

LaneOutcome lane_outcome(const SendLane& lane) {
  LaneOutcome out;
  out.min_rtt_seen = lane.rec.min_rtt_seen;
  out.sent = lane.sent;
  out.retransmitted = lane.retransmitted;
  out.lost = lane.rec.lost;
  out.spurious = lane.rec.spurious;
  out.wire_bytes = lane.wire_bytes;
  out.rtt_sum_ns = lane.rec.rtt_sum_ns;
  out.rtt_samples = lane.rec.rtt_samples;
  out.pacing_lag_ns = lane.pacing_lag_ns;
  out.blocked_ns = lane.blocked_ns;
  out.send_drops = lane.conn.socket.send_drops;
  // Slope and delay cuts are reported as one figure, loss cuts apart from them.
  out.cuts = lane.controller.cuts_slope() + lane.controller.cuts_delay();
  out.loss_cuts = lane.controller.cuts_loss();
  return out;
}

}  // namespace tarlume
