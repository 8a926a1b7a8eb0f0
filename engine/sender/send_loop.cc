/*
 * Drives one lane through repeated turns until a step fails or reports Done. A turn drains the
 * socket into the lane's state, does the timed and control work, sends paced batches when the lane
 * may send, publishes its figures and sleeps until the next deadline. The SendContext pointer is
 * what tells lane 0 from the rest: where it is null, the conversation, hash, progress and finish
 * steps are skipped.
 */
#include "engine/sender/send_loop.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace tarlume {

// The loss window starts at 0, not at `now`: its first check only restarts it.
void send_lane_start(SendLane& lane, RecvPool& pool, uint64_t /*now_ns*/) {
  SendLaneGroup& g = *lane.group;
  if (lane.lane_index != 0) {
    // A wildcard address is fine here: Linux delivers a datagram sent to it locally.
    if (Result<SockAddr> local = udp_local_addr(lane.conn.socket); local.ok()) {
      const std::lock_guard lock(g.wake_mutex);
      g.wake_addrs.push_back(*local);
    }
    // Its clocks start when it first sees the Accept.
    lane.start_ns = 0;
  }
  lane.gso_in_use = gso_in_use_for(lane.gso_limit, g.block_size, lane.conn.socket.gso_segments);
  // Without offload of at least two segments the batch still holds kSendBatchNoGso packets, which
  // then leave through udp_send_batch. By the header's formula a block of 1,452 bytes gives 65,000
  // div 1,500 = 43 segments if both limits allow it, so the buffer below takes 43 * 1,500 = 64,500
  // bytes.
  lane.batch_max = lane.gso_in_use >= 2 ? lane.gso_in_use : kSendBatchNoGso;
  pool = udp_recv_pool(lane.conn.socket.gro_segments, std::max<uint64_t>(lane.conn.datagram_size, 1500));
  lane.send_buffer.assign(lane.batch_max * (g.block_size + kDataPacketOverhead), 0);
  // So that reading an acknowledgement and the control channel's numbers never grow
  // them while sending.
  lane.ack.ranges.reserve(kAckMaxRanges);
  lane.sent_pns.reserve(4);
}

void send_intake(SendLane& lane, SendContext* ctx, std::span<uint8_t> datagram, uint64_t now_ns) {
  std::optional<Msg> msg = send_lane_intake(lane, datagram, now_ns);
  // Only lane 0 carries the conversation; a stray message elsewhere is no one's.
  if (msg && ctx != nullptr) send_on_msg(lane, *ctx, *msg, now_ns);
}

Result<TurnEnd> send_turn_work(SendLane& lane, SendContext* ctx, uint64_t now_ns) {
  TL_ASSIGN(const TurnEnd begun, send_turn_begin(lane, now_ns));
  if (begun == TurnEnd::Done) return TurnEnd::Done;
  if (ctx != nullptr && source_hash_due(lane, *ctx)) TL_TRY(source_hash_step(lane, *ctx));
  // The vector is reused, so numbers left from the previous turn would be recorded as in flight a
  // second time.
  lane.sent_pns.clear();
  TL_TRY(ctrl_send_pending(lane.conn, now_ns, lane.sent_pns));
  send_turn_control_sent(lane, now_ns);
  const bool ended = ctx != nullptr ? send_finish_check(lane, *ctx, now_ns) : send_all_acked(lane);
  if (ended) return TurnEnd::Done;
  send_turn_unblock(lane);
  return TurnEnd::Continue;
}

Status send_batches(SendLane& lane, uint64_t now_ns, const WaitClock& clock) {
  Conn& conn = lane.conn;
  const uint64_t segment = lane.group->block_size + kDataPacketOverhead;
  uint64_t now = now_ns;
  for (int batch = 0; batch < kBatchesPerTurn && !lane.rec.blocked; ++batch) {
    now = clock.now_ns();
    if (now < lane.next_send_ns) break;
    TL_ASSIGN(const SendBatch built, send_batch_fill(lane, now));
    if (built.packets > 0) {
      const std::span<const uint8_t> out(lane.send_buffer.data(), built.bytes);
      TL_TRY(lane.gso_in_use >= 2 ? udp_send(conn.socket, conn.peer, out, true, segment)
                                  : udp_send_batch(conn.socket, conn.peer, out, segment));
      conn.last_send_ns = clock.now_ns();
    }
    // Runs for an empty batch too: settling moves the next send time or marks the lane blocked,
    // which is what ends this loop early.
    send_batch_settle(lane, built, now);
  }
  send_pacing_catch_up(lane, now);
  return {};
}

Status send_lane_loop(SendLane& lane, SendContext* ctx, const WaitClock& clock) {
  RecvPool pool;
  send_lane_start(lane, pool, clock.now_ns());
  for (;;) {
    const uint64_t now = clock.now_ns();
    // What arrived.
    TL_TRY(udp_recv(lane.conn.socket, pool));
    for_each_datagram(pool, [&](std::span<uint8_t> datagram) { send_intake(lane, ctx, datagram, now); });
    TL_ASSIGN(const TurnEnd end, send_turn_work(lane, ctx, now));
    if (end == TurnEnd::Done) return {};
    if (send_possible(lane)) TL_TRY(send_batches(lane, now, clock));
    send_publish(lane, now);
    if (ctx != nullptr && lane.group->accepted.load(std::memory_order_acquire)) {
      send_progress_step(lane, *ctx, now);
    }
    // The wait.
    const bool hash_due = ctx != nullptr && source_hash_due(lane, *ctx);
    // Read again because the sends took time; a wait measured from the turn's `now` would run past
    // the deadline.
    const uint64_t fresh = clock.now_ns();
    const uint64_t deadline = send_wait_deadline(lane, fresh, hash_due);
    // A wait of 15 us or less is skipped and the next turn starts at once. The result is dropped
    // since the next turn reads the socket either way.
    if (deadline > fresh + kSendMinWaitNs) (void)udp_wait_readable(lane.conn.socket, deadline - fresh);
    TL_TRY(fixed_loss_check(lane, now));
  }
}

}  // namespace tarlume
