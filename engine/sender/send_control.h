// Lane 0's side of a send beyond its data: the receiver's Accept (what it holds),
// Until (where it needs nothing more), Checking (how far its check got) and Done (its
// verdict); the Hash once the source is read and the Close after the Done, with a
// linger for its acknowledgement; the progress line, the peak rate and the
// controller's trace line.
//
// Handlers and steps take `now`; they run inside send_lane_loop on lane 0's thread.
// A handler's failure is stored as the lane's failure and ends the loop at its next
// turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/data/data_source.h"
#include "engine/disk/held_ranges.h"
#include "engine/sender/send_lane.h"
#include "engine/report/progress_line.h"
#include "proto/msg.h"

namespace tarlume {

enum class HashState : uint8_t { Mismatch = 0, Match = 1, NotCompared = 2 };

// What a send learned, for the send session.
struct SendOutcome {
  std::string name;
  std::optional<std::string> receiver_blake3;
  uint64_t acked_bytes = 0;
  double seconds = 0;  // from the Accept to the queued Close (or the end)
  uint64_t lanes = 0;
  uint64_t sent = 0;
  uint64_t retransmitted = 0;
  uint64_t lost = 0;
  uint64_t spurious = 0;
  uint64_t wire_bytes = 0;
  double min_rtt_ms = 0;
  double avg_rtt_ms = 0;
  double peak_mbps = 0;
  double final_rate = 0;    // bytes per second, summed over lanes
  double final_btl_bw = 0;  // likewise
  double max_pacing_lag_s = 0;
  double max_blocked_s = 0;
  uint64_t send_drops = 0;
  uint64_t cuts = 0;
  uint64_t loss_cuts = 0;
  uint64_t receiver_rcvbuf_drops = 0;
  double receiver_cpu_s = 0;
  uint64_t receiver_stalls = 0;
  double receiver_stall_ms = 0;
  uint64_t resumed_bytes = 0;
  bool closed = false;  // the receiver confirmed the end
  HashState hash_state = HashState::NotCompared;
};

// Lane 0's end-of-transfer and display state; owned by the session's thread.
struct SendContext {
  DataSource* source = nullptr;
  std::shared_ptr<TraceWriter> trace;
  ProgressLine progress;
  std::optional<uint64_t> checked_bytes;
  std::optional<uint64_t> linger_deadline;
  std::optional<uint64_t> close_ns;
  std::vector<ByteRange> skip_ranges;  // ascending
  SendOutcome outcome;
  // Pending until the source has been read whole; then the hash, or none.
  bool source_hash_pending = true;
  std::optional<std::string> source_hash;
  uint64_t accept_max_data = 0;
  uint64_t until_block = ~uint64_t{0};
  uint64_t next_trace_ns = 0;
  // The peak rate's last sample; the Accept restarts it, so held bytes never count.
  uint64_t peak_sample_ns = 0;
  uint64_t peak_sample_bytes = 0;
  bool finished = false;
  // The receiver kept the file: lane 0 ends once its Close has gone out (a message
  // still in flight holds it back), at the latest at linger_deadline.
  bool finish_when_close_sent = false;
  // The reason of a Close queued with ok false for a size mismatch: the receiver drops
  // the file, so the send fails with it.
  std::optional<std::string> failed_close_reason;
  // Scratch for the trace line and the progress label, kept for the send's life.
  std::string trace_line;
  std::string progress_label;
};

// Takes a message lane 0's intake delivered (not a Reject or Error): Accept, Until,
// Checking and Done; the other kinds are dropped.
// Fails (as lane.failure): "the receiver claims blocks <a>-<b> of <count>"; the
// source's finish failure at a Done. Thread: lane 0's.
void send_on_msg(SendLane& lane, SendContext& ctx, const Msg& msg, uint64_t now_ns);

// Whether the source-hash step is due: the hash pending, accepted, and all handed
// out or every block acked (an Until may leave the chunks past its cut to no lane).
bool source_hash_due(const SendLane& lane, const SendContext& ctx);

// The source-hash step: finishes the source and queues the Hash when it gives one.
// Fails: the source's finish failure. Thread: lane 0's.
Status source_hash_step(SendLane& lane, SendContext& ctx);

// The finish check after the control channel has sent: true when lane 0 is finished
// (the Close acknowledged, or the linger deadline passed). Thread: lane 0's.
bool send_finish_check(SendLane& lane, SendContext& ctx, uint64_t now_ns);

// The progress step at `now_ns` while accepted: the label, the line, the peak rate and
// the trace line. Fails: never. Thread: lane 0's.
void send_progress_step(SendLane& lane, SendContext& ctx, uint64_t now_ns);

// The payload bytes the receiver holds on disk, as its credit shows them.
uint64_t receiver_written(const SendLane& lane, const SendContext& ctx);

// The label of the progress line: "(closing)", "", "(receiver writing to disk)",
// "(receiver checking the file <p>%)" or "(receiver checking the file)".
std::string send_progress_label(const SendLane& lane, const SendContext& ctx);

// clamp(8 x srtt, 2 s, 10 s): how long lane 0 waits for its Close to be acknowledged.
uint64_t close_linger_ns(uint64_t srtt_ns);

// The values of one FalconTrace line.
struct FalconTraceFields {
  double t = 0;
  std::string_view phase;
  double rate_mbps = 0, lane0_rate_mbps = 0, btl_bw_mbps = 0;
  double q_ms = 0, q_target_ms = 0, jitter_ms = 0, srtt_ms = 0, min_rtt_ms = 0;
  uint64_t inflight = 0, acked_bytes = 0, sent = 0, retx = 0, lost = 0;
  double loss_round = 0, loss_base = 0;
  double base_mbps = 0, gain = 0, slope = 0, slope_z = 0;
  uint64_t probes = 0, cuts_slope = 0, cuts_delay = 0, cuts_loss = 0, cuts_skipped = 0;
  uint64_t holds = 0, stalls = 0, ack_gaps = 0, compete_entries = 0;
  double share = 0, last_beta = 0, ceiling_mbps = 0;
  bool hold = false;
};

// The fields of the trace line that come from one controller alone: its phase, rates,
// delays, losses and counters. Fails: never. Thread: the controller's.
void falcon_trace_controller_fields(FalconTraceFields& f, const Falcon& c);

// The fields of the trace line at `now_ns` from lane 0, the group's lanes and lane
// 0's controller. Fails: never. Thread: lane 0's.
FalconTraceFields falcon_trace_fields(const SendLane& lane, uint64_t now_ns);

// Appends one FalconTrace line (a JSON object and a newline) to `out`.
// Fails: never. Thread: any.
void falcon_trace_append(std::string& out, const FalconTraceFields& f);

}  // namespace tarlume
