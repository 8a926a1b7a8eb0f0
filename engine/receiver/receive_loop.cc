/*
 * Drives one receiver lane: each round empties the socket into the datagram handler, runs the
 * housekeeping, and sleeps only if that asks for a wait. A LanePass carries the times and counts
 * of the receiving part over to the housekeeping, whose result decides whether the round is
 * repeated. A null receive state marks lanes 1 and up, which publish their address in the shared
 * group before their first pass.
 */
#include "engine/receiver/receive_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/sys/osutil.h"

namespace tarlume {
namespace {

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

// Relaxed is enough because no other data is read on the strength of this flag; seeing it late
// only lets another pass run.
bool stopped(const ReceiveLoop& loop) {
  return loop.stop != nullptr && loop.stop->load(std::memory_order_relaxed);
}

}  // namespace

Result<LanePass> receive_lane_pass(ReceiverLane& lane, RecvPool& pool, ReceiveState* state,
                                   const ReceiveLoop& loop) {
  const WaitClock& clock = loop.clock;
  const DatagramHandler& handler = loop.handler;
  LanePass pass;
  pass.start_ns = clock.now_ns();
  lane_take_writer(lane);
  for (;;) {
    const uint64_t before = clock.now_ns();
    Result<size_t> got = udp_recv(lane.conn.socket, pool);
    const uint64_t after = clock.now_ns();
    pass.recv_ns += after - before;
    if (!got.ok()) return std::move(got).error();
    if (*got == 0) break;
    pass.received = true;
    pass.buffers += *got;
    // The whole batch shares the time right after the read and one window base, however long its
    // handling takes.
    const LaneBatch batch = lane_batch(lane, after);
    if (handler.batch_begins != nullptr) handler.batch_begins(handler.context);
    for_each_datagram(pool, [&](std::span<uint8_t> datagram) {
      if (handler.handle != nullptr) {
        handler.handle(handler.context, lane, state, datagram, batch);
      } else {
        receive_handle_datagram(lane, state, datagram, batch);
      }
      ++pass.datagrams;
    });
    TL_TRY(lane_after_batch(lane, clock.now_ns()));
    // Checked only between batches, so a batch is not cut short and the count can pass the limit:
    // 1000 handled and then a batch of 64 end the pass at 1064.
    if (lane.group->failure.stop_requested() || pass.datagrams >= kPassDatagrams) break;
  }
  pass.now_ns = clock.now_ns();
  return pass;
}

Result<PassEnd> receive_lane_loop(ReceiverLane& lane, RecvPool& pool, ReceiveState* state,
                                  const ReceiveLoop& loop) {
  TL_ASSIGN(const LanePass pass, receive_lane_pass(lane, pool, state, loop));
  Housekeeping h = receive_housekeeping(lane, state, pass);
  Status after = loop.after_pass ? loop.after_pass(lane, state, h.end) : Status{};
  // after_pass has already run, even for a failed pass, whose own error takes precedence over the
  // one after_pass gave.
  if (h.end == PassEnd::Failed) return std::move(*h.error);
  if (!after.ok()) return std::move(after).error();
  // The comparison keeps the unsigned subtraction from wrapping when the deadline has already
  // passed.
  if (h.wait_ns && *h.wait_ns > pass.now_ns) {
    (void)udp_wait_readable(lane.conn.socket, *h.wait_ns - pass.now_ns);
  }
  return h.end;
}

Status receiver_lane_run(ReceiverLane& lane, ReceiveState* state, const ReceiveLoop& loop) {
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
  while (!stopped(loop)) {
    Result<PassEnd> end = receive_lane_loop(lane, pool, state, loop);
    if (!end.ok()) {
      // Leaves the loop instead of returning, so that the CPU set is still put back below.
      out = std::move(end).error();
      break;
    }
    if (*end == PassEnd::Done) break;
  }
  restore_cpu_affinity(*lane.cpu);
  lane.cpu.reset();
  return out;
}

LaneStats receiver_lane_thread(ReceiverLane lane, const ReceiveLoop& loop) {
  Status run = receiver_lane_run(lane, nullptr, loop);
  if (!run.ok()) lane.group->failure.record(std::move(run).error());
  return lane_stats(lane);
}

}  // namespace tarlume
