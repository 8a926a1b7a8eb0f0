/*
 * Takes a lane's datagrams from the socket's bytes to blocks in the sink, and does the lane's work
 * between passes. A datagram is opened, judged by data_fate, recorded for acknowledgement and only
 * then written, so whatever data_fate turns away stays unacknowledged. Each lane counts its
 * written blocks privately until lane_settle adds them to the shared LaneGroup, where the lanes
 * learn that the data is complete. Failures while handling a datagram are parked in pending_error
 * and end the lane at its next housekeeping, not in the middle of a batch.
 */
#include "engine/receiver/receiver_lane.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "base/trace.h"
#include "engine/net/handshake.h"
#include "proto/peer_error.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

// reserved, sender clock, block number ahead of the block bytes.
constexpr size_t kDataFieldsLen = 16;
constexpr uint64_t kLane0WaitNs = 50'000'000;
constexpr uint64_t kLaneWaitNs = 20'000'000;
// Counted from the last acknowledgement: lane_wait shortens its wait to this while received
// packets are still unacknowledged.
constexpr uint64_t kAckDelayNs = 5'000'000;

bool lane_takes_data(const ReceiverLane& lane) {
  if (lane.index == 0) return lane.sink != nullptr;
  // The acquire load makes the block count and size stored before `accepting` was raised visible,
  // so the later loads of them can be relaxed.
  return lane.group->accepting.load(std::memory_order_acquire) && lane.writer != nullptr;
}

// Whether lanes 1 and up still expect file data, for the credit rule.
bool group_expects_data(const LaneGroup& g) {
  if (!g.accepting.load(std::memory_order_acquire)) return false;
  const uint64_t count = g.block_count.load(std::memory_order_relaxed);
  return count == kUnknownCount || g.blocks_here.load(std::memory_order_relaxed) < count;
}

// Whether a data block past the header checks is recorded. A block that a resend would
// bring again in better times is not (no offer or writer yet, beyond the window, a short
// block before the size is known): it stays unacknowledged so that it is resent.
enum class DataFate : uint8_t { Record, NotYet, BeyondWindow };

// The answer is Record for malformed blocks too: a resend would be just as bad, so they are
// acknowledged and handle_data drops them. The checks mirror those of handle_data and have to stay
// in step with them, since a block dropped there has already been acknowledged.
DataFate data_fate(const ReceiverLane& lane, std::span<const uint8_t> payload, const LaneBatch& batch) {
  if (!lane_takes_data(lane)) return DataFate::NotYet;
  if (payload.size() < kDataFieldsLen || load_be32(payload.data()) != 0) return DataFate::Record;
  const LaneGroup& g = *lane.group;
  const uint64_t block = load_be64(payload.data() + 8);
  const uint64_t count = g.block_count.load(std::memory_order_relaxed);
  if (count != kUnknownCount && block >= count) return DataFate::Record;
  uint64_t offset = 0;
  if (__builtin_mul_overflow(block, g.block_size, &offset)) return DataFate::Record;
  // Allows two windows past what the sink had written at the start of the batch: with a window of
  // 1 MiB and 10 MiB written, a block starting at 12 MiB is still taken and the next one is not.
  if (offset > 2 * g.credit.window() + batch.window_base) return DataFate::BeyondWindow;
  // Before the size is known a short block may be the last one: once the end-of-data
  // message tells its length, its resend is taken.
  const bool short_block = payload.size() - kDataFieldsLen < g.block_size;
  if (short_block && g.total_size.load(std::memory_order_relaxed) == kUnknownCount) return DataFate::NotYet;
  return DataFate::Record;
}

// Runs after the packet number is recorded, so each early return here drops data that counts as
// acknowledged.
void handle_data(ReceiverLane& lane, std::span<const uint8_t> payload, uint64_t datagram_len, const LaneBatch& batch) {
  if (payload.size() < kDataFieldsLen) return;
  // Noted before the reserved field and the block number are checked, so the sender's clock and
  // the data count also advance for blocks that are then dropped.
  ack_note_data(lane.ack, batch.clock_us, load_be32(payload.data() + 4), datagram_len);
  if (load_be32(payload.data()) != 0) return;
  LaneGroup& g = *lane.group;
  const uint64_t block = load_be64(payload.data() + 8);
  const uint64_t count = g.block_count.load(std::memory_order_relaxed);
  if (count != kUnknownCount && block >= count) return;
  // Beyond the window never comes here (data_fate), an overflowing offset does.
  uint64_t offset = 0;
  if (__builtin_mul_overflow(block, g.block_size, &offset)) {
    ++lane.conn.rejected;
    return;
  }
  const std::span<const uint8_t> bytes = payload.subspan(kDataFieldsLen);
  const uint64_t total = g.total_size.load(std::memory_order_relaxed);
  // Every block is full except the last: with blocks of 1000 and a total of 2500, block 2 starts
  // at 2000 and must hold 500 bytes. While the total is unknown only full blocks pass.
  const uint64_t expected =
      total == kUnknownCount ? g.block_size : std::min(g.block_size, total > offset ? total - offset : 0);
  if (bytes.size() != expected) {
    ++lane.conn.rejected;
    return;
  }
  // Claims the block before writing it, so a copy that comes later, on this lane or another, is
  // counted as a duplicate and not written again.
  if (!g.bitmap.set(block)) {
    ++lane.duplicate_blocks;
    return;
  }
  // The sink or writer is present here because data_fate turned the packet away without it. Lane 0
  // writes directly; the other lanes queue, which is why their writer needs a flush at the end.
  Status written = lane.index == 0 ? lane.sink->write_at(offset, bytes)
                                   : lane.writer->sink_queue_write(offset, bytes);
  if (!written.ok()) {
    lane.pending_error = std::move(written).error();
    return;
  }
  ++lane.blocks_written;
  lane.bytes_written += bytes.size();
}

// A control packet's message, unless it was a peer's report, which ends the lane.
std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Measures the whole pass, handling included, not just the socket reads. A pass of 25 ms adds one
// stall and 25 to stall_ms; one of exactly 20 ms adds nothing.
void note_stall(ReceiverLane& lane, const LanePass& pass) {
  const uint64_t took = pass.now_ns > pass.start_ns ? pass.now_ns - pass.start_ns : 0;
  if (took <= kStallNs) return;
  const double ms = static_cast<double>(took) / 1e6;
  ++lane.stalls;
  lane.stall_ms += ms;
  if (!debug_enabled()) return;
  debug_line("lane " + std::to_string(lane.index) + " stall: " + one_decimal(ms) + " ms (recv " +
             one_decimal(static_cast<double>(pass.recv_ns) / 1e6) + " ms, " +
             std::to_string(pass.datagrams) + " packets in " + std::to_string(pass.buffers) +
             " messages, " + std::to_string(lane.ranges.size()) + " ack ranges)");
}

// Moves the lane's thread away from busy CPUs, at most once per kCpuCheckNs. Lane 0 samples for
// everybody and publishes the list in cpu_table; the others only read it, and a mix of old and new
// entries merely affects the placement.
void place_cpu(ReceiverLane& lane, uint64_t now_ns) {
  if (!lane.cpu || now_ns < lane.next_cpu_check_ns) return;
  LaneGroup& g = *lane.group;
  const uint64_t lanes = g.lane_count();
  if (lane.index == 0) {
    const std::vector<uint32_t> busy = busy_cpus(lane.cpu_sample, lanes);
    for (size_t k = 0; k < g.cpu_table.size(); ++k) {
      // Unused entries are reset so that old choices do not linger: with four lanes and busy CPUs
      // 3 and 5 the table becomes 3, 5, -1, -1.
      g.cpu_table[k].store(k < busy.size() ? static_cast<int32_t>(busy[k]) : -1,
                           std::memory_order_relaxed);
    }
  }
  std::vector<uint32_t> busy;
  for (const auto& entry : g.cpu_table) {
    const int32_t cpu = entry.load(std::memory_order_relaxed);
    if (cpu >= 0) busy.push_back(static_cast<uint32_t>(cpu));
  }
  avoid_cpus(*lane.cpu, busy, lanes);
  lane.next_cpu_check_ns = now_ns + kCpuCheckNs;
}

}  // namespace

LaneGroup::LaneGroup(uint64_t lanes, uint64_t block, std::shared_ptr<const std::atomic<uint64_t>> drain_rate)
    : cpu_table(lanes), block_size(block), credit(block, lanes, std::move(drain_rate)) {
  // Zero would name a real CPU, so the entries must start at -1 to mean that none is busy.
  for (auto& entry : cpu_table) entry.store(-1, std::memory_order_relaxed);
}

ReceiverLane receiver_lane_new(uint64_t index, std::shared_ptr<LaneGroup> group, Conn conn,
                               std::optional<Receiver<LaneWriterHandoff>> writer_channel,
                               uint64_t now_ns) {
  ReceiverLane lane(std::move(conn));
  lane.index = index;
  lane.group = std::move(group);
  lane.writer_channel = std::move(writer_channel);
  lane.ack.largest_at_ns = now_ns;
  lane.ack.last_ack_ns = now_ns;
  return lane;
}

LaneStats lane_stats(const ReceiverLane& lane) {
  return LaneStats{lane.packets,       lane.duplicates,    lane.duplicate_blocks, lane.conn.rejected,
                   lane.ack.acks_sent, lane.stalls,        lane.stall_ms};
}

uint64_t lane_written(const ReceiverLane& lane) {
  if (lane.index == 0) return lane.sink != nullptr ? lane.sink->held_bytes() : 0;
  return lane.written_counter ? lane.written_counter->load(std::memory_order_relaxed) : 0;
}

LaneBatch lane_batch(const ReceiverLane& lane, uint64_t now_ns) {
  // The microsecond clock wraps about every 71.6 minutes: at 5000 s it reads 705032704, not
  // 5000000000. It is only good for differences over shorter times.
  return LaneBatch{now_ns, static_cast<uint32_t>(now_ns / 1000), lane_written(lane)};
}

void lane_take_writer(ReceiverLane& lane) {
  if (!lane.writer_channel) return;
  RecvResult<LaneWriterHandoff> got = lane.writer_channel->try_recv();
  // Nothing sent yet: the channel stays, and the next pass asks again.
  if (got.status == RecvStatus::Empty) return;
  if (got.ok()) {
    lane.writer = std::move(got.value->writer);
    lane.written_counter = std::move(got.value->written_counter);
  }
  // Reached with the writer installed or with the channel no longer able to deliver one; either
  // way later passes return at the first check.
  lane.writer_channel.reset();
}

std::optional<Msg> lane_handle_datagram(ReceiverLane& lane, std::span<uint8_t> datagram, const LaneBatch& batch) {
  Conn& conn = lane.conn;
  Result<OpenedPacket> opened = conn_open_packet(conn, datagram);
  if (!opened.ok()) {
    // A client that missed our hello answer asks again on this lane.
    if (conn.answering) (void)hello_reanswer(conn, datagram);
    ++conn.rejected;
    return std::nullopt;
  }
  const OpenedPacket& packet = *opened;
  if (packet.type == PacketType::Data) {
    // Has to come before record_packet, because a recorded number is acknowledged and the sender
    // would not send the block again.
    const DataFate fate = data_fate(lane, packet.payload, batch);
    if (fate != DataFate::Record) {
      // It still shows the sender is there.
      conn.last_recv_ns = batch.now_ns;
      if (fate == DataFate::BeyondWindow) ++conn.rejected;
      return std::nullopt;
    }
  }
  // A repeated number stops here, before it can touch the acknowledgement state, the block bitmap
  // or the control channel. It does not refresh last_recv_ns either, so repeats alone do not hold
  // off the silence limit.
  const Recorded recorded = record_packet(lane.ranges, packet.pn);
  if (!recorded.fresh) {
    ++lane.duplicates;
    return std::nullopt;
  }
  ++lane.packets;
  conn.last_recv_ns = batch.now_ns;
  ack_note_packet(lane.ack, recorded, batch.now_ns);
  if (packet.type == PacketType::Data) {
    handle_data(lane, packet.payload, datagram.size(), batch);
  } else if (packet.type == PacketType::Control) {
    return ctrl_take(lane.conn, packet.payload, lane.pending_error);
  }
  return std::nullopt;
}

Status lane_after_batch(ReceiverLane& lane, uint64_t now_ns) {
  // Below the threshold the acknowledgement is left to ack_due in lane_settle, once the pass is
  // over.
  if (lane.ack.data_since_ack < kAckEveryData) return {};
  return lane_send_ack(lane, lane_written(lane), now_ns);
}

Status lane_send_ack(ReceiverLane& lane, uint64_t written, uint64_t now_ns) {
  Conn& conn = lane.conn;
  return ack_write(lane.ranges, lane.ack, lane.group->credit, written, now_ns, conn.datagram_size,
                   [&](std::span<const uint8_t> payload) {
                     return conn_send_packet(conn, PacketType::Ack, payload, now_ns);
                   });
}

Housekeeping housekeeping_failed(Error error) { return Housekeeping{PassEnd::Failed, std::move(error), {}}; }

// The order matters: counts are published before any exit, so blocks written in the last pass are
// not lost to the group, and the lane's own error is reported in preference to the one another
// lane recorded.
std::optional<Housekeeping> lane_settle(ReceiverLane& lane, const LanePass& pass, bool expects_data) {
  LaneGroup& g = *lane.group;
  const uint64_t now = pass.now_ns;
  // What this lane wrote becomes the group's.
  if (lane.blocks_written != 0 || lane.bytes_written != 0) {
    g.bytes_here.fetch_add(lane.bytes_written, std::memory_order_relaxed);
    // Added after the bytes and with release order, so a lane that sees the new block count with
    // an acquire load also sees the bytes behind it.
    g.blocks_here.fetch_add(lane.blocks_written, std::memory_order_acq_rel);
    lane.blocks_written = 0;
    lane.bytes_written = 0;
  }
  // Its own failure, then another lane's.
  if (lane.pending_error) {
    Error e = std::move(*lane.pending_error);
    lane.pending_error.reset();
    return housekeeping_failed(std::move(e));
  }
  if (g.failure.stop_requested()) {
    if (std::optional<Error> first = g.failure.peek()) return housekeeping_failed(std::move(*first));
    // Stopped without a recorded failure, as when the session is over: the lane ends normally.
    return Housekeeping{PassEnd::Done, {}, {}};
  }
  note_stall(lane, pass);
  place_cpu(lane, now);
  const uint64_t written = lane_written(lane);
  bool credit_grew = false;
  if (expects_data) {
    credit_grew = ack_credit_grew(receive_credit_estimate(g.credit, written, now), lane.ack.last_max_data);
  }
  if (ack_due(lane.ack, credit_grew, now)) {
    if (Status s = lane_send_ack(lane, written, now); !s.ok()) return housekeeping_failed(std::move(s).error());
  }
  return std::nullopt;
}

Result<std::optional<uint64_t>> lane_keep_channel(ReceiverLane& lane, uint64_t now_ns, bool keepalive) {
  // Marks an acknowledgement as pending so that ctrl_send_pending has something to send on an
  // otherwise quiet channel.
  if (keepalive && now_ns >= lane.conn.last_send_ns + kKeepaliveNs) lane.conn.ack_pending = true;
  lane.sent_pns.clear();
  return ctrl_send_pending(lane.conn, now_ns, lane.sent_pns);
}

Housekeeping lane_wait(const ReceiverLane& lane, const LanePass& pass, std::optional<uint64_t> channel_due,
                       std::optional<uint64_t> wake_at) {
  const uint64_t now = pass.now_ns;
  if (now > lane.conn.last_recv_ns && now - lane.conn.last_recv_ns > lane.group->silence_ns) {
    return housekeeping_failed(Error::msg("no packets from the sender for 30 s"));
  }
  // More may already be waiting after a pass that received something, so no wait is set and the
  // next pass starts at once.
  if (pass.received) return Housekeeping{};
  // The earliest deadline wins. At 100 ms lane 1 starts with 120; unacknowledged packets and a
  // last acknowledgement at 98 make it 103, and a channel due at 110 leaves it there.
  uint64_t wake = now + (lane.index == 0 ? kLane0WaitNs : kLaneWaitNs);
  if (lane.ack.packets_since_ack > 0) wake = std::min(wake, lane.ack.last_ack_ns + kAckDelayNs);
  if (channel_due) wake = std::min(wake, *channel_due);
  if (wake_at) wake = std::min(wake, *wake_at);
  return Housekeeping{PassEnd::Again, {}, wake};
}

Housekeeping lane_housekeeping(ReceiverLane& lane, const LanePass& pass) {
  LaneGroup& g = *lane.group;
  const uint64_t now = pass.now_ns;
  if (std::optional<Housekeeping> end = lane_settle(lane, pass, group_expects_data(g))) return std::move(*end);
  // The end of the data: every block is here.
  if (g.accepting.load(std::memory_order_acquire)) {
    const uint64_t count = g.block_count.load(std::memory_order_relaxed);
    // lane_settle has just published this lane's blocks, so the lane that wrote the last one
    // notices in the same pass. A count of zero is complete at once.
    if (count != kUnknownCount && g.blocks_here.load(std::memory_order_acquire) >= count) {
      // The lane does not run again after this, so packets still waiting are acknowledged now.
      if (lane.ack.packets_since_ack > 0) {
        if (Status s = lane_send_ack(lane, lane_written(lane), now); !s.ok()) {
          return housekeeping_failed(std::move(s).error());
        }
      }
      // Taken out of the lane so that the writer is flushed once and destroyed on leaving this
      // block, on failure too.
      if (std::unique_ptr<SinkWriter> writer = std::move(lane.writer)) {
        if (Status s = writer->flush(); !s.ok()) return housekeeping_failed(std::move(s).error());
      }
      return Housekeeping{PassEnd::Done, {}, {}};
    }
  }
  Result<std::optional<uint64_t>> due = lane_keep_channel(lane, now, true);
  if (!due.ok()) return housekeeping_failed(std::move(due).error());
  return lane_wait(lane, pass, *due, std::nullopt);
}

}  // namespace tarlume
