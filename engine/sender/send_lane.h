// Runs one sender lane: reads what the receiver sent (acknowledgements, control
// messages), keeps the timers (probe timeout, losses by age, keepalive, silence, the
// fixed-rate limits), lets the control channel send, and sends paced batches of
// sealed data packets, each block read straight into the send buffer and sealed in
// place, one system call per batch.
//
// Lane 0 runs it with the SendContext on the session's thread and carries the
// conversation with the receiver (send_control.h); lanes 1 and up run it without one.
// The intake, the turn work, the batch arithmetic and the wait take `now` as an
// argument; only send_lane_loop reads the clock and waits on the socket.
//
// Data packet payload (sealed; header type 3, flag 1):
//   0  u32 reserved (0)   4  u32 send_clock_us   8  u64 block   16  block bytes
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "engine/cc/falcon.h"
#include "engine/data/data_source.h"
#include "engine/net/conn.h"
#include "engine/net/lane_socket.h"
#include "engine/net/ranges.h"
#include "engine/sender/loss_recovery.h"
#include "engine/sender/send_group.h"
#include "engine/util/trace_writer.h"

namespace tarlume {

struct SendContext;

// Silence after which a lane gives up, and the fixed policy's limits.
inline constexpr uint64_t kSendSilenceNs = 30'000'000'000;
inline constexpr uint64_t kFixedNoAckNs = 10'000'000'000;
inline constexpr uint64_t kFixedLossWindowNs = 5'000'000'000;
inline constexpr uint64_t kFixedLossMinPackets = 1001;
// Longest wait of a turn, and the shortest worth a system call.
inline constexpr uint64_t kSendMaxWaitNs = 50'000'000;
inline constexpr uint64_t kSendMinWaitNs = 15'000;
inline constexpr int kBatchesPerTurn = 8;
inline constexpr size_t kSendBatchNoGso = 32;

// What the send session gives every lane of one send.
struct SendLaneSettings {
  // The transfer's rates and policy; the lanes divide every rate by the lane count.
  FalconConfig controller;
  bool fixed = false;  // the fixed-rate policy
  // FalconTrace lines go here (lane 0), when present.
  std::shared_ptr<TraceWriter> trace;
  uint64_t gso_limit = 64;  // 0: no segmentation offload
  // Bytes per second for the whole transfer, changed live by others; 0: no cap.
  std::shared_ptr<const std::atomic<uint64_t>> rate_cap;
  bool progress = false;  // draw the progress line
  bool resume = false;    // the offer's resume field
};

// What one lane hands back.
struct LaneOutcome {
  std::optional<uint64_t> min_rtt_seen;
  uint64_t sent = 0;
  uint64_t retransmitted = 0;
  uint64_t lost = 0;
  uint64_t spurious = 0;
  uint64_t wire_bytes = 0;
  double rtt_sum_ns = 0;
  uint64_t rtt_samples = 0;
  uint64_t pacing_lag_ns = 0;
  uint64_t blocked_ns = 0;
  uint64_t send_drops = 0;
  uint64_t cuts = 0;       // on slope and on delay
  uint64_t loss_cuts = 0;
  std::optional<Error> error;
};

// One lane's sending state; owned by the thread that runs it.
struct SendLane {
  // The lane at `now_ns` (the creation time of its clocks): a controller from the
  // settings with every rate divided by `lanes`, the RTT estimator at 300/150 ms.
  // Fails: never. Thread: any; then the lane's.
  SendLane(uint64_t lane_index, std::shared_ptr<SendLaneGroup> group, Conn conn,
           std::unique_ptr<ChunkStream> chunks, const SendLaneSettings& settings,
           uint64_t lanes, uint64_t now_ns);

  Conn conn;
  Falcon controller;
  LossRecovery rec;
  std::shared_ptr<SendLaneGroup> group;
  uint64_t lane_index = 0;
  std::unique_ptr<ChunkStream> chunks;
  // [next block, end block) of the chunk in hand.
  std::optional<std::pair<uint64_t, uint64_t>> cursor;
  // Duplicate filter: bit i of the 128-bit mask (recent_low holds bits 0-63,
  // recent_high 64-127) = packet largest_received - i was seen.
  std::optional<uint64_t> largest_received;
  uint64_t recent_low = 0;
  uint64_t recent_high = 0;
  std::optional<uint32_t> last_recv_clock;
  uint64_t sent = 0;
  uint64_t retransmitted = 0;
  uint64_t wire_bytes = 0;
  uint64_t pacing_lag_ns = 0;
  uint64_t blocked_ns = 0;
  std::optional<uint64_t> blocked_since;
  uint64_t gso_limit = 0;
  uint64_t gso_in_use = 0;  // the limit until the loop starts, then the count in use
  uint64_t batch_max = 0;
  uint64_t chunk_backoff_ns = 200'000;
  uint64_t start_ns = 0;
  uint64_t next_send_ns = 0;
  uint64_t blocked_credit = 0;
  bool pending_chunk = false;
  bool fixed = false;
  // The fixed policy's loss window: its start and the counts then.
  uint64_t loss_window_ns = 0;
  uint64_t loss_window_sent = 0;
  uint64_t loss_window_lost = 0;
  // The receiver's Reject or Error; ends the lane at its next turn.
  std::optional<Error> peer_error;
  // A failure found inside a handler; ends the lane at its next turn.
  std::optional<Error> failure;
  // Reused per turn.
  AckFrame ack;
  std::vector<uint64_t> sent_pns;
  std::vector<uint8_t> send_buffer;  // batch_max packets of block_size + 48 bytes
};

// The transfer's controller settings as one of `lanes` lanes sees them: every rate
// divided by the lane count (0 counts as 1). Fails: never. Thread: any.
FalconConfig falcon_config_per_lane(FalconConfig config, uint64_t lanes);

// What the controller is told of one applied acknowledgement, or nothing when a newer
// one overtook it on the way: that tells nothing new about delivery and would spoil the
// one-way delay samples. `last_recv_clock` is the newest receiver clock taken so far
// and moves with it. Fails: never. Thread: the lane's.
std::optional<FalconAck> falcon_ack_for(std::optional<uint32_t>& last_recv_clock,
                                        const LossRecovery& rec, const AckApplied& applied,
                                        const AckFields& fields, uint64_t now_ns);

// Pacing that fell behind (a slow system call, a descheduled thread) keeps at most a
// millisecond of debt, so that the lane does not burst to catch up: past kPacingDebtNs
// behind, the next send moves to kPacingKeepNs before now.
inline constexpr uint64_t kPacingDebtNs = 2'000'000;
inline constexpr uint64_t kPacingKeepNs = 1'000'000;

// Datagrams per offloaded send: 1 without offload (limit 0), else
// min(max(65,000 div (block_size + 48), 1), limit, max(socket_gso_segments, 1)).
// Fails: never. Thread: any.
uint64_t gso_in_use_for(uint64_t gso_limit, uint64_t block_size, uint64_t socket_gso_segments);

// Packets in one batch: a quarter millisecond at `pacing_rate`, in [1, batch_max].
// Fails: never. Thread: any.
uint64_t batch_packets(double pacing_rate, uint64_t block_size, uint64_t batch_max);

// The lane's window in bytes: twice the bandwidth-delay product of
// max(btl_bw, pacing_rate) over r = max(min RTT (srtt before a sample), 100 us), plus
// 96,000, plus 1.5 % of the rate below 2 ms. Fails: never. Thread: any.
uint64_t send_window(const LossRecovery& rec, double btl_bw, double pacing_rate);

// Start of the loop at `now_ns`: registers a lane 1+ socket for wake datagrams (and
// resets its start time to 0), sizes offload and batches, allocates the receive pool
// and the send buffer. Fails: never. Thread: the lane's.
void send_lane_start(SendLane& lane, RecvPool& pool, uint64_t now_ns);

// Handles one received datagram: checks and opens it (failures counted in the
// connection's `rejected`), drops duplicates, applies acknowledgements (feeding the
// controller), and delivers control messages: a Reject or Error becomes peer_error,
// other messages go to lane 0's handlers (`ctx`) or are dropped on other lanes.
// Fails: never (handler failures go to lane.failure). Thread: the lane's.
void send_intake(SendLane& lane, SendContext* ctx, std::span<uint8_t> datagram, uint64_t now_ns);

enum class TurnEnd : uint8_t { Continue, Done };

// The turn work after the intake: peer error, the group's end, timers, keepalive,
// silence, the fixed-rate silence, lane 0's source-hash step, the control channel,
// lane 0's finish check (or a lane's all-acked end), unblocking.
// Fails: peer_error or failure; the stored first failure once `done`; "no packets
// from the other side for 30 s; the path or the receiver is gone"; "fixed rate: no
// ACK for 10 s, stopping (the path cannot carry this rate?)"; the control channel's
// and the source's failures. Thread: the lane's.
Result<TurnEnd> send_turn_work(SendLane& lane, SendContext* ctx, uint64_t now_ns);

// Whether a turn would send: accepted, blocks left, not blocked.
bool send_possible(const SendLane& lane);

// Sends up to 8 paced batches, reading `clock` (a callable giving clock_now_ns) before
// each. Fails: socket send failures, chunk-stream and read failures. Thread: the lane's.
Status send_batches(SendLane& lane, uint64_t now_ns, uint64_t (*clock)());

// The blocked-time bookkeeping and the published figures of a turn.
void send_publish(SendLane& lane, uint64_t now_ns);

// When the turn's wait ends, from a fresh reading `now_ns`; `hash_due` for lane 0
// with the source hash due (no wait then).
uint64_t send_wait_deadline(const SendLane& lane, uint64_t now_ns, bool hash_due);

// The fixed-rate loss check at the end of a turn.
// Fails: "fixed rate: <p>% of packets were lost in the last 5 s; the path cannot
// carry <rate>. Use a lower --max-rate or --policy auto". Thread: the lane's.
Status fixed_loss_check(SendLane& lane, uint64_t now_ns);

// Runs the lane until it ends: with `ctx` as lane 0, without as a lane 1+.
// Fails: as the steps above; "UDP receive failed". Thread: the lane's.
Status send_lane_loop(SendLane& lane, SendContext* ctx);

// What the lane hands back, with `error` attached.
LaneOutcome lane_outcome(const SendLane& lane, std::optional<Error> error);

}  // namespace tarlume
