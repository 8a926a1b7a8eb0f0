// Keeps one sender lane's state and takes its steps: the intake of what the receiver
// sent (acknowledgements, control messages), the timers (probe timeout, losses by age,
// keepalive, silence, the fixed-rate limits), the pick of the blocks of a batch, each
// read straight into the send buffer and sealed in place, the pacing that follows, the
// published figures and the wait's deadline.
//
// Every step takes `now` as an argument: nothing here reads a clock or waits on a
// socket. Lane 0's conversation with the receiver sits above (send_control.h), and the
// loop that reads the clock and the socket on top of both (send_loop.h).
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
#include "engine/report/trace_writer.h"
#include "proto/msg.h"

namespace tarlume {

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
  uint64_t silence_ns = kSendSilenceNs;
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
  uint64_t silence_ns = kSendSilenceNs;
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

// Writes the header and the fields of data packet `pn` of connection `conn_id`, sent at
// `send_clock_us`, carrying `block`, into `packet` (the block's bytes and
// kDataPacketOverhead long); answers where the block's bytes go. The caller fills them
// and seals the packet in place. Fails: never. Thread: any.
std::span<uint8_t> data_packet_begin(std::span<uint8_t> packet, uint32_t conn_id, uint64_t pn,
                                     uint32_t send_clock_us, uint64_t block);

// Handles one received datagram: checks and opens it (failures counted in the
// connection's `rejected`), drops duplicates and applies acknowledgements (feeding the
// controller). A Reject or Error becomes peer_error; any other control message comes
// back for lane 0's handlers (other lanes drop it).
// Fails: never. Thread: the lane's.
std::optional<Msg> send_lane_intake(SendLane& lane, std::span<uint8_t> datagram, uint64_t now_ns);

enum class TurnEnd : uint8_t { Continue, Done };

// The turn's start after the intake: the peer error, the lane's stored failure, the
// group's stop (Done: a lane's failure stays in the group for lane 0), the clocks of a
// lane that first sees the Accept, the timers, keepalive, silence, the fixed-rate
// silence, and the control channel's resend time.
// Fails: peer_error or failure; "no packets from the other side for 30 s; the path or
// the receiver is gone"; "fixed rate: no ACK for 10 s, stopping (the path cannot carry
// this rate?)". Thread: the lane's.
Result<TurnEnd> send_turn_begin(SendLane& lane, uint64_t now_ns);

// Records the control packets the channel sent this turn (lane.sent_pns) as in flight.
// Fails: never. Thread: the lane's.
void send_turn_control_sent(SendLane& lane, uint64_t now_ns);

// The end of a lane other than lane 0: accepted, and every block acknowledged.
bool send_all_acked(const SendLane& lane);

// The turn's end when the lane goes on: unblocks it when a resend waits or the credit
// grew. Fails: never. Thread: the lane's.
void send_turn_unblock(SendLane& lane);

// Whether a turn would send: accepted, blocks left, not blocked.
bool send_possible(const SendLane& lane);

// One batch built at `now_ns` into the send buffer, not yet sent.
struct SendBatch {
  double rate = 0;           // the pacing rate it was built at
  uint64_t packets = 0;      // 0: nothing to send
  uint64_t bytes = 0;        // of the datagrams, from the start of the send buffer
  uint64_t wire_bytes = 0;   // as the wire counts them
  bool window_full = false;  // stopped by the window, no probe left
};

// Builds one paced batch: batch_packets at the pacing rate, each the smallest block to
// resend or the cursor's next (a new chunk while the credit allows one), read into the
// send buffer, sealed and recorded as in flight, while the window holds it.
// Fails: chunk-stream and read failures. Thread: the lane's.
Result<SendBatch> send_batch_fill(SendLane& lane, uint64_t now_ns);

// After the batch left (or when it had no packets): the wire bytes and the next send
// time, the controller told of a lane short of chunks (with a backing-off retry) or
// blocked by its window. Fails: never. Thread: the lane's.
void send_batch_settle(SendLane& lane, const SendBatch& batch, uint64_t now_ns);

// After the turn's batches, at the last clock reading: pacing more than kPacingDebtNs
// behind keeps kPacingKeepNs of it (counted as lag, the controller told).
// Fails: never. Thread: the lane's.
void send_pacing_catch_up(SendLane& lane, uint64_t now_ns);

// The blocked-time bookkeeping and the published figures of a turn.
void send_publish(SendLane& lane, uint64_t now_ns);

// When the turn's wait ends, from a fresh reading `now_ns`; `hash_due` for lane 0
// with the source hash due (no wait then).
uint64_t send_wait_deadline(const SendLane& lane, uint64_t now_ns, bool hash_due);

// The fixed-rate loss check at the end of a turn.
// Fails: "fixed rate: <p>% of packets were lost in the last 5 s; the path cannot
// carry <rate>. Use a lower --max-rate or --policy auto". Thread: the lane's.
Status fixed_loss_check(SendLane& lane, uint64_t now_ns);

// What the lane hands back: its counts and figures. Fails: never. Thread: any, once
// the lane has ended.
LaneOutcome lane_outcome(const SendLane& lane);

}  // namespace tarlume
