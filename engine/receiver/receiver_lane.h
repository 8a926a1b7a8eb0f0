// Keeps one lane of a Tarlume UDP receive and its steps: checks and opens its
// datagrams, records their packet numbers, writes data blocks into the sink,
// acknowledges them with the receive credit and keeps the lane's control channel going.
// Lane 0 also carries the file-level conversation (receive_control.h), which builds on
// these steps; lanes 1 and up only move data.
//
//   session thread: lane 0 ──write_at──► DataSink ◄──SinkWriter── tarlume-lane1..n-1
//                    │  one-message channel per lane: its SinkWriter and written counter
//                    └──────────────────────────────────────────────►
//   all lanes share one LaneGroup: bitmap, counters, flags, credit, first failure
//
// Every step takes the batch time or `now` as an argument; nothing here reads the clock
// or waits on the socket (receive_loop.h does), so tests script a lane with datagrams
// and times.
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
#include "base/first_failure.h"
#include "base/result.h"
#include "engine/data/data_sink.h"
#include "engine/net/bits.h"
#include "engine/net/conn.h"
#include "engine/net/lane_socket.h"
#include "engine/net/ranges.h"
#include "engine/sys/osutil.h"
#include "proto/msg.h"

namespace tarlume {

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
            std::shared_ptr<const std::atomic<uint64_t>> drain_rate = nullptr,
            std::shared_ptr<RateBudget> budget = nullptr);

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
  // The first failure of a lane thread, which the other lanes end with too (a failure
  // stays an Error across threads, so a sender's report still reads as a PeerError);
  // its stop flag is raised by that failure, and by the session once lane 0 has ended.
  FirstFailure failure;
  // Silence after which a lane gives up; set before the lanes start.
  uint64_t silence_ns = kLaneSilenceNs;
  // Where lanes 1 and up listen, for lane 0's wake datagrams.
  std::mutex address_mutex;
  std::vector<SockAddr> lane_addresses;  // under address_mutex
  // Raised by lane 0 once an offer is accepted: lanes 1 and up take data from then on.
  std::atomic<bool> accepting{false};
};

// What lane 0 hands each other lane once the offer is accepted.
struct LaneWriterHandoff {
  std::unique_ptr<SinkWriter> writer;
  std::shared_ptr<const std::atomic<uint64_t>> written_counter;
};

// What one lane counted, lane 0 included; what a lane thread returns.
struct LaneStats {
  uint64_t packets = 0;           // accepted packets
  uint64_t duplicates = 0;        // old or repeated packet numbers
  uint64_t duplicate_blocks = 0;  // data whose block was already present
  uint64_t bad_packets = 0;       // the Conn's `rejected`
  uint64_t acks_sent = 0;
  uint64_t stalls = 0;
  double stall_ms = 0;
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
  // Lane 0 once its offer is taken: the receive state's sink, where its blocks go. Not
  // owned; the receive state keeps it for as long as the lane runs.
  DataSink* sink = nullptr;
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

// Bytes the sink has written, as the lane knows them: its sink's for lane 0 (0 before
// the offer), the written counter for the other lanes (0 while absent).
// Fails: never. Thread: the lane's.
uint64_t lane_written(const ReceiverLane& lane);

// The batch at `now_ns`, with lane_written as its window base.
// Fails: never. Thread: the lane's.
LaneBatch lane_batch(const ReceiverLane& lane, uint64_t now_ns);

// Installs the writer lane 0 sent, if it came, and drops the channel.
// Fails: never. Thread: the lane's.
void lane_take_writer(ReceiverLane& lane);

// Handles one received datagram (not empty), opened in place: the header checks, the
// packet record, data blocks written, a peer's Error or Reject made the lane's
// pending_error. A data block that a resend would cure (no offer taken yet, no writer
// yet, beyond the window, a short block before the size is known) is not recorded, so
// it stays unacknowledged and the sender sends it again. Gives any other control
// message that came in order, for lane 0's control (receive_handle_datagram); the
// other lanes drop it. Failures become the lane's pending_error.
// Fails: never. Thread: the lane's.
std::optional<Msg> lane_handle_datagram(ReceiverLane& lane, std::span<uint8_t> datagram, const LaneBatch& batch);

// After a batch: an acknowledgement when 64 data packets wait.
// Fails: the error of the send. Thread: the lane's.
Status lane_after_batch(ReceiverLane& lane, uint64_t now_ns);

// Sends an acknowledgement at `now_ns`, with the credit for `written` bytes.
// Fails: the error of the send. Thread: the lane's.
Status lane_send_ack(ReceiverLane& lane, uint64_t written, uint64_t now_ns);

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

// The end of a lane that failed with `error`. Fails: never. Thread: any.
Housekeeping housekeeping_failed(Error error);

// The housekeeping every lane begins with, at pass.now_ns: what the lane wrote goes
// into the group; its pending error, then the group's failure or stop, end it; stalls
// are counted, its CPU placed, and an acknowledgement sent when one is due (with
// `expects_data` a grown credit makes one due). Gives the lane's end when it ends here.
// Fails (in the end): the lane's pending error; the group's first failure once the
// stop flag is raised; the acknowledgement's send failure. Thread: the lane's.
std::optional<Housekeeping> lane_settle(ReceiverLane& lane, const LanePass& pass, bool expects_data);

// The keepalive (held back unless `keepalive`), then the control channel's sends;
// gives when the channel wants its next call.
// Fails: ctrl_send_pending's failures. Thread: the lane's.
Result<std::optional<uint64_t>> lane_keep_channel(ReceiverLane& lane, uint64_t now_ns, bool keepalive);

// The housekeeping every lane ends with: 30 s of silence fail the lane; after a pass in
// which nothing came, the wait until the next acknowledgement, `channel_due` or
// `wake_at` is due, 50 ms at most on lane 0 and 20 ms on the others.
// Fails (in the result): "no packets from the sender for 30 s". Thread: the lane's.
Housekeeping lane_wait(const ReceiverLane& lane, const LanePass& pass, std::optional<uint64_t> channel_due,
                       std::optional<uint64_t> wake_at);

// The whole housekeeping of lanes 1 and up at the end of a pass: lane_settle, the end
// of the data (the last acknowledgement and the writer's flush), lane_keep_channel
// and lane_wait.
// Fails (in the result): as those three; the flush's failure. Thread: the lane's.
Housekeeping lane_housekeeping(ReceiverLane& lane, const LanePass& pass);

}  // namespace tarlume
