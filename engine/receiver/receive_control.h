// Lane 0's side of the file-level conversation of a Tarlume UDP receive: answers the
// offer (opening the sink, the held ranges, the first credit), learns the size and the
// sender's hash, folds in what a route beside it wrote, notices when every block is
// here, lets the sink check the file, reports in Done and keeps or drops the file by
// the hashes and the sender's Close; and draws the phase into the progress line.
//
//   Idle ─offer─► Receiving ─all blocks─► Checking ─┬─hashes match, committed─► Closing
//                                                   └─otherwise─► AwaitClose ─Close─► Lingering
//
// Lane 0's datagram handling and housekeeping are the lane's own (receiver_lane.h) with
// these steps around them. Every step takes `now`; nothing here reads the clock or
// touches a socket beyond queueing on lane 0's control channel and the wake datagrams
// of the other lanes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/thread.h"
#include "engine/data/data_sink.h"
#include "engine/receiver/receiver_lane.h"
#include "engine/tree/sink_open.h"
#include "engine/config/beside_ranges.h"
#include "engine/report/progress_line.h"
#include "proto/msg.h"

namespace tarlume {

enum class ReceivePhase : uint8_t {
  Idle = 0,        // no offer yet
  Receiving = 1,
  Checking = 2,
  AwaitClose = 3,  // Done sent without committing; waiting for the sender's word
  Closing = 4,     // committed; waiting for the Done to be acknowledged
  Lingering = 5,   // after a Close: answering repeats until a deadline
};

// How long the check waits for a late Hash.
inline constexpr uint64_t kLateHashNs = 60'000'000;
// Checked-bytes messages go out at most this often.
inline constexpr uint64_t kCheckingEveryNs = 1'000'000'000;
// How long Closing waits for the Done's acknowledgement.
inline constexpr uint64_t kClosingNs = 2'000'000'000;
// How long AwaitClose waits on an idle control channel.
inline constexpr uint64_t kAwaitCloseIdleNs = 5'000'000'000;

// The file-level state of one receive; owned by the session, used by lane 0.
struct ReceiveState {
  ReceivePhase phase = ReceivePhase::Idle;
  std::unique_ptr<DataSink> sink;
  SinkOpener sink_opener;
  std::string name;         // the offered name
  std::string target_path;  // the sink's path text
  std::optional<uint32_t> mode;
  bool finish_verify = true;
  bool finish_fsync = false;
  bool progress_enabled = false;
  std::optional<ProgressLine> progress;
  // The lane threads in start order, and the ends of their writer channels.
  ThreadGroup<LaneStats> lane_threads;
  std::vector<Sender<LaneWriterHandoff>> lane_senders;
  std::vector<LaneStats> lane_results;  // of the joined lanes 1 and up
  // Byte ranges [start, end) the route beside wrote, merged and sorted.
  std::vector<ByteRange> have;
  // Bytes of whole blocks the route beside filled, counted in the group's bytes_here.
  uint64_t side_bytes = 0;
  uint64_t sender_bytes = 0;
  std::optional<std::string> sender_blake3;
  // The sink's finish result once known: the hash, or none when nothing was checked.
  std::optional<std::optional<std::string>> check_result;
  uint64_t check_at_ns = 0;
  std::optional<std::string> local_blake3;
  uint64_t resumed_bytes = 0;
  double seconds = 0;  // from the acceptance to the end of the check
  uint64_t rcvbuf_drops = 0;
  double cpu_s = 0;
  uint64_t in_errors_at_start = 0;
  uint64_t accepted_at_ns = 0;
  uint64_t done_at_ns = 0;
  uint64_t deadline_ns = 0;
  std::optional<bool> close_ok;
  bool verified = false;
  bool mismatch = false;  // both hashes known and different, or the sizes
  bool committed = false;
  bool use_until = false;
  uint64_t last_until_block = kUnknownCount;
  std::optional<uint32_t> until_seq;  // the control seq of the last Until queued
  uint64_t front_block = 0;           // blocks here without a gap from block 0
  uint64_t last_checking_ns = 0;
  std::optional<uint64_t> idle_since;
  std::shared_ptr<BesideRanges> side_ranges;
  // How long AwaitClose waits on an idle control channel; the test peer waits as long as
  // its test says.
  uint64_t await_close_idle_ns = kAwaitCloseIdleNs;
  // Applied to each message lane 0 queues, just before it is queued: the test peer
  // spoils its Done with it. Null in the product.
  std::function<void(Msg&)> on_queue;
};

// Handles one received datagram of any lane (lane_handle_datagram); on lane 0 with its
// receive state, the control message it gives goes to receive_on_msg.
// Fails: never (failures become the lane's pending_error). Thread: the lane's.
void receive_handle_datagram(ReceiverLane& lane, ReceiveState* state, std::span<uint8_t> datagram,
                             const LaneBatch& batch);

// The housekeeping at the end of a pass, at pass.now_ns: lanes 1 and up (no receive
// state) as lane_housekeeping; lane 0 with lane_settle, receive_control_step,
// lane_keep_channel (no keepalive before the offer), receive_status_step and lane_wait
// with receive_wake_at, in that order.
// Fails (in the result): as those steps; "no packets from the sender for 30 s".
// Thread: the lane's.
Housekeeping receive_housekeeping(ReceiverLane& lane, ReceiveState* state, const LanePass& pass);

// Takes a message that came in on lane 0 and is not an Error or Reject. Refusals and
// inconsistencies become lane 0's pending_error.
// Fails (as pending_error): "block size <b> does not match <block_size>" goes to the
// sender and "block size mismatch" ends the lane; the opener's failure (also sent as
// the Reject's reason); "bad end-of-data message (<n> blocks, <m> bytes)"; "sender
// closed early: <reason>" for a Close with ok true before the Done; a commit failure
// on the sender's Close. Thread: lane 0's.
void receive_on_msg(ReceiverLane& lane, ReceiveState& state, Msg msg, uint64_t now_ns);

// Housekeeping step of lane 0: the ranges of the route beside, Until, all blocks here
// (wake and join the lanes, start the sink's finish), and the check.
// Fails: a lane thread's failure from the join, the sink's finish, finish result or
// commit failure, an acknowledgement's send failure. Thread: lane 0's.
Status receive_control_step(ReceiverLane& lane, ReceiveState& state, uint64_t now_ns);

enum class ReceiveStatus : uint8_t { Continue, Finished };

// Status step of lane 0: whether the receive is over, the sink's resume record, the
// checked-bytes message and the progress line.
// Fails: "the file check failed: its BLAKE3 hash differs from the sender's" when
// AwaitClose runs out after a mismatch (the partial file is dropped); a commit failure.
// Thread: lane 0's.
Result<ReceiveStatus> receive_status_step(ReceiverLane& lane, ReceiveState& state, uint64_t now_ns);

// The wait bound lane 0 adds in its phase: 5 ms while checking, the closing deadline
// in Closing and Lingering, none otherwise.
// Fails: never. Thread: lane 0's.
std::optional<uint64_t> receive_wake_at(const ReceiveState& state, uint64_t now_ns);

// Joins the lane threads of the receive state in start order, adding each returned
// lane's counts to its lane results.
// Fails: the first failure a lane thread recorded in `group`; else "a lane thread
// failed" over the panic of a thread that ended abnormally. Every thread is joined
// first. Thread: lane 0's.
Status join_lane_threads(ReceiveState& state, LaneGroup& group);

}  // namespace tarlume
