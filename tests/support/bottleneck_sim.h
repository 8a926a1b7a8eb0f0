// Runs senders through one simulated bottleneck in simulated time: Falcon lanes with the
// engine's loss recovery, acknowledged by the engine's receiver bookkeeping, and
// optional cubic window flows competing for the same drop-tail queue.
//
//   falcon lanes --+                                    +--> receivers (ack every 64 packets
//   cubic flows  --+--> entry loss --> [queue | link] --+      or 5 ms, clocks offset)
//        ^                (seeded)     rate, buffer,           |
//        +----------------------- reverse delay <-------------+
//                                  propagation delay
//
// A lane is driven as the send lane loop drives its controller: every acknowledgement
// goes through ack_frame_read, apply_ack and Falcon::on_ack, its turn runs the probe
// timeout and loss detection, and it paces batches at pacing_rate() inside
// send_window(). Data packets are full 1,500-byte wire datagrams carrying 1,424 bytes of
// a block. The sender is never short of data or credit; acknowledgements come back
// over the propagation delay alone, never lost.
//
// Deterministic: the same scenario gives the same result. Nothing is allocated per
// packet once the queues reach their working size. Times in a scenario count from the
// start of the run. Thread: one simulation belongs to the thread that runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/cc/falcon.h"

namespace tarlume::test {

inline constexpr uint64_t kSimSec = 1'000'000'000;
// A data packet on the wire and the block bytes it carries.
inline constexpr uint64_t kSimWireBytes = 1500;
inline constexpr uint64_t kSimBlockBytes = 1424;

// A stretch of time during which something stops: [at_ns, at_ns + length_ns).
struct SimPause {
  uint64_t at_ns = 0;
  uint64_t length_ns = 0;
};

struct SimLink {
  double rate_bps = 100e6;  // bits per second of wire bytes
  uint64_t buffer_bytes = 250'000;  // drop-tail, counting the packet being sent
  uint64_t delay_ns = 10'000'000;   // propagation, each way
  // Random loss of packets before they reach the queue, so that lost packets take
  // none of the link (0..1).
  double loss = 0;
  // The link sends nothing during these; the queue keeps filling and overflowing.
  std::vector<SimPause> pauses;
};

// The rate cap (bytes per second for the whole flow, 0: none) becomes `value` at `at_ns`.
struct SimCapChange {
  uint64_t at_ns = 0;
  uint64_t value = 0;
};

// One transfer of `lanes` lanes, each with its own controller and loss recovery, over
// one shared block numbering. The rates of `controller` are the transfer's; each lane
// gets its share, as the send session divides them.
struct SimFalconFlow {
  uint64_t lanes = 1;
  FalconConfig controller{.expect_rate = {}, .max_rate = 3.125e9, .min_rate = 0,
                          .start_rate = 2.5e6, .lanes = 1, .policy = RatePolicy::Auto};
  uint64_t rate_cap = 0;
  std::vector<SimCapChange> cap_changes;  // in time order
  uint64_t start_ns = 0;
  std::optional<uint64_t> stop_ns;  // the lanes send nothing more from then on
  // The receiver reads nothing during these (packets wait for it, no acknowledgement
  // leaves) and catches up at the end.
  std::vector<SimPause> receiver_pauses;
};

// A TCP-like flow with a cubic window (RFC 8312, C = 0.4, beta = 0.7), slow start from
// 10 packets, sending on every acknowledgement what the window allows. Its receiver
// acknowledges every packet; a packet three numbers below the highest acknowledged is
// lost, one reduction per window; a timeout restarts from 2 packets.
struct SimCubicFlow {
  uint64_t start_ns = 0;
  std::optional<uint64_t> stop_ns;
};

struct SimScenario {
  SimLink link;
  std::vector<SimFalconFlow> falcon;
  std::vector<SimCubicFlow> cubic;
  uint64_t duration_ns = 10 * kSimSec;
  uint64_t seed = 1;
  // Figures are sampled this often; lane 0 of every Falcon flow writes a trace line too.
  uint64_t tick_ns = 100'000'000;
  // The queueing-delay median is taken over packets queued in [from, to).
  uint64_t stats_from_ns = 0;
  std::optional<uint64_t> stats_to_ns;
  // Clock readings at the start of the run. The defaults put the 32-bit microsecond
  // clocks close to their wrap (the sender's wraps 2 s in, the receiver's 3 s in), so
  // that every scenario crosses both once the lanes are past their start.
  uint64_t sender_clock_start_ns = (uint64_t{1} << 32) * 1000 - 2 * kSimSec;
  uint64_t receiver_clock_start_ns = (uint64_t{1} << 33) * 1000 - 3 * kSimSec;
};

// Cumulative figures of one flow at one tick.
struct SimTick {
  uint64_t t_ns = 0;
  uint64_t delivered = 0;  // payload bytes of distinct blocks (cubic: of packets) received
  uint64_t sent = 0;       // data packets sent, resends included
  uint64_t lost = 0;       // packets the sender declared lost
  uint64_t dropped = 0;    // packets the link dropped (entry loss and overflow)
  uint64_t queued = 0;     // packets that went through the queue
  double queue_ns = 0;     // their summed waiting time in the queue
  // Lane 0 at this moment (Falcon flows).
  double pacing_rate = 0;  // sum over the lanes, bytes per second
  double delay_target_us = 0;
  FalconPhase phase = FalconPhase::Startup;
  uint64_t cuts_loss = 0, cuts_delay = 0, cuts_slope = 0, stalls = 0;
};

struct SimPhaseChange {
  uint64_t t_ns = 0;
  FalconPhase phase = FalconPhase::Startup;
};

// The pacing rate right after one accepted acknowledgement.
struct SimAckPoint {
  uint64_t t_ns = 0;
  double pacing_rate = 0;
  FalconPhase phase = FalconPhase::Startup;
};

struct SimLaneResult {
  std::vector<SimPhaseChange> phases;  // the first entry is the phase at the start
  std::vector<SimAckPoint> acks;
  uint64_t first_ack_ns = 0;
  double min_pacing_rate = 0;
  double max_pacing_rate = 0;
  // Pacing rates seen at an acknowledgement or a batch that were not finite or lay
  // outside [min(floor, ceiling), ceiling] of the lane's configuration and cap.
  uint64_t rates_out_of_bounds = 0;
  uint64_t sent = 0, lost = 0, spurious = 0, rejected_acks = 0;
  // The controller's counters at the end.
  uint64_t cuts_slope = 0, cuts_delay = 0, cuts_loss = 0, holds = 0, stalls = 0;
  uint64_t ack_gaps = 0, compete_entries = 0;
  uint32_t probes = 0;
};

struct SimFlowResult {
  std::vector<SimTick> ticks;      // one per tick from 0, the last at the end of the run
  std::vector<SimLaneResult> lanes;  // empty for a cubic flow
  std::string trace;               // FalconTrace lines of lane 0, one per tick
  double median_queue_ms = 0;      // over the stats window
  // Payload bits per second received in [from, to) (to the nearest ticks).
  double goodput_bps(uint64_t from_ns, uint64_t to_ns) const;
  // Declared lost over sent packets in [from, to).
  double loss_seen(uint64_t from_ns, uint64_t to_ns) const;
  // Mean queueing delay of this flow's packets queued in [from, to).
  double mean_queue_ms(uint64_t from_ns, uint64_t to_ns) const;
  // The tick at or before t.
  const SimTick& tick_at(uint64_t t_ns) const;
  // When lane `lane` first entered `phase` at or after `after_ns`.
  std::optional<uint64_t> entered(FalconPhase phase, uint64_t after_ns = 0, size_t lane = 0) const;
  // Whether lane `lane` was in `phase` at some moment of [from, to).
  bool was_in(FalconPhase phase, uint64_t from_ns, uint64_t to_ns, size_t lane = 0) const;
  // The phase of lane `lane` at `t_ns`.
  FalconPhase phase_at(uint64_t t_ns, size_t lane = 0) const;
};

struct SimResult {
  std::vector<SimFlowResult> falcon;
  std::vector<SimFlowResult> cubic;
  uint64_t overflow_drops = 0;  // packets the full queue refused
  uint64_t entry_drops = 0;     // packets the random loss took
  uint64_t events = 0;
};

// Runs the scenario to its end. Fails: never. Thread: the caller's.
SimResult run_bottleneck(const SimScenario& scenario);

// A bandwidth-delay product in bytes: rate_bps over rtt_ns.
inline uint64_t sim_bdp_bytes(double rate_bps, uint64_t rtt_ns) {
  return static_cast<uint64_t>(rate_bps / 8 * static_cast<double>(rtt_ns) / 1e9);
}

// Writes the trace lines of every Falcon flow to standard error when the current test
// recorded a failure since the guard was made; keeps passing runs quiet.
class SimTraceOnFailure {
 public:
  explicit SimTraceOnFailure(const SimResult& result);
  ~SimTraceOnFailure();
  SimTraceOnFailure(const SimTraceOnFailure&) = delete;
  SimTraceOnFailure& operator=(const SimTraceOnFailure&) = delete;

 private:
  const SimResult& result_;
  int parts_before_;
};

}  // namespace tarlume::test
