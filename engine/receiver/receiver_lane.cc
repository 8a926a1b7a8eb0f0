#include "engine/receiver/receiver_lane.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/trace.h"
#include "engine/net/handshake.h"
#include "engine/receiver/receive_control.h"
#include "proto/peer_error.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

// reserved, sender clock, block number ahead of the block bytes.
constexpr size_t kDataFieldsLen = 16;
constexpr uint64_t kLane0WaitNs = 50'000'000;
constexpr uint64_t kLaneWaitNs = 20'000'000;
constexpr uint64_t kAckDelayNs = 5'000'000;


// The wildcard address a lane may be bound to reaches it as loopback.
SockAddr reachable(const SockAddr& local) {
  if (local.is_ipv4()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(local.sa());
    if (in->sin_addr.s_addr != htonl(INADDR_ANY)) return local;
    return SockAddr::parse("127.0.0.1:0")->with_port(local.port());
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(local.sa());
  if (!IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return local;
  return SockAddr::parse("[::1]:0")->with_port(local.port());
}

bool lane_takes_data(const ReceiverLane& lane, const ReceiveState* state) {
  if (lane.index == 0) return state != nullptr && state->phase != ReceivePhase::Idle && state->sink;
  return lane.group->accepting.load(std::memory_order_acquire) && lane.writer != nullptr;
}

// Whether a lane still expects file data, for the credit rule.
bool lane_expects_data(const ReceiverLane& lane, const ReceiveState* state) {
  if (lane.index == 0) return state != nullptr && state->phase == ReceivePhase::Receiving;
  const LaneGroup& g = *lane.group;
  if (!g.accepting.load(std::memory_order_acquire)) return false;
  const uint64_t count = g.block_count.load(std::memory_order_relaxed);
  return count == kUnknownCount || g.blocks_here.load(std::memory_order_relaxed) < count;
}

Status send_ack(ReceiverLane& lane, uint64_t written, uint64_t now_ns) {
  Conn& conn = lane.conn;
  return ack_write(lane.ranges, lane.ack, lane.group->credit, written, now_ns, conn.datagram_size,
                   [&](std::span<const uint8_t> payload) {
                     return conn_send_packet(conn, PacketType::Ack, payload, now_ns);
                   });
}

// Whether a data block past the header checks is recorded. A block that a resend would
// bring again in better times is not (no offer or writer yet, beyond the window, a short
// block before the size is known): it stays unacknowledged so that it is resent.
enum class DataFate : uint8_t { Record, NotYet, BeyondWindow };

DataFate data_fate(const ReceiverLane& lane, const ReceiveState* state, std::span<const uint8_t> payload,
                   const LaneBatch& batch) {
  if (!lane_takes_data(lane, state)) return DataFate::NotYet;
  if (payload.size() < kDataFieldsLen || load_be32(payload.data()) != 0) return DataFate::Record;
  const LaneGroup& g = *lane.group;
  const uint64_t block = load_be64(payload.data() + 8);
  const uint64_t count = g.block_count.load(std::memory_order_relaxed);
  if (count != kUnknownCount && block >= count) return DataFate::Record;
  uint64_t offset = 0;
  if (__builtin_mul_overflow(block, g.block_size, &offset)) return DataFate::Record;
  if (offset > 2 * g.credit.window() + batch.window_base) return DataFate::BeyondWindow;
  // Before the size is known a short block may be the last one: once the end-of-data
  // message tells its length, its resend is taken.
  const bool short_block = payload.size() - kDataFieldsLen < g.block_size;
  if (short_block && g.total_size.load(std::memory_order_relaxed) == kUnknownCount) return DataFate::NotYet;
  return DataFate::Record;
}

void handle_data(ReceiverLane& lane, ReceiveState* state, std::span<const uint8_t> payload,
                 uint64_t datagram_len, const LaneBatch& batch) {
  if (payload.size() < kDataFieldsLen) return;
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
  const uint64_t expected =
      total == kUnknownCount ? g.block_size : std::min(g.block_size, total > offset ? total - offset : 0);
  if (bytes.size() != expected) {
    ++lane.conn.rejected;
    return;
  }
  if (!g.bitmap.set(block)) {
    ++lane.duplicate_blocks;
    return;
  }
  Status written = lane.index == 0 ? state->sink->write_at(offset, bytes)
                                   : lane.writer->sink_queue_write(offset, bytes);
  if (!written.ok()) {
    lane.pending_error = std::move(written).error();
    return;
  }
  ++lane.blocks_written;
  lane.bytes_written += bytes.size();
}

void handle_control(ReceiverLane& lane, ReceiveState* state, std::span<const uint8_t> payload,
                    uint64_t now_ns) {
  Result<std::optional<Msg>> got = ctrl_recv(lane.conn, payload);
  if (!got.ok()) {
    ++lane.conn.rejected;
    return;
  }
  if (!got->has_value()) return;
  Msg& msg = **got;
  if (std::optional<Error> peer = peer_error_from_msg(msg)) {
    lane.pending_error = std::move(*peer);
    return;
  }
  if (lane.index == 0 && state != nullptr) receive_on_msg(lane, *state, std::move(msg), now_ns);
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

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

void place_cpu(ReceiverLane& lane, uint64_t now_ns) {
  if (!lane.cpu || now_ns < lane.next_cpu_check_ns) return;
  LaneGroup& g = *lane.group;
  const uint64_t lanes = g.lane_count();
  if (lane.index == 0) {
    const std::vector<uint32_t> busy = busy_cpus(lane.cpu_sample, lanes);
    for (size_t k = 0; k < g.cpu_table.size(); ++k) {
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

Housekeeping failed_with(Error error) { return Housekeeping{PassEnd::Failed, std::move(error), {}}; }

}  // namespace

LaneGroup::LaneGroup(uint64_t lanes, uint64_t block, std::shared_ptr<const std::atomic<uint64_t>> drain_rate)
    : cpu_table(lanes), block_size(block), credit(block, lanes, std::move(drain_rate)) {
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

uint64_t lane_written(const ReceiverLane& lane, const ReceiveState* state) {
  if (lane.index == 0) return state != nullptr && state->sink ? state->sink->held_bytes() : 0;
  return lane.written_counter ? lane.written_counter->load(std::memory_order_relaxed) : 0;
}

LaneBatch lane_batch(const ReceiverLane& lane, const ReceiveState* state, uint64_t now_ns) {
  return LaneBatch{now_ns, static_cast<uint32_t>(now_ns / 1000), lane_written(lane, state)};
}

void lane_take_writer(ReceiverLane& lane) {
  if (!lane.writer_channel) return;
  RecvResult<LaneWriterHandoff> got = lane.writer_channel->try_recv();
  if (got.status == RecvStatus::Empty) return;
  if (got.ok()) {
    lane.writer = std::move(got.value->writer);
    lane.written_counter = std::move(got.value->written_counter);
  }
  lane.writer_channel.reset();
}

void lane_handle_datagram(ReceiverLane& lane, ReceiveState* state, std::span<uint8_t> datagram,
                          const LaneBatch& batch) {
  Conn& conn = lane.conn;
  Result<OpenedPacket> opened = conn_open_packet(conn, datagram);
  if (!opened.ok()) {
    // A client that missed our hello answer asks again on this lane.
    if (conn.answering) (void)hello_reanswer(conn, datagram);
    ++conn.rejected;
    return;
  }
  const OpenedPacket& packet = *opened;
  if (packet.type == PacketType::Data) {
    const DataFate fate = data_fate(lane, state, packet.payload, batch);
    if (fate != DataFate::Record) {
      // It still shows the sender is there.
      conn.last_recv_ns = batch.now_ns;
      if (fate == DataFate::BeyondWindow) ++conn.rejected;
      return;
    }
  }
  const Recorded recorded = record_packet(lane.ranges, packet.pn);
  if (!recorded.fresh) {
    ++lane.duplicates;
    return;
  }
  ++lane.packets;
  conn.last_recv_ns = batch.now_ns;
  ack_note_packet(lane.ack, recorded, batch.now_ns);
  if (packet.type == PacketType::Data) {
    handle_data(lane, state, packet.payload, datagram.size(), batch);
  } else if (packet.type == PacketType::Control) {
    handle_control(lane, state, packet.payload, batch.now_ns);
  }
}

Status lane_after_batch(ReceiverLane& lane, const ReceiveState* state, uint64_t now_ns) {
  if (lane.ack.data_since_ack < kAckEveryData) return {};
  return send_ack(lane, lane_written(lane, state), now_ns);
}

Housekeeping lane_housekeeping(ReceiverLane& lane, ReceiveState* state, const LanePass& pass) {
  LaneGroup& g = *lane.group;
  const uint64_t now = pass.now_ns;
  // 1. What this lane wrote becomes the group's.
  if (lane.blocks_written != 0 || lane.bytes_written != 0) {
    g.bytes_here.fetch_add(lane.bytes_written, std::memory_order_relaxed);
    g.blocks_here.fetch_add(lane.blocks_written, std::memory_order_acq_rel);
    lane.blocks_written = 0;
    lane.bytes_written = 0;
  }
  // 2, 3. Its own failure, then another lane's.
  if (lane.pending_error) {
    Error e = std::move(*lane.pending_error);
    lane.pending_error.reset();
    return failed_with(std::move(e));
  }
  if (g.failed.load(std::memory_order_acquire)) {
    const std::lock_guard lock(g.error_mutex);
    if (g.first_lane_error) return failed_with(*g.first_lane_error);
    return Housekeeping{PassEnd::Done, {}, {}};
  }
  // 4, 5.
  note_stall(lane, pass);
  place_cpu(lane, now);
  // 6. Acknowledgement.
  const uint64_t written = lane_written(lane, state);
  bool credit_grew = false;
  if (lane_expects_data(lane, state)) {
    credit_grew = ack_credit_grew(receive_credit_estimate(g.credit, written, now), lane.ack.last_max_data);
  }
  if (ack_due(lane.ack, credit_grew, now)) {
    if (Status s = send_ack(lane, written, now); !s.ok()) return failed_with(std::move(s).error());
  }
  // 7. The file-level step on lane 0; the end of the data on the others.
  if (lane.index == 0) {
    if (state != nullptr) {
      if (Status s = receive_control_step(lane, *state, now); !s.ok()) return failed_with(std::move(s).error());
    }
  } else if (g.accepting.load(std::memory_order_acquire)) {
    const uint64_t count = g.block_count.load(std::memory_order_relaxed);
    if (count != kUnknownCount && g.blocks_here.load(std::memory_order_acquire) >= count) {
      if (lane.ack.packets_since_ack > 0) {
        if (Status s = send_ack(lane, written, now); !s.ok()) return failed_with(std::move(s).error());
      }
      if (std::unique_ptr<SinkWriter> writer = std::move(lane.writer)) {
        if (Status s = writer->flush(); !s.ok()) return failed_with(std::move(s).error());
      }
      return Housekeeping{PassEnd::Done, {}, {}};
    }
  }
  // 8. Keepalive, except on lane 0 before the offer.
  const bool before_offer = lane.index == 0 && (state == nullptr || state->phase == ReceivePhase::Idle);
  if (!before_offer && now >= lane.conn.last_send_ns + kKeepaliveNs) lane.conn.ack_pending = true;
  // 9. The control channel.
  lane.sent_pns.clear();
  Result<std::optional<uint64_t>> due = ctrl_send_pending(lane.conn, now, lane.sent_pns);
  if (!due.ok()) return failed_with(std::move(due).error());
  // 10. Lane 0's status.
  if (lane.index == 0 && state != nullptr) {
    Result<ReceiveStatus> status = receive_status_step(lane, *state, now);
    if (!status.ok()) return failed_with(std::move(status).error());
    if (*status == ReceiveStatus::Finished) return Housekeeping{PassEnd::Done, {}, {}};
  }
  // 11. Silence.
  if (now > lane.conn.last_recv_ns && now - lane.conn.last_recv_ns > lane.group->silence_ns) {
    return failed_with(Error::msg("no packets from the sender for 30 s"));
  }
  // 12, 13.
  if (pass.received) return Housekeeping{};
  uint64_t wake = now + (lane.index == 0 ? kLane0WaitNs : kLaneWaitNs);
  if (lane.ack.packets_since_ack > 0) wake = std::min(wake, lane.ack.last_ack_ns + kAckDelayNs);
  if (*due) wake = std::min(wake, **due);
  if (lane.index == 0 && state != nullptr) {
    if (const std::optional<uint64_t> at = receive_wake_at(*state, now)) wake = std::min(wake, *at);
  }
  return Housekeeping{PassEnd::Again, {}, wake};
}

Result<LanePass> receive_lane_pass(ReceiverLane& lane, RecvPool& pool, ReceiveState* state,
                                   const DatagramHandler& handler) {
  LanePass pass;
  pass.start_ns = clock_now_ns();
  lane_take_writer(lane);
  for (;;) {
    const uint64_t before = clock_now_ns();
    Result<size_t> got = udp_recv(lane.conn.socket, pool);
    const uint64_t after = clock_now_ns();
    pass.recv_ns += after - before;
    if (!got.ok()) return std::move(got).error();
    if (*got == 0) break;
    pass.received = true;
    pass.buffers += *got;
    const LaneBatch batch = lane_batch(lane, state, after);
    if (handler.batch_begins != nullptr) handler.batch_begins(handler.context);
    for (size_t i = 0; i < *got; ++i) {
      const uint64_t len = pool.meta(i).len;
      if (len == 0) continue;
      const uint64_t stride = std::max<uint64_t>(pool.meta(i).stride, 1);
      const std::span<uint8_t> entry = pool.buffer(i).first(len);
      for (uint64_t off = 0; off < len; off += stride) {
        const std::span<uint8_t> datagram = entry.subspan(off, std::min(stride, len - off));
        if (handler.handle != nullptr) {
          handler.handle(handler.context, lane, state, datagram, batch);
        } else {
          lane_handle_datagram(lane, state, datagram, batch);
        }
        ++pass.datagrams;
      }
    }
    TL_TRY(lane_after_batch(lane, state, clock_now_ns()));
    if (lane.group->failed.load(std::memory_order_acquire) || pass.datagrams >= kPassDatagrams) break;
  }
  pass.now_ns = clock_now_ns();
  return pass;
}

Result<PassEnd> receive_lane_loop(ReceiverLane& lane, RecvPool& pool, ReceiveState* state) {
  TL_ASSIGN(const LanePass pass, receive_lane_pass(lane, pool, state));
  Housekeeping h = lane_housekeeping(lane, state, pass);
  if (h.end == PassEnd::Failed) return std::move(*h.error);
  if (h.wait_ns && *h.wait_ns > pass.now_ns) {
    (void)udp_wait_readable(lane.conn.socket, *h.wait_ns - pass.now_ns);
  }
  return h.end;
}

Status receiver_lane_run(ReceiverLane& lane, ReceiveState* state) {
  if (state == nullptr) {
    if (Result<SockAddr> local = udp_local_addr(lane.conn.socket); local.ok()) {
      const std::lock_guard lock(lane.group->address_mutex);
      lane.group->lane_addresses.push_back(reachable(*local));
    }
  }
  if (lane.cpu) restore_cpu_affinity(*lane.cpu);
  std::vector<uint32_t> cpus = thread_cpus();
  lane.cpu = CpuAffinity{cpus, cpus};
  RecvPool pool = udp_recv_pool(lane.conn.socket.gro_segments,
                                std::max<uint64_t>(lane.conn.datagram_size, 1500));
  Status out;
  for (;;) {
    Result<PassEnd> end = receive_lane_loop(lane, pool, state);
    if (!end.ok()) {
      out = std::move(end).error();
      break;
    }
    if (*end == PassEnd::Done) break;
  }
  restore_cpu_affinity(*lane.cpu);
  lane.cpu.reset();
  return out;
}

LaneEnd receiver_lane_thread(ReceiverLane lane) {
  Status run = receiver_lane_run(lane, nullptr);
  LaneEnd end{lane_stats(lane), {}};
  if (!run.ok()) {
    LaneGroup& g = *lane.group;
    {
      const std::lock_guard lock(g.error_mutex);
      if (!g.first_lane_error) g.first_lane_error = run.error();
    }
    g.failed.store(true, std::memory_order_release);
    end.error = std::move(run).error();
  }
  return end;
}

Status join_lane_threads(ReceiveState& state) {
  std::vector<Result<LaneEnd>> ends = state.lane_threads.join_each();
  std::optional<Error> first;
  for (Result<LaneEnd>& end : ends) {
    if (!end.ok()) {
      if (!first) first = Error::msg("a lane thread failed");
      continue;
    }
    state.lane_results.push_back(end->stats);
    if (end->error && !first) first = std::move(*end->error);
  }
  if (first) return std::move(*first);
  return {};
}

}  // namespace tarlume
