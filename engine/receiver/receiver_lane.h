// Receives one lane of a Tarlume UDP transfer: checks and opens its datagrams, records
// their packet numbers, writes data blocks into the sink, acknowledges them with the
// receive credit and keeps the lane's control channel going. Lane 0 also carries the
// file-level conversation (receive_control.h); lanes 1 and up only move data.
//
//   session thread: lane 0 ──write_at──► DataSink ◄──SinkWriter── tarlume-lane1..n-1
//                    │  one-message channel per lane: its SinkWriter and written counter
//                    └──────────────────────────────────────────────►
//   all lanes share one LaneGroup: bitmap, counters, flags, credit, first error
//
// The per-datagram handling and the housekeeping take the batch time and `now` as
// arguments; only receive_lane_loop reads the clock and waits on the socket, so tests
// script a lane with datagrams and times.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "engine/data/data_sink.h"
#include "engine/net/bits.h"
#include "engine/net/conn.h"
#include "engine/net/net.h"
#include "engine/net/ranges.h"
#include "engine/sys/osutil.h"

namespace tarlume {

struct ReceiveState;

// block_count and total_size before they are known.
inline constexpr uint64_t kUnknownCount = std::numeric_limits<uint64_t>::max();
// Datagrams one pass handles at most before its housekeeping.
inline constexpr size_t kPassDatagrams = 1024;
// Silence after which a lane gives up.
inline constexpr uint64_t kLaneSilenceNs = 30'000'000'000;
// A pass longer than this counts as a stall.
inline constexpr uint64_t kStallNs = 20'000'000;
inline constexpr uint64_t kCpuCheckNs = 500'000'000;
inline constexpr uint64_t kKeepaliveNs = 1'000'000'000;

// What the lanes of one receive share (lane 0 in the session's thread, the others in
// "tarlume-lane<i>" threads).
struct LaneGroup {
  // Fails: never. Thread: any.
  LaneGroup(uint64_t lanes, uint64_t block_size,
            std::shared_ptr<const std::atomic<uint64_t>> drain_rate = nullptr);

  uint64_t lane_count() const { return cpu_table.size(); }

  // The CPU chosen for each lane's packet work, -1 for none; written by lane 0.
  std::vector<std::atomic<int32_t>> cpu_table;
  // Bytes per data block: the smallest datagram size of the lanes less 48.
  const uint64_t block_size;
  // The window, drain rate, credit floor and the credit under its lock.
  ReceiveCredit credit;
  // kUnknownCount until the offer or the end-of-data message tells; written by lane 0
  // only, before `accepting` is raised.
  std::atomic<uint64_t> block_count{kUnknownCount};
  std::atomic<uint64_t> total_size{kUnknownCount};
  BlockBitmap bitmap;
  // Blocks and bytes present in the part file; only grow.
  std::atomic<uint64_t> blocks_here{0};
  std::atomic<uint64_t> bytes_here{0};
  // The first failure of a lane thread; the other lanes end with it. A failure stays
  // an Error across threads, so a sender's report still reads as a PeerError.
  std::mutex error_mutex;
  std::optional<Error> first_lane_error;  // under error_mutex
  // Where lanes 1 and up listen, for lane 0's wake datagrams.
  std::mutex address_mutex;
  std::vector<SockAddr> lane_addresses;  // under address_mutex
  // Raised by lane 0 once an offer is accepted: lanes 1 and up take data from then on.
  std::atomic<bool> accepting{false};
  // Raised when a lane thread failed, and by the session once lane 0 has ended.
  std::atomic<bool> failed{false};
  // Silence after which a lane gives up; set before the lanes start.
  uint64_t silence_ns = kLaneSilenceNs;
};

// What lane 0 hands each other lane once the offer is accepted.
struct LaneWriterHandoff {
  std::unique_ptr<SinkWriter> writer;
  std::shared_ptr<const std::atomic<uint64_t>> written_counter;
};

// What one lane counted, lane 0 included.
struct LaneStats {
  uint64_t packets = 0;           // accepted packets
  uint64_t duplicates = 0;        // old or repeated packet numbers
  uint64_t duplicate_blocks = 0;  // data whose block was already present
  uint64_t bad_packets = 0;       // the Conn's `rejected`
  uint64_t acks_sent = 0;
  uint64_t stalls = 0;
  double stall_ms = 0;
};

// What a lane thread returns: its counts, and its failure if it ended with one.
struct LaneEnd {
  LaneStats stats;
  std::optional<Error> error;
};

// One lane's receiving state; owned by the thread that runs it.
struct ReceiverLane {
  explicit ReceiverLane(Conn c) : conn(std::move(c)) {}

  Conn conn;
  uint64_t index = 0;
  std::shared_ptr<LaneGroup> group;
  // Lanes 1 and up until their writer came: where lane 0 sends it.
  std::optional<Receiver<LaneWriterHandoff>> writer_channel;
  std::unique_ptr<SinkWriter> writer;
  std::shared_ptr<const std::atomic<uint64_t>> written_counter;
  AckRanges ranges;
  AckCounters ack;
  // The thread's CPUs when the lane started and the set applied last; none until run.
  std::optional<CpuAffinity> cpu;
  CpuSample cpu_sample;  // lane 0 only
  uint64_t next_cpu_check_ns = 0;
  // Blocks and bytes written since the last flush into the group.
  uint64_t blocks_written = 0;
  uint64_t bytes_written = 0;
  // Ends the lane at the next housekeeping; a later failure replaces it.
  std::optional<Error> pending_error;
  uint64_t packets = 0;
  uint64_t duplicates = 0;
  uint64_t duplicate_blocks = 0;
  uint64_t stalls = 0;
  double stall_ms = 0;
  // Packet numbers the control channel sent; reused.
  std::vector<uint64_t> sent_pns;
};

// A new lane at `now_ns`: everything empty or zero, the acknowledgement clocks at now.
// Fails: never. Thread: any; the lane then belongs to the thread that runs it.
ReceiverLane receiver_lane_new(uint64_t index, std::shared_ptr<LaneGroup> group, Conn conn,
                               std::optional<Receiver<LaneWriterHandoff>> writer_channel,
                               uint64_t now_ns);

// The lane's counts now.
// Fails: never. Thread: the lane's.
LaneStats lane_stats(const ReceiverLane& lane);

// What one batch of received datagrams shares.
struct LaneBatch {
  uint64_t now_ns = 0;       // when the batch was taken
  uint32_t clock_us = 0;     // now_ns / 1000, truncated
  uint64_t window_base = 0;  // bytes the sink had written when the batch was taken
};

// The batch at `now_ns`: the sink's bytes written for lane 0 (0 before a sink exists),
// the written counter for the other lanes (0 while absent).
// Fails: never. Thread: the lane's.
LaneBatch lane_batch(const ReceiverLane& lane, const ReceiveState* state, uint64_t now_ns);

// Bytes the sink has written, as the lane knows them (see lane_batch).
// Fails: never. Thread: the lane's.
uint64_t lane_written(const ReceiverLane& lane, const ReceiveState* state);

// Installs the writer lane 0 sent, if it came, and drops the channel.
// Fails: never. Thread: the lane's.
void lane_take_writer(ReceiverLane& lane);

// Handles one received datagram (not empty), opened in place: the header checks, the
// packet record, data blocks written, control messages delivered (on lane 0 to the
// receive control). A data block that a resend would cure (no offer taken yet, no
// writer yet, beyond the window, a short block before the size is known) is not
// recorded, so it stays unacknowledged and the sender sends it again. Failures become
// the lane's pending_error.
// Fails: never. Thread: the lane's.
void lane_handle_datagram(ReceiverLane& lane, ReceiveState* state, std::span<uint8_t> datagram,
                          const LaneBatch& batch);

// After a batch: an acknowledgement when 64 data packets wait.
// Fails: the error of the send. Thread: the lane's.
Status lane_after_batch(ReceiverLane& lane, const ReceiveState* state, uint64_t now_ns);

// What a pass did, for its housekeeping.
struct LanePass {
  uint64_t start_ns = 0;
  uint64_t now_ns = 0;
  bool received = false;  // anything at all came in the pass
  uint64_t datagrams = 0;
  uint64_t buffers = 0;
  uint64_t recv_ns = 0;  // time spent in udp_recv
};

// How a pass ends.
enum class PassEnd : uint8_t { Again, Done, Failed };

struct Housekeeping {
  PassEnd end = PassEnd::Again;
  std::optional<Error> error;       // when Failed
  std::optional<uint64_t> wait_ns;  // Again after nothing came: wait for the socket until then
};

// The housekeeping at the end of a pass, at pass.now_ns: counts into the group, the
// pending error, the group's failure, stalls, CPU placement, acknowledgements, the
// receive control (lane 0) or the end of the data (other lanes), keepalive, the control
// channel, the status step (lane 0), silence; and how long the driver may wait.
// Fails (in the result): the lane's pending error; the first lane error once `failed`
// is set; send failures; the receive control's failures; "no packets from the sender
// for 30 s". Thread: the lane's.
Housekeeping lane_housekeeping(ReceiverLane& lane, ReceiveState* state, const LanePass& pass);

// Where a pass hands each received datagram: lane_handle_datagram in the product; a
// test peer puts its filters around it. `batch_begins` runs once per batch first.
struct DatagramHandler {
  void* context = nullptr;
  void (*handle)(void* context, ReceiverLane& lane, ReceiveState* state, std::span<uint8_t> datagram,
                 const LaneBatch& batch) = nullptr;
  void (*batch_begins)(void* context) = nullptr;
};

// The receiving part of a pass: lane_take_writer, then batches of datagrams to
// `handler` (lane_handle_datagram when it has none) until none waits, `failed` is set
// or 1024 were handled. Gives the pass for its housekeeping, at a fresh now_ns.
// Fails: "UDP receive failed", and the acknowledgement after a batch. Thread: the lane's.
Result<LanePass> receive_lane_pass(ReceiverLane& lane, RecvPool& pool, ReceiveState* state,
                                   const DatagramHandler& handler = {});

// One pass on the socket and the clock: receive_lane_pass, then the housekeeping and
// its wait. Fails: as receive_lane_pass, and the housekeeping's failures.
// Thread: the lane's.
Result<PassEnd> receive_lane_loop(ReceiverLane& lane, RecvPool& pool, ReceiveState* state);

// Runs the lane until a pass fails or is done: lanes 1 and up first register their
// address for wake datagrams; the thread's CPU set is saved and put back at the end.
// Fails: as receive_lane_loop. Thread: the lane's (lane 0: the session's).
Status receiver_lane_run(ReceiverLane& lane, ReceiveState* state);

// The body of a "tarlume-lane<i>" thread: receiver_lane_run without receive state; a
// failure becomes the group's first lane error (unless one is there) and raises
// `failed`. Fails: never (the failure is in the result). Thread: its own.
LaneEnd receiver_lane_thread(ReceiverLane lane);

// Joins the lane threads of the receive state in start order, adding each returned
// lane's counts to its lane results.
// Fails: the first failure in join order: a lane's own, or "a lane thread failed" for
// a thread that ended abnormally. Every thread is joined first. Thread: lane 0's.
Status join_lane_threads(ReceiveState& state);

}  // namespace tarlume
